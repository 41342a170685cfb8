import { api } from './api.js';
import { h, clear, uid, showMessage, busy, describeError, announce } from './dom.js';
import { currentStatus, onStatus, refreshStatus, whileHeld } from './store.js';
import { checkName, readerSections, findSection, findSectionName } from './names.js';

const $ = (id) => document.getElementById(id);
const BAUD_RATES = ['9600', '19200', '38400', '57600', '115200', '230400', '460800', '921600'];

// Reader keys this page edits, with the agent's defaults.
const FIELDS = [
  { group: 'Connection' },
  { key: 'Port', label: 'Serial port', type: 'port', required: true, hint: 'For example ttyUSB0, /dev/ttyACM0 or COM3.' },
  { key: 'BaudRate', label: 'Baud rate', type: 'select', options: BAUD_RATES, def: '115200' },
  { key: 'TimestampFormat', label: 'Time stamp format of taps', type: 'text', max: 63, def: '%Y-%m-%d %H:%M:%S', keepEmpty: true, hint: 'strftime format; empty leaves the time stamp out.' },
  { group: 'Client programs' },
  { key: 'TapToServer', label: 'Queue taps for client programs that poll the agent', type: 'check', def: '0' },
  { key: 'TapPollTimeout', label: 'Keep a queued tap for (ms, 0 = until fetched)', type: 'number', def: '1000' },
  { group: 'Custom URL' },
  { key: 'TapToUrl', label: 'Send taps to a custom URL', type: 'check', def: '0' },
  { key: 'TapUrl', label: 'Custom URL', type: 'url', max: 127, def: '', hint: 'Placeholders: %(data) payload, %(type) tag type, %(passuid) tag UID, %(serial) reader serial, %(time) tap time; %% for a percent sign.' },
  { key: 'TapUrlMethod', label: 'Method', type: 'select', options: ['POST', 'GET'], def: 'POST' },
  { key: 'TapUrlHeaders', label: 'Section with extra header lines', type: 'text', max: 63, def: '' },
  { key: 'VerifyServerCert', label: 'Verify the server certificate of the custom URL', type: 'check', def: '1' },
  { group: 'Cloud' },
  { key: 'TapToCloud', label: 'Send taps to the cloud', type: 'check', def: '0' },
  { key: 'CloudSync', label: 'Synchronise this reader with the cloud (heartbeat, files, settings)', type: 'check', def: '0' },
];

let msg;
let config = null;
let ports = [];
let editing = null; // { name (null = new), section, inputs }

const truthy = (v) => (parseInt(v, 10) || 0) !== 0;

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
    const targets = [truthy(s.TapToServer) && 'clients', truthy(s.TapToUrl) && 'custom URL', truthy(s.TapToCloud) && 'cloud'].filter(Boolean);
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

function field(f, section) {
  const id = uid('rf');
  const stored = section ? findKey(section, f.key) : undefined;
  const value = stored ?? f.def ?? '';
  const hintId = f.hint ? uid('hint') : null;
  const hint = f.hint ? h('p', { class: 'hint', id: hintId, text: f.hint }) : null;
  let input;
  if (f.type === 'check') {
    input = h('input', { type: 'checkbox', id, checked: truthy(value) });
    return { input, node: h('div', { class: 'check' }, input, h('label', { for: id, text: f.label }), hint) };
  }
  if (f.type === 'select') {
    const options = f.options.includes(value) || value === '' ? f.options : [value, ...f.options];
    input = h('select', { id }, options.map((o) => h('option', { value: o, selected: o === value, text: o })));
  } else {
    input = h('input', {
      // A number input reports bad text as empty, which would read as "delete"; plain text is checked instead.
      id, value, type: 'text', inputmode: f.type === 'number' ? 'numeric' : undefined,
      maxlength: f.max, list: f.type === 'port' ? 'port-options' : undefined,
      required: f.required, autocomplete: 'off', spellcheck: 'false', 'aria-describedby': hintId,
    });
  }
  return { input, node: h('div', { class: 'field' }, h('label', { for: id, text: f.label }), input, hint) };
}

function findKey(section, key) {
  const lower = key.toLowerCase();
  const k = Object.keys(section).find((x) => x.toLowerCase() === lower);
  return k === undefined ? undefined : section[k];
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
  let box = null;
  for (const f of FIELDS) {
    if (f.group) {
      box = h('div', { class: 'form-grid' });
      form.append(h('fieldset', {}, h('legend', { text: f.group }), box));
      continue;
    }
    const built = field(f, section);
    if (f.key === 'Port' && port) built.input.value = port;
    inputs[f.key] = built.input;
    box.append(built.node);
  }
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

function fieldValue(f, input) {
  if (f.type === 'check') return input.checked ? '1' : '0';
  return f.keepEmpty ? input.value : input.value.trim();
}

function validate(inputs, name) {
  if (inputs.__name) {
    const problem = checkName('reader', name, Object.keys(config ?? {}).concat(config ? readerSections(config) : []));
    if (problem) return [problem, inputs.__name];
  }
  if (!inputs.Port.value.trim()) return ['Enter the serial port of the reader.', inputs.Port];
  const timeout = inputs.TapPollTimeout.value.trim();
  if (timeout !== '' && !/^\d{1,10}$/.test(timeout)) return ['The tap lifetime must be a whole number of milliseconds.', inputs.TapPollTimeout];
  const url = inputs.TapUrl.value.trim();
  if (url && !/^https?:\/\//i.test(url)) return ['The custom URL must start with http:// or https://.', inputs.TapUrl];
  if (inputs.TapToUrl.checked && !url) return ['Enter the custom URL, or switch off sending taps to it.', inputs.TapUrl];
  return ['', null];
}

// Only keys that differ from what is stored (or from the default when absent) are written.
function changesFor(section, inputs) {
  const out = {};
  for (const f of FIELDS) {
    if (f.group) continue;
    const stored = section ? findKey(section, f.key) : undefined;
    const value = fieldValue(f, inputs[f.key]);
    if (f.type === 'check') {
      const before = stored === undefined ? f.def : (truthy(stored) ? '1' : '0');
      if (value !== before) out[f.key] = value;
    } else if (f.keepEmpty) {
      // Empty is a meaningful value here, not "use the default".
      if (value !== (stored ?? f.def)) out[f.key] = value;
    } else if (value === '') {
      if (stored !== undefined && stored !== '') out[f.key] = null;
    } else if (stored === undefined ? value !== f.def || f.required : value !== stored) {
      out[f.key] = value;
    }
  }
  return out;
}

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
  await load(false);
  refreshStatus().catch(() => {});
  showMessage(msg, 'ok', `Reader ${name} saved. Restart the agent to apply it.`);
  announce(`Reader ${name} saved.`);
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
