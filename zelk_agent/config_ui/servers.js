// The agent's local web servers: one form per entry of [WebServers], and a way to add another.
import { api } from './api.js';
import { h, clear, showMessage, busy, describeError, announce } from './dom.js';
import { SERVER_FIELDS } from './schema.js';
import { sectionForm, serverSections, tapServerWarning } from './forms.js';
import { checkName, readerSections, findSectionName } from './names.js';

const $ = (id) => document.getElementById(id);
let msg;
let config = null;

function render() {
  const box = $('server-forms');
  clear(box);
  if (!config) return;
  $('servers-warning').textContent = tapServerWarning(config, readerSections(config), serverSections(config));
  $('servers-warning').hidden = !$('servers-warning').textContent;
  for (const name of serverSections(config)) {
    const form = h('form', { class: 'panel server-form', novalidate: true, dataset: { server: name } });
    box.append(form);
    sectionForm({ form, title: `Web server ${name}`, fields: SERVER_FIELDS, sectionName: name, config, msg, onSaved: load, saveLabel: `Save ${name}` });
    form.querySelector('h2').after(h('p', { class: 'hint', text: 'Password protection of this server is set under Security. Port and roles apply after a restart.' }));
  }
}

async function addServer(ev) {
  ev.preventDefault();
  const name = $('new-server').value.trim();
  const port = $('new-server-port').value.trim();
  const existing = Object.keys(config ?? {});
  let problem = checkName('server', name, existing);
  if (!problem && !/^\d{1,5}$/.test(port)) problem = 'The port must be a number from 1 to 65535.';
  if (!problem && (Number(port) < 1 || Number(port) > 65535)) problem = 'The port must be a number from 1 to 65535.';
  $('add-server-error').textContent = problem;
  if (problem) return;
  const listName = findSectionName(config, 'WebServers') ?? 'WebServers';
  const list = config[listName] ?? {};
  const entries = {};
  // An empty list stands for [WebServer], which must stay served.
  if (!Object.values(list).some((v) => v !== '')) entries.DefaultWebServer = 'WebServer';
  let key = name;
  for (let n = 2; Object.keys(list).some((k) => k.toLowerCase() === key.toLowerCase()); n += 1) key = `${name}${n}`;
  entries[key] = name;
  const body = { [listName]: entries, [name]: { Port: port, ConfigServer: $('new-server-config').checked ? '1' : '0', TapServer: $('new-server-taps').checked ? '1' : '0' } };
  try {
    await busy($('add-server-form').querySelector('button'), 'Adding…', () => api.configSet(body));
  } catch (err) {
    $('add-server-error').textContent = describeError('The server was not added', err);
    return;
  }
  $('new-server').value = '';
  $('new-server-port').value = '';
  await load();
  const text = `Web server ${name} added. It starts listening on port ${port} after a restart.`;
  showMessage(msg, 'ok', text);
  announce(text);
}

export async function load() {
  try {
    config = await api.configGet();
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the server settings', err), { label: 'Try again', run: load });
    return;
  }
  render();
}

export function init() {
  msg = $('servers-msg');
  $('add-server-form').addEventListener('submit', addServer);
}

export function show() { showMessage(msg, '', ''); load(); }
export function forget() { config = null; clear($('server-forms')); }
