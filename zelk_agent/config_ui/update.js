import { api } from './api.js';
import { showMessage, busy, describeError, announce } from './dom.js';
import { onStatus, refreshStatus, whileHeld } from './store.js';
import { UPDATE_FIELDS } from './schema.js';
import { sectionForm } from './forms.js';

const $ = (id) => document.getElementById(id);
let msg;

function renderStatus(status) {
  $('upd-current').textContent = status.Version ?? 'unknown';
  $('upd-new').textContent = status.NewVersionAvailable ?? 'none';
}

async function check() {
  showMessage(msg, 'busy', 'Asking the download site for the newest version…');
  try {
    const answer = await busy($('upd-check'), 'Checking…', () => whileHeld(() => api.updateCheck()));
    if (answer.CurrentVersion) $('upd-current').textContent = answer.CurrentVersion;
    if (answer.NewVersionAvailable) {
      $('upd-new').textContent = answer.NewVersionAvailable;
      showMessage(msg, 'info', `Version ${answer.NewVersionAvailable} is available. Choose "Update now" to install it.`);
    } else {
      showMessage(msg, 'ok', `No newer version was found${answer.CurrentVersion ? `; ${answer.CurrentVersion} is current` : ''}. If the download site cannot be reached, the agent log says so.`);
    }
    refreshStatus().catch(() => {});
  } catch (err) {
    showMessage(msg, 'error', describeError('The update check failed', err));
  }
}

async function updateNow() {
  $('upd-confirm').hidden = true;
  showMessage(msg, 'busy', 'Checking, downloading and verifying the installer. This can take a few minutes…');
  try {
    const answer = await busy($('upd-now'), 'Updating…', () => whileHeld(() => api.updateNow()));
    if (answer.Updated === true) {
      showMessage(msg, 'ok', `The installer for version ${answer.NewVersion ?? 'new'} was started. The agent restarts when it is done.`);
      announce('Update started.');
    } else if (answer.NewVersion) {
      showMessage(msg, 'error', `Version ${answer.NewVersion} was found but not installed: the download or the signature check failed. The agent log has the details.`);
    } else {
      showMessage(msg, 'ok', 'No newer version was found; nothing was installed.');
    }
    refreshStatus().catch(() => {});
  } catch (err) {
    showMessage(msg, 'error', describeError('The update failed', err));
  }
}

export function init() {
  msg = $('update-msg');
  onStatus(renderStatus);
  $('upd-check').addEventListener('click', check);
  $('upd-now').addEventListener('click', () => {
    $('upd-confirm').hidden = false;
    $('upd-confirm-yes').focus();
  });
  $('upd-confirm-no').addEventListener('click', () => { $('upd-confirm').hidden = true; $('upd-now').focus(); });
  $('upd-confirm-yes').addEventListener('click', updateNow);
}

async function loadSettings() {
  try {
    const config = await api.configGet('Update');
    sectionForm({ form: $('update-form'), title: 'Update settings', fields: UPDATE_FIELDS, sectionName: 'Update', config, msg, onSaved: loadSettings, saveLabel: 'Save update settings' });
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the update settings', err), { label: 'Try again', run: loadSettings });
  }
}

export function show() {
  refreshStatus().catch(() => {});
  loadSettings();
}

export function forget() { $('update-form').replaceChildren(); }
