import { api, setCredentials, hasCredentials } from './api.js';
import { showMessage, busy, describeError, announce } from './dom.js';
import { onStatus, currentStatus, refreshStatus } from './store.js';

const $ = (id) => document.getElementById(id);
let msg;

function renderState(status) {
  const on = status.AuthEnabled === true;
  $('auth-state').textContent = on
    ? 'Password protection is on: settings, ports, restart, suspend and update ask for the web user name and password.'
    : 'Password protection is off: anybody who can reach this page can change the agent.';
  $('auth-state').className = 'lead ' + (on ? 'good' : 'bad');
}

async function submit(ev) {
  ev.preventDefault();
  const enable = $('auth-enable').checked;
  const user = $('auth-user').value;
  const password = $('auth-password').value;
  const confirm = $('auth-confirm').value;
  const wasOn = currentStatus()?.AuthEnabled === true;
  if (password !== confirm) {
    showMessage(msg, 'error', 'The two passwords differ.');
    $('auth-confirm').focus();
    return;
  }
  // Switching protection on without a password would lock everybody out.
  if (enable && !wasOn && !password) {
    showMessage(msg, 'error', 'Enter a password before switching protection on.');
    $('auth-password').focus();
    return;
  }
  const clearUser = $('auth-user-clear').checked;
  if (clearUser && user) {
    showMessage(msg, 'error', 'Either enter a user name or choose to accept any user name, not both.');
    $('auth-user').focus();
    return;
  }
  const fields = { enable };
  if (user) fields.user = user;
  // null removes the stored user name.
  if (clearUser) fields.user = null;
  if (password) fields.password = password;
  try {
    await busy($('auth-form').querySelector('button[type=submit]'), 'Saving…', () => api.setAuth(fields));
  } catch (err) {
    showMessage(msg, 'error', describeError('The credentials were not saved', err));
    return;
  }
  // Keep working without a prompt: the new credentials are what the agent asks for from now on.
  if (password) setCredentials(user, password);
  $('auth-password').value = '';
  $('auth-confirm').value = '';
  $('auth-user-clear').checked = false;
  await refreshStatus().catch(() => {});
  const text = enable ? 'Saved. Password protection is on.' : 'Saved. Password protection is off.';
  showMessage(msg, 'ok', text);
  announce(text);
}

export function init() {
  msg = $('security-msg');
  $('auth-form').addEventListener('submit', submit);
  onStatus(renderState);
}

export function show() {
  showMessage(msg, '', '');
  const status = currentStatus();
  if (status) {
    renderState(status);
    $('auth-enable').checked = status.AuthEnabled === true;
  }
  if (!hasCredentials()) $('auth-user').value = '';
}

export function forget() {
  for (const id of ['auth-user', 'auth-password', 'auth-confirm']) $(id).value = '';
}
