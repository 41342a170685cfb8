import { api } from './api.js';
import { h, clear, uid, showMessage, busy, describeError, announce } from './dom.js';
import { currentStatus, onStatus, refreshStatus, whileHeld } from './store.js';
import { checkName, readerSections, findSection, findSectionName } from './names.js';
import { READER_FIELDS } from './schema.js';
import { renderFields, validateFields, changesFor as formChanges, findKey, truthy, tapServerWarning, serverSections } from './forms.js';

const $ = (id) => document.getElementById(id);
const FIELDS = READER_FIELDS;

let msg;
let config = null;
let ports = [];
let editing = null; // { name (null = new), section, inputs }


function readerState(name) {
  const status = currentStatus();
  const z = status && Array.isArray(status.ZELKs) ? status.ZELKs.find((r) => r.Name?.toLowerCase() === name.toLowerCase()) : null;
  if (!z) return 'Not running';
  if (z.Suspended) return 'Suspended';
  return z.Connected ? 'Connected' : 'Not connected';
}

function renderReaders() {
  const body = $('reader-table').querySelector('tbody');
  clear(body);
  if (!config) return;
  for (const name of readerSections(config)) {
    const section = findSection(config, name);
    if (!section && readerSections(config).length === 1 && name === 'ZELK') continue; // nothing configured yet
    const s = section ?? {};
    const targets = [truthy(s.TapToServer) && 'clients', truthy(s.TapToUrl) && 'custom URL', truthy(s.TapToCloud) && 'cloud', truthy(s.TapToMqtt) && 'MQTT'].filter(Boolean);
    const edit = h('button', { type: 'button', class: 'btn btn-small btn-quiet', 'aria-label': `Edit reader ${name}`, text: 'Edit' });
    edit.addEventListener('click', () => openEditor(name));
    const remove = h('button', { type: 'button', class: 'btn btn-small btn-quiet', 'aria-label': `Remove reader ${name}`, text: 'Remove' });
    remove.addEventListener('click', () => confirmRemove(remove, name));
    body.append(h('tr', { dataset: { reader: name } },
      h('th', { scope: 'row', text: name }),
      h('td', { 'data-label': 'Port', text: s.Port || '(none)' }),
      h('td', { 'data-label': 'Baud rate', text: s.BaudRate || '115200' }),
      h('td', { 'data-label': 'Taps go to', text: targets.join(', ') || 'nowhere' }),
      h('td', { 'data-label': 'Cloud sync', text: truthy(s.CloudSync) ? 'On' : 'Off' }),
      h('td', { 'data-label': 'State', class: 'state', text: readerState(name) }),
      h('td', { class: 'actions' }, edit, remove)));
  }
  if (!body.firstChild) body.append(h('tr', {}, h('td', { colspan: 7, class: 'muted', text: 'No reader is configured yet.' })));
  const warning = tapServerWarning(config, readerSections(config), serverSections(config));
  $('readers-warning').textContent = warning;
  $('readers-warning').hidden = !warning;
}

function readerForPort(port) {
  if (!config) return '';
  const lower = port.toLowerCase();
  return readerSections(config).find((n) => (findSection(config, n)?.Port ?? '').toLowerCase() === lower) ?? '';
}

function renderPorts() {
  const body = $('port-table').querySelector('tbody');
  clear(body);
  for (const p of ports) {
    const user = p.ZELKInstanceName || readerForPort(p.Port);
    const add = user ? null : h('button', { type: 'button', class: 'btn btn-small btn-quiet', 'aria-label': `Add a reader on ${p.Port}`, text: 'Add reader' });
    add?.addEventListener('click', () => openEditor(null, p.Port));
    body.append(h('tr', {},
      h('th', { scope: 'row', text: p.Port }),
      h('td', { 'data-label': 'Description', text: p.Description || '' }),
      h('td', { 'data-label': 'ZELK USB reader', text: p.IsUSBZelk ? 'Yes' : 'No' }),
      h('td', { 'data-label': 'Reader serial number', text: p.ZELKSerialNumber || '–' }),
      h('td', { 'data-label': 'Used by', text: user ? user + (p.ZELKInstanceName ? '' : ' (not running)') : '–' }),
      h('td', { class: 'actions' }, add)));
  }
  if (!ports.length) body.append(h('tr', {}, h('td', { colspan: 6, class: 'muted', text: 'No serial port was found.' })));
  const list = $('port-options');
  clear(list);
  for (const p of ports) list.append(h('option', { value: p.Port, label: p.Description || p.Port }));
}

