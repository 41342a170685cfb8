import { api } from './api.js';
import { h, clear, uid, showMessage, busy, describeError, announce } from './dom.js';
import { refreshStatus } from './store.js';
import { checkName, checkValue, isSecretKey, NAME_MAX, VALUE_MAX } from './names.js';

const $ = (id) => document.getElementById(id);
let msg;
let config = null;   // as last read from the agent
let rows = [];       // existing keys: { section, key, original, input, deleted, node }
let added = [];      // new keys: { section, key, input, node }
let newSections = []; // names of sections added in this session, not yet saved
let protectedKeys = []; // "section/key" in lower case: only ZELKAgent.ini sets these

const PROTECTED_NOTE = 'Protected: only someone who can edit ZELKAgent.ini on this machine can change it.';
function isProtected(section, key) {
  const k = key.trim().toLowerCase();
  // "*/key": protected in every section.
  return protectedKeys.includes(`${section.trim().toLowerCase()}/${k}`) || protectedKeys.includes(`*/${k}`);
}

function secretToggle(input, label) {
  const button = h('button', { type: 'button', class: 'btn btn-small btn-quiet reveal', 'aria-pressed': 'false', 'aria-label': `Show ${label}`, text: 'Show' });
  button.addEventListener('click', () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    button.textContent = show ? 'Hide' : 'Show';
    button.setAttribute('aria-pressed', String(show));
    button.setAttribute('aria-label', `${show ? 'Hide' : 'Show'} ${label}`);
  });
  return button;
}

// The agent shows passwords as this mask and keeps the stored value when the mask comes back.
const AGENT_MASK = '********';

function valueInput(id, section, key, value) {
  const secret = isSecretKey(key);
  const hidden = secret && value === AGENT_MASK;
  const input = h('input', {
    id, type: secret ? 'password' : 'text', value: hidden ? '' : value, maxlength: VALUE_MAX,
    autocomplete: secret ? 'new-password' : 'off', spellcheck: 'false', dataset: { section, key },
    placeholder: hidden ? 'Stored, not shown. Type a new value to replace it.' : undefined,
  });
  input.addEventListener('input', changed);
  const box = h('div', { class: 'value' }, input, secret && !hidden ? secretToggle(input, `${key} of ${section}`) : null);
  return { input, box, shown: hidden ? '' : value };
}

function protectedRow(section, key, value) {
  const id = uid('set');
  const noteId = uid('note');
  const input = h('input', { id, type: 'text', value, readonly: true, 'aria-describedby': noteId, dataset: { section, key } });
  return h('div', { class: 'setting-row protected', dataset: { section, key } },
    h('label', { for: id, class: 'key' }, key), h('div', { class: 'value' }, input),
    h('p', { id: noteId, class: 'muted', text: PROTECTED_NOTE }));
}

function keyRow(section, key, value, isNew) {
  if (!isNew && isProtected(section, key)) return protectedRow(section, key, value);
  const id = uid('set');
  const { input, box, shown } = valueInput(id, section, key, value);
  const del = h('button', { type: 'button', class: 'btn btn-small btn-quiet', 'aria-label': `Delete ${key} from ${section}`, text: isNew ? 'Remove' : 'Delete' });
  const node = h('div', { class: 'setting-row' + (isNew ? ' is-new' : ''), dataset: { section, key } },
    h('label', { for: id, class: 'key' }, key, isSecretKey(key) ? h('span', { class: 'sr-only', text: ' (masked)' }) : null), box, del);
  if (isNew) {
    const entry = { section, key, input, node };
    added.push(entry);
    del.addEventListener('click', () => {
      added = added.filter((a) => a !== entry);
      node.remove();
      changed();
    });
  } else {
    const entry = { section, key, original: shown, input, deleted: false, node };
    rows.push(entry);
    del.addEventListener('click', () => {
      entry.deleted = !entry.deleted;
      node.classList.toggle('deleted', entry.deleted);
      input.disabled = entry.deleted;
      del.textContent = entry.deleted ? 'Undo' : 'Delete';
      del.setAttribute('aria-label', `${entry.deleted ? 'Keep' : 'Delete'} ${key} of ${section}`);
      changed();
    });
  }
  return node;
}

function keysOf(section) {
  const known = config && config[section] ? Object.keys(config[section]) : [];
  return known.concat(added.filter((a) => a.section === section).map((a) => a.key));
}

function addKeyForm(section, list) {
  const keyId = uid('nk');
  const valId = uid('nv');
  const error = h('p', { class: 'field-error', role: 'alert' });
  const keyInput = h('input', { id: keyId, maxlength: NAME_MAX, autocomplete: 'off', spellcheck: 'false' });
  const valInput = h('input', { id: valId, maxlength: VALUE_MAX, autocomplete: 'off', spellcheck: 'false' });
  const form = h('form', { class: 'add-key', novalidate: true, 'aria-label': `Add a key to ${section}` },
    h('div', { class: 'field' }, h('label', { for: keyId, text: 'New key' }), keyInput),
    h('div', { class: 'field' }, h('label', { for: valId, text: 'Value' }), valInput),
    h('button', { type: 'submit', class: 'btn btn-small btn-quiet', text: 'Add key' }), error);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const key = keyInput.value.trim();
    const problem = checkName('key', key, keysOf(section)) || checkValue(valInput.value) ||
      (isProtected(section, key) ? PROTECTED_NOTE : '');
    error.textContent = problem;
    if (problem) { keyInput.focus(); return; }
    const node = keyRow(section, key, valInput.value, true);
    list.append(node);
    keyInput.value = '';
    valInput.value = '';
    changed();
    node.querySelector('input').focus();
  });
  return form;
}

