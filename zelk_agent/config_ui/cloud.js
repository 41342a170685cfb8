// [Cloud]: endpoints, credentials, LED patterns and failure feedback shared by every reader;
// [Net]: the time-outs, proxy and extra CAs of every outgoing request.
import { api } from './api.js';
import { showMessage, describeError } from './dom.js';
import { CLOUD_FIELDS, NET_FIELDS } from './schema.js';
import { sectionForm } from './forms.js';

const $ = (id) => document.getElementById(id);
let msg;

export async function load() {
  let config;
  try {
    config = await api.configGet();
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the cloud settings', err), { label: 'Try again', run: load });
    return;
  }
  sectionForm({ form: $('cloud-form'), fields: CLOUD_FIELDS, sectionName: 'Cloud', config, msg, onSaved: load, saveLabel: 'Save cloud settings' });
  sectionForm({ form: $('net-form'), title: 'Network', fields: NET_FIELDS, sectionName: 'Net', config, msg, onSaved: load, saveLabel: 'Save network settings' });
}

export function init() { msg = $('cloud-msg'); }
export function show() { showMessage(msg, '', ''); load(); }
export function forget() { $('cloud-form').replaceChildren(); $('net-form').replaceChildren(); }