function openEditor(name, port) {
  const form = $('reader-form');
  clear(form);
  const section = name ? findSection(config ?? {}, name) ?? {} : null;
  const inputs = {};
  const nameId = uid('rf');
  const title = h('h2', { tabindex: '-1', text: name ? `Edit reader ${name}` : 'Add a reader' });
  form.append(title);
  if (!name) {
    const nameInput = h('input', { id: nameId, required: true, maxlength: 63, autocomplete: 'off', spellcheck: 'false', 'aria-describedby': nameId + '-hint' });
    inputs.__name = nameInput;
    form.append(h('div', { class: 'field' }, h('label', { for: nameId, text: 'Reader name' }), nameInput,
      h('p', { class: 'hint', id: nameId + '-hint', text: 'Also the name of its settings section, for example Entrance.' })));
  }
  Object.assign(inputs, renderFields(form, FIELDS, name ?? '', section ?? {}));
  if (port) inputs.Port.value = port;
  const error = h('p', { class: 'field-error', role: 'alert' });
  const save = h('button', { type: 'submit', class: 'btn', text: name ? 'Save reader' : 'Add reader' });
  const cancel = h('button', { type: 'button', class: 'btn btn-quiet', text: 'Cancel' });
  cancel.addEventListener('click', closeEditor);
  form.append(error, h('div', { class: 'form-buttons' }, save, cancel));
  editing = { name, section, inputs, error, save };
  form.hidden = false;
  form.scrollIntoView({ block: 'nearest' });
  (inputs.__name ?? inputs.Port).focus();
}

function closeEditor() {
  const form = $('reader-form');
  form.hidden = true;
  clear(form);
  editing = null;
  $('add-reader').focus();
}

function validate(inputs, name) {
  if (inputs.__name) {
    const problem = checkName('reader', name, Object.keys(config ?? {}).concat(config ? readerSections(config) : []));
    if (problem) return [problem, inputs.__name];
  }
  if (!inputs.Port.value.trim()) return ['Enter the serial port of the reader.', inputs.Port];
  const checked = validateFields(FIELDS, inputs);
  if (checked[0]) return checked;
  if (inputs.TapToUrl.checked && !inputs.TapUrl.value.trim()) return ['Enter the custom URL, or switch off sending taps to it.', inputs.TapUrl];
  return ['', null];
}

const changesFor = (section, inputs) => formChanges(FIELDS, section, inputs);

