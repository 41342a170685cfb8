// [Cloud]: endpoints, credentials, LED patterns and failure feedback shared by every reader;
// [Net]: the time-outs, proxy and extra CAs of every outgoing request; [Mqtt]: the broker taps are published to.
import { api } from './api.js';
import { showMessage, describeError } from './dom.js';
import { CLOUD_FIELDS, NET_FIELDS, MQTT_FIELDS } from './schema.js';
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
  sectionForm({ form: $('mqtt-form'), title: 'MQTT', fields: MQTT_FIELDS, sectionName: 'Mqtt', config, msg, onSaved: load, saveLabel: 'Save MQTT settings' });
}

export function init() { msg = $('cloud-msg'); }
export function show() { showMessage(msg, '', ''); load(); }
export function forget() { $('cloud-form').replaceChildren(); $('net-form').replaceChildren(); $('mqtt-form').replaceChildren(); }