function sectionBlock(section, entries) {
  const list = h('div', { class: 'setting-list' });
  for (const [key, value] of entries) list.append(keyRow(section, key, String(value), false));
  const headId = uid('sec');
  return h('section', { class: 'panel settings-section', 'aria-labelledby': headId, dataset: { section } },
    h('h2', { id: headId, text: section }),
    list,
    entries.length === 0 && !newSections.includes(section) ? h('p', { class: 'muted', text: 'This section has no keys.' }) : null,
    addKeyForm(section, list));
}

function render() {
  const container = $('settings-sections');
  clear(container);
  rows = [];
  added = [];
  $('add-section-form').hidden = !config;
  if (!config) return;
  for (const [section, keys] of Object.entries(config)) {
    container.append(sectionBlock(section, Object.entries(keys && typeof keys === 'object' ? keys : {})));
  }
  for (const section of newSections) container.append(sectionBlock(section, []));
  applyFilter();
  changed();
}

function pendingChanges() {
  const changes = {};
  let count = 0;
  const put = (section, key, value) => {
    (changes[section] ??= {})[key] = value;
    count += 1;
  };
  for (const r of rows) {
    if (r.deleted) put(r.section, r.key, null);
    else if (r.input.value !== r.original) put(r.section, r.key, r.input.value);
  }
  for (const a of added) put(a.section, a.key, a.input.value);
  return { changes, count };
}

function changed() {
  const { count } = pendingChanges();
  $('settings-save').disabled = count === 0;
  $('settings-discard').disabled = count === 0;
  $('settings-save').textContent = count ? `Save ${count} change${count === 1 ? '' : 's'}` : 'Save changes';
}

function applyFilter() {
  const text = $('settings-filter').value.trim().toLowerCase();
  for (const block of document.querySelectorAll('.settings-section')) {
    const sectionHit = block.dataset.section.toLowerCase().includes(text);
    let any = false;
    for (const row of block.querySelectorAll('.setting-row')) {
      const input = row.querySelector('input');
      const hit = !text || sectionHit || row.dataset.key.toLowerCase().includes(text) ||
        (input.type !== 'password' && input.value.toLowerCase().includes(text));
      row.hidden = !hit;
      any ||= hit;
    }
    block.hidden = Boolean(text) && !sectionHit && !any;
  }
}

export async function load() {
  showMessage(msg, 'busy', 'Reading the settings…');
  // The list is rebuilt when the answer comes: edits typed meanwhile would be lost, so it takes none.
  const container = $('settings-sections');
  container.inert = true;
  container.setAttribute('aria-busy', 'true');
  try {
    const [read, list] = await Promise.all([api.configGet(), api.protectedSettings().catch(() => null)]);
    config = read;
    protectedKeys = (list?.Protected ?? []).map((p) => `${p.Section}/${p.Key}`.toLowerCase());
    newSections = [];
    render();
    showMessage(msg, '', '');
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the settings', err), { label: 'Try again', run: load });
  } finally {
    container.inert = false;
    container.removeAttribute('aria-busy');
  }
}

async function save() {
  const { changes, count } = pendingChanges();
  if (!count) return;
  for (const a of added) {
    const problem = checkValue(a.input.value);
    if (problem) { showMessage(msg, 'error', `${a.section} / ${a.key}: ${problem}`); a.input.focus(); return; }
  }
  for (const r of rows) {
    const problem = !r.deleted && r.input.value !== r.original ? checkValue(r.input.value) : '';
    if (problem) { showMessage(msg, 'error', `${r.section} / ${r.key}: ${problem}`); r.input.focus(); return; }
  }
  try {
    await busy($('settings-save'), 'Saving…', () => api.configSet(changes));
  } catch (err) {
    showMessage(msg, 'error', describeError('The settings were not saved', err));
    return;
  }
  await load();
  refreshStatus().catch(() => {});
  showMessage(msg, 'ok', `Saved ${count} change${count === 1 ? '' : 's'}. Restart the agent to apply settings that are read only at start.`);
  announce('Settings saved.');
}

function addSection(ev) {
  ev.preventDefault();
  const name = $('new-section').value.trim();
  const key = $('new-section-key').value.trim();
  const value = $('new-section-value').value;
  const existing = Object.keys(config ?? {}).concat(newSections);
  const problem = checkName('section', name, existing) || checkName('key', key) || checkValue(value) ||
    (isProtected(name, key) ? PROTECTED_NOTE : '');
  if (problem) {
    showMessage(msg, 'error', problem);
    $(problem.includes('section') ? 'new-section' : 'new-section-key').focus();
    return;
  }
  newSections.push(name);
  const block = sectionBlock(name, []);
  $('settings-sections').append(block);
  block.querySelector('.setting-list').append(keyRow(name, key, value, true));
  for (const id of ['new-section', 'new-section-key', 'new-section-value']) $(id).value = '';
  showMessage(msg, 'info', `Section ${name} added. Save the changes to write it.`);
  changed();
  block.querySelector('.setting-row input').focus();
}

export function init() {
  msg = $('settings-msg');
  $('settings-save').addEventListener('click', save);
  $('settings-discard').addEventListener('click', () => { newSections = []; render(); showMessage(msg, 'info', 'Changes discarded.'); });
  $('settings-reload').addEventListener('click', () => {
    if (pendingChanges().count && !window.confirm('Drop the unsaved changes and read the settings again?')) return;
    load();
  });
  $('settings-filter').addEventListener('input', applyFilter);
  $('add-section-form').addEventListener('submit', addSection);
  window.addEventListener('beforeunload', (ev) => {
    if (pendingChanges().count) ev.preventDefault();
  });
}

export function show() {
  // Keep unsaved edits when the operator comes back to this page.
  if (!config || pendingChanges().count === 0) load();
}

export function forget() {
  config = null;
  newSections = [];
  render();
}
