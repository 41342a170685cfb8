// Talks to the agent's REST routes. Credentials typed at the sign-in prompt live only in this
// module for the life of the page; nothing is written to any browser storage.

let credentials = null;
let loginHandler = null;
const listeners = new Set();

export class ApiError extends Error {
  constructor(message, kind, status = 0) {
    super(message);
    this.kind = kind; // 'unreachable' | 'timeout' | 'auth' | 'http' | 'format'
    this.status = status;
  }
}

// handler(failedBefore) resolves to {user, password} or null when the operator cancels.
export function setLoginHandler(handler) { loginHandler = handler; }

export function setCredentials(user, password) {
  credentials = { user: user ?? '', password: password ?? '' };
  notify();
}

export function clearCredentials() {
  credentials = null;
  notify();
}

export function hasCredentials() { return credentials !== null; }

// Reachability listeners: called with (true) after a successful answer, (false, error) when the agent cannot be reached.
export function onLinkChange(fn) { listeners.add(fn); }
let linkUp = null;
function setLink(up, error) {
  if (up === linkUp && up) return;
  linkUp = up;
  for (const fn of listeners) fn(up, error);
}
const credentialListeners = new Set();
export function onCredentialsChange(fn) { credentialListeners.add(fn); }
function notify() { for (const fn of credentialListeners) fn(credentials !== null); }

function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

// Headers a streaming request (fetch of /events) sends; empty without credentials.
export function authHeaders() {
  return credentials ? { Authorization: 'Basic ' + base64Utf8(`${credentials.user}:${credentials.password}`) } : {};
}

// A single pending prompt is shared by every request that is refused at the same time.
let pendingLogin = null;
async function askLogin(failedBefore) {
  if (!loginHandler) return null;
  if (!pendingLogin) {
    pendingLogin = Promise.resolve(loginHandler(failedBefore)).finally(() => { pendingLogin = null; });
  }
  return pendingLogin;
}

/**
 * request(path, options) -> parsed JSON (expect 'json'), text ('text') or null ('none').
 * options: method, body (object, sent as JSON), timeoutMs, expect.
 */
export async function request(path, { method = 'GET', body, timeoutMs = 10000, expect = 'json' } = {}) {
  let refusedWith = null;
  for (;;) {
    const headers = {};
    const sent = credentials;
    if (sent) headers.Authorization = 'Basic ' + base64Utf8(`${sent.user}:${sent.password}`);
    let payload;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    let response;
    let text;
    try {
      // credentials 'omit' keeps the browser's own password prompt away; the header above is ours.
      response = await fetch(path, { method, headers, body: payload, credentials: 'omit', cache: 'no-store', signal: controller.signal });
      text = await response.text();
    } catch (err) {
      const timedOut = controller.signal.aborted;
      const error = timedOut
        ? new ApiError(`The agent did not answer within ${Math.round(timeoutMs / 1000)} s.`, 'timeout')
        : new ApiError('The agent cannot be reached. It may be stopped or restarting.', 'unreachable');
      if (!timedOut) setLink(false, error);
      throw error;
    } finally {
      clearTimeout(timer);
    }
    setLink(true);

    if (response.status === 401) {
      // Credentials that were just refused are useless; ask again.
      if (sent && credentials === sent) { credentials = null; notify(); }
      const entered = await askLogin(Boolean(sent) || refusedWith !== null);
      if (!entered) {
        notify();
        throw new ApiError('Sign-in is required for this action.', 'auth', 401);
      }
      refusedWith = sent;
      setCredentials(entered.user, entered.password);
      continue;
    }
    if (!response.ok) {
      const detail = text && text.length < 200 ? `: ${text.trim()}` : '';
      const reason = {
        400: 'the agent refused the request as malformed',
        403: 'without password protection the agent accepts this only from the computer it runs on; open the page there, or switch on password protection under Security from that computer',
        404: 'the agent does not offer this function on this port',
        500: 'the agent reported an internal error',
      }[response.status] ?? `status ${response.status}`;
      throw new ApiError(`Request failed (${response.status}): ${reason}${detail}`, 'http', response.status);
    }
    if (expect === 'none') return null;
    if (expect === 'text') return text;
    try {
      return text.trim() === '' ? {} : JSON.parse(text);
    } catch {
      throw new ApiError('The agent sent an answer that is not valid JSON.', 'format', response.status);
    }
  }
}

// Route helpers; names follow the agent's paths.
export const api = {
  status: () => request('/getstatus', { timeoutMs: 8000 }),
  configGet: (section, key) => {
    // The agent decodes %XX but not '+', so spaces must travel as %20.
    const q = [];
    if (section) q.push('section=' + encodeURIComponent(section));
    if (key) q.push('key=' + encodeURIComponent(key));
    return request('/config_get' + (q.length ? '?' + q.join('&') : ''));
  },
  protectedSettings: () => request('/protected_settings'),
  configSet: (changes) => request('/config_set', { method: 'POST', body: changes, expect: 'none' }),
  ports: (queryReaders) => request('/getports' + (queryReaders ? '?queryzelks=true' : '?queryzelks=false'),
    { timeoutMs: queryReaders ? 60000 : 15000 }),
  suspend: (name) => request('/suspend' + (name ? '?name=' + encodeURIComponent(name) : ''), { expect: 'none', timeoutMs: 30000 }),
  resume: (name) => request('/resume' + (name ? '?name=' + encodeURIComponent(name) : ''), { expect: 'none', timeoutMs: 30000 }),
  restart: () => request('/restart', { expect: 'none', timeoutMs: 15000 }),
  setAuth: (fields) => request('/setauth', { method: 'POST', body: fields, expect: 'none' }),
  updateCheck: () => request('/update_check', { timeoutMs: 120000 }),
  updateNow: () => request('/update_now', { timeoutMs: 600000 }),
  log: (lines) => request('/log?lines=' + encodeURIComponent(lines), { expect: 'text', timeoutMs: 15000 }),
};