async function submit(ev) {
  ev.preventDefault();
  if (!editing) return;
  const { inputs, error } = editing;
  const name = editing.name ?? inputs.__name.value.trim();
  const [problem, where] = validate(inputs, name);
  error.textContent = problem;
  if (problem) { where.focus(); return; }
  const sectionName = editing.name ? findSectionName(config, editing.name) ?? editing.name : name;
  const keys = changesFor(editing.section, inputs);
  const added = !editing.name;
  const body = {};
  if (Object.keys(keys).length) body[sectionName] = keys;
  if (!editing.name) {
    // Add the reader to [ZELKs]; an empty list stands for the single reader [ZELK], which must stay listed.
    const listName = findSectionName(config, 'ZELKs') ?? 'ZELKs';
    const list = config[listName] ?? {};
    const listed = Object.values(list).filter((v) => v !== '');
    const entries = {};
    if (!listed.length && findSection(config, 'ZELK')) entries.ZELK = 'ZELK';
    let key = name;
    for (let n = 2; findKey(list, key) !== undefined || entries[key] !== undefined; n += 1) key = `${name}${n}`;
    entries[key] = name;
    body[listName] = entries;
  }
  if (!Object.keys(body).length) {
    showMessage(msg, 'info', 'Nothing changed.');
    closeEditor();
    return;
  }
  try {
    await busy(editing.save, 'Saving…', () => api.configSet(body));
  } catch (err) {
    error.textContent = describeError('The reader was not saved', err);
    return;
  }
  closeEditor();
  let text = `Reader ${name} saved. A changed port or baud rate applies when the reader is started again.`;
  if (!added) {
    // no start needed
  } else {
    // A new reader starts at once; no restart of the agent is needed.
    try {
      await api.resume(name);
      text = `Reader ${name} saved and started.`;
    } catch (err) {
      text = `Reader ${name} saved, but it could not be started: ${err.message} Restart the agent to start it.`;
    }
  }
  await load(false);
  refreshStatus().catch(() => {});
  showMessage(msg, 'ok', text);
  announce(text);
}

async function confirmRemove(button, name) {
  if (button.dataset.armed !== '1') {
    button.dataset.armed = '1';
    button.textContent = 'Confirm removal';
    button.setAttribute('aria-label', `Confirm removal of reader ${name}`);
    setTimeout(() => {
      if (!button.isConnected) return;
      button.dataset.armed = '';
      button.textContent = 'Remove';
      button.setAttribute('aria-label', `Remove reader ${name}`);
    }, 5000);
    return;
  }
  const body = {};
  const section = findSection(config, name);
  const sectionName = findSectionName(config, name);
  if (section && sectionName) body[sectionName] = Object.fromEntries(Object.keys(section).map((k) => [k, null]));
  const listName = findSectionName(config, 'ZELKs');
  if (listName) {
    const gone = Object.entries(config[listName]).filter(([, v]) => v.toLowerCase() === name.toLowerCase()).map(([k]) => [k, null]);
    if (gone.length) body[listName] = Object.fromEntries(gone);
  }
  try {
    await busy(button, 'Removing…', () => api.configSet(body));
    await load(false);
    showMessage(msg, 'ok', `Reader ${name} removed from the settings. It keeps running until the agent restarts.`);
  } catch (err) {
    showMessage(msg, 'error', describeError(`Could not remove ${name}`, err));
  }
}

async function loadPorts(queryReaders) {
  const button = $(queryReaders ? 'ports-query' : 'ports-refresh');
  try {
    const answer = await busy(button, queryReaders ? 'Asking readers…' : 'Refreshing…', () => whileHeld(() => api.ports(queryReaders)));
    ports = Array.isArray(answer.Ports) ? answer.Ports.filter((p) => p && typeof p.Port === 'string') : [];
    renderPorts();
    return true;
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not list the serial ports', err), { label: 'Try again', run: () => loadPorts(queryReaders) });
    return false;
  }
}

async function load(withPorts = true) {
  try {
    config = await api.configGet();
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the reader settings', err), { label: 'Try again', run: () => load(true) });
    return;
  }
  renderReaders();
  if (withPorts) await loadPorts(false);
  else renderPorts();
}

export function init() {
  msg = $('readers-msg');
  document.body.append(h('datalist', { id: 'port-options' }));
  $('reader-form').addEventListener('submit', submit);
  $('add-reader').addEventListener('click', () => openEditor(null));
  $('ports-refresh').addEventListener('click', () => loadPorts(false));
  $('ports-query').addEventListener('click', () => loadPorts(true));
  onStatus(() => {
    for (const row of $('reader-table').querySelectorAll('tr[data-reader]')) {
      row.querySelector('.state').textContent = readerState(row.dataset.reader);
    }
  });
}

export function show() {
  showMessage(msg, '', '');
  if (!editing) load(true);
}

export function forget() {
  config = null;
  ports = [];
  if (editing) closeEditor();
  renderReaders();
  renderPorts();
}
