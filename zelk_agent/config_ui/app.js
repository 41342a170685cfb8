import { api, setLoginHandler, clearCredentials, onLinkChange, onCredentialsChange } from './api.js';
import { announce, describeError } from './dom.js';
import { startPolling, onStatus, onStatusError, refreshStatus, POLL_MS } from './store.js';
import * as dashboard from './dashboard.js';
import * as readers from './readers.js';
import * as settings from './settings.js';
import * as security from './security.js';
import * as update from './update.js';
import * as servers from './servers.js';
import * as cloud from './cloud.js';
import * as log from './log.js';
import { startLive, onEvent, reconnectSoon } from './live.js';
import { loadProtected } from './forms.js';

const views = { dashboard, readers, servers, cloud, settings, security, update, log };
const $ = (id) => document.getElementById(id);

let restarting = false;
let restartStartTime = null;
let lastContact = null;

function currentView() {
  const name = location.hash.replace(/^#/, '');
  return Object.hasOwn(views, name) ? name : 'dashboard';
}

function showView(moveFocus) {
  const name = currentView();
  for (const key of Object.keys(views)) {
    if (key !== name && !$('view-' + key).hidden) views[key].hide?.();
    $('view-' + key).hidden = key !== name;
    const link = document.querySelector(`.mainnav a[data-view="${key}"]`);
    if (key === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${document.querySelector(`.mainnav a[data-view="${name}"]`).textContent} – ZELK Agent`;
  views[name].show();
  if (moveFocus) $('h-' + name).focus();
}

function setupLogin() {
  const dialog = $('login-dialog');
  const form = $('login-form');
  const user = $('login-user');
  const password = $('login-password');
  const error = $('login-error');
  let resolver = null;

  const finish = (value) => {
    const r = resolver;
    resolver = null;
    password.value = '';
    if (dialog.open) dialog.close();
    if (r) r(value);
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    finish({ user: user.value, password: password.value });
  });
  $('login-cancel').addEventListener('click', () => finish(null));
  dialog.addEventListener('cancel', (ev) => { ev.preventDefault(); finish(null); });

  setLoginHandler((failedBefore) => new Promise((resolve) => {
    resolver = resolve;
    error.textContent = failedBefore ? 'The user name or password was not accepted. Try again.' : '';
    password.value = '';
    dialog.showModal();
    (user.value ? password : user).focus();
  }));
}

function setupLinkState() {
  const state = $('link-state');
  const text = state.querySelector('.link-text');
  const render = (up) => {
    state.classList.toggle('up', up);
    state.classList.toggle('down', !up);
    // What the page shows is only the last known state while the agent does not answer.
    document.body.classList.toggle('offline', !up);
    text.textContent = up ? 'Agent online' : restarting ? 'Agent restarting' : 'Agent offline';
  };
  onLinkChange((up) => {
    render(up);
    if (up) {
      lastContact = new Date();
      $('banner-offline').hidden = true;
    } else {
      $('offline-text').textContent = restarting
        ? 'It is restarting; this page reconnects by itself.'
        : `Check that the agent service is running on ${location.host}. The page shows the last known state and tries again every ${POLL_MS / 1000} seconds` +
          (lastContact ? ` (last answer at ${lastContact.toLocaleTimeString()}).` : '.');
      $('banner-offline').hidden = false;
    }
  });
  onStatusError((err) => {
    if (err.kind === 'unreachable') return;
    // Reachable but not answering sensibly (timeout, wrong server role, bad JSON).
    $('offline-text').textContent = err.message;
    $('banner-offline').hidden = false;
    render(false);
  });
  onStatus(() => {
    lastContact = new Date();
    $('banner-offline').hidden = true;
    render(true);
  });
}

function setupBanners() {
  onStatus((status) => {
    $('agent-version').textContent = status.Version ? `v${status.Version}` : '';
    $('banner-config').hidden = status.ConfigChanged !== true || restarting;
    const newer = status.NewVersionAvailable;
    $('banner-update').hidden = !newer;
    $('update-text').textContent = newer ? `Version ${newer} of the agent is available.` : '';
    // A fresh run has its change flag clear; the start time may not move within the same second.
    if (restarting && (status.ConfigChanged !== true || status.StartTime !== restartStartTime)) {
      restarting = false;
      $('banner-config').hidden = status.ConfigChanged !== true;
      announce('The agent has restarted.');
      dashboard.show();
    }
  });

  const button = $('restart-btn');
  button.addEventListener('click', async () => {
    const before = (await refreshStatus().catch(() => null))?.StartTime ?? null;
    button.disabled = true;
    try {
      await api.restart();
      restarting = true;
      restartStartTime = before;
      $('banner-config').hidden = true;
      announce('Restarting the agent…');
      $('restart-error').textContent = '';
    } catch (err) {
      $('restart-error').textContent = describeError('Restart failed', err);
    } finally {
      button.disabled = false;
    }
  });
}

function setupSignOut() {
  const button = $('sign-out');
  onCredentialsChange((signedIn) => {
    button.hidden = !signedIn;
    // The stream may have been refused for want of credentials.
    if (signedIn) reconnectSoon();
  });
  button.addEventListener('click', () => {
    clearCredentials();
    for (const view of Object.values(views)) view.forget();
    announce('Signed out. Protected pages ask for the password again.');
    if (currentView() === 'dashboard') showView(false);
    else location.hash = '#dashboard';
  });
}

// Sticky toolbars sit right under the top bar, whose height changes with the width.
new ResizeObserver(([entry]) => {
  document.documentElement.style.setProperty('--topbar-h', `${Math.ceil(entry.target.getBoundingClientRect().height)}px`);
}).observe(document.querySelector('.topbar'));

setupLogin();
setupLinkState();
setupBanners();
setupSignOut();
for (const view of Object.values(views)) view.init();
window.addEventListener('hashchange', () => showView(true));
// Changes the event stream reports are picked up with a fresh status at once.
for (const type of ['tap', 'reader', 'cloud', 'config']) onEvent(type, () => refreshStatus().catch(() => {}));
loadProtected().finally(() => showView(false));
startPolling();
startLive();
