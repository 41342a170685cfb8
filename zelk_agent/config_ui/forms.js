// One form per settings section, built from a field list (schema.js): every key the agent reads is
// shown, with its default when the key is absent; values are checked before anything is sent, and
// only keys that changed are written. Protected settings are shown read-only.
import { api } from './api.js';
import { h, clear, uid, showMessage, busy, describeError, announce } from './dom.js';
import { refreshStatus } from './store.js';
import { checkValue, isSecretKey, findSection, findSectionName, setSecretKeyPatterns } from './names.js';

export const truthy = (v) => (parseInt(v, 10) || 0) !== 0;
const AGENT_MASK = '********';

export function findKey(section, key) {
  if (!section) return undefined;
  const lower = key.toLowerCase();
  const k = Object.keys(section).find((x) => x.toLowerCase() === lower);
  return k === undefined ? undefined : section[k];
}

let protectedList = [];
// The agent's own lists: settings that only ZELKAgent.ini sets, and keys it treats as secret.
export async function loadProtected() {
  if (!api.protectedSettings) return;
  try {
    const answer = await api.protectedSettings();
    const list = Array.isArray(answer?.Protected) ? answer.Protected : [];
    protectedList = list.filter((p) => p && typeof p.Section === 'string' && typeof p.Key === 'string').map((p) => [p.Section, p.Key]);
    setSecretKeyPatterns(answer?.SecretKeys);
  } catch { /* the agent then refuses such a change itself, naming the key */ }
}
export function isProtected(section, key) {
  const s = section.trim().toLowerCase();
  const k = key.trim().toLowerCase();
  // Section "*": the key is protected in every section (VerifyServerCert, a reader's OsdpKey).
  return protectedList.some(([ps, pk]) => (ps === '*' || ps.toLowerCase() === s) && pk.toLowerCase() === k);
}

// Builds one field; returns { input, node, field }.
function fieldNode(f, sectionName, stored) {
  const id = uid('ff');
  const absent = stored === undefined;
  const locked = isProtected(sectionName, f.key);
  const secret = f.type === 'secret' || isSecretKey(f.key);
  const masked = secret && stored === AGENT_MASK;
  const value = absent ? (f.type === 'secret' ? '' : f.def ?? '') : masked ? '' : stored;
  const notes = [];
  if (f.hint) notes.push(f.hint);
  if (absent && f.def !== undefined && f.def !== '') notes.push(`Not set: the agent uses the default ${f.def}.`);
  else if (absent && f.def === '') notes.push('Not set (empty by default).');
  if (locked) notes.push('Protected: set only by editing ZELKAgent.ini on this computer.');
  const hintId = notes.length ? uid('hint') : null;
  const hint = notes.length ? h('p', { class: 'hint', id: hintId, text: notes.join(' ') }) : null;
  const badge = absent ? h('span', { class: 'badge badge-off default-badge', text: 'default' }) : null;
  let input;
  if (f.type === 'check') {
    input = h('input', { type: 'checkbox', id, checked: truthy(value), disabled: locked, 'aria-describedby': hintId, dataset: { key: f.key } });
    return { input, field: f, node: h('div', { class: 'check' + (absent ? ' is-default' : '') }, input, h('label', { for: id }, f.label, badge ? ' ' : '', badge), hint) };
  }
  if (f.type === 'select') {
    const options = f.options.includes(value) || value === '' ? f.options : [value, ...f.options];
    input = h('select', { id, disabled: locked, 'aria-describedby': hintId, dataset: { key: f.key } }, options.map((o) => h('option', { value: o, selected: o === value, text: o })));
  } else {
    input = h('input', {
      // A number input reports bad text as empty, which would read as "delete"; plain text is checked instead.
      id, value, type: secret ? 'password' : 'text', inputmode: f.type === 'number' ? 'numeric' : undefined,
      maxlength: f.max, list: f.type === 'port' ? 'port-options' : undefined, readonly: locked,
      required: f.required, autocomplete: secret ? 'new-password' : 'off', spellcheck: 'false', 'aria-describedby': hintId,
      placeholder: masked ? 'Stored, not shown. Type a new value to replace it.' : undefined, dataset: { key: f.key },
    });
  }
  const label = h('label', { for: id }, f.label, badge ? ' ' : '', badge);
  return { input, field: f, node: h('div', { class: 'field' + (absent ? ' is-default' : '') + (locked ? ' is-locked' : '') }, label, input, hint) };
}

export function fieldValue(f, input) {
  if (f.type === 'check') return input.checked ? '1' : '0';
  return f.keepEmpty ? input.value : input.value.trim();
}

// '' when fine, else the problem in words.
export function checkField(f, value) {
  if (f.type === 'check' || f.type === 'select') return '';
  if (f.required && !value) return `${f.label}: a value is needed.`;
  const line = checkValue(value);
  if (line) return `${f.label}: ${line}`;
  if (value === '') return '';
  if (f.max && value.length > f.max) return `${f.label}: at most ${f.max} characters.`;
  if (f.type === 'number') {
    if (!/^\d{1,10}$/.test(value)) return `${f.label}: a whole number is needed.`;
    const n = Number(value);
    if ((f.min !== undefined && n < f.min) || (f.max !== undefined && n > f.max)) return `${f.label}: between ${f.min} and ${f.max}.`;
  }
  if (f.type === 'url' && !/^https?:\/\/[^\s]+$/i.test(value)) return `${f.label}: must start with http:// or https:// and hold no blanks.`;
  if (f.pattern && !f.pattern.test(value)) return `${f.label}: ${f.hint ?? 'not in the expected form.'}`;
  if (f.prefix && !value.toLowerCase().startsWith(f.prefix)) return `${f.label}: must begin with ${f.prefix}.`;
  return '';
}

// Only keys that differ from what is stored (or from the default when absent) are written.
export function changesFor(fields, section, inputs) {
  const out = {};
  for (const f of fields) {
    if (f.group || !inputs[f.key]) continue;
    const input = inputs[f.key];
    if (input.disabled || input.readOnly) continue;
    const stored = findKey(section, f.key);
    const value = fieldValue(f, input);
    if (f.type === 'check') {
      const before = stored === undefined ? f.def : (truthy(stored) ? '1' : '0');
      if (value !== before) out[f.key] = value;
    } else if (f.type === 'secret' || (isSecretKey(f.key) && stored === AGENT_MASK)) {
      if (value !== '') out[f.key] = value; // empty keeps the stored secret
    } else if (f.keepEmpty) {
      if (value !== (stored ?? f.def)) out[f.key] = value;
    } else if (value === '') {
      if (stored !== undefined && stored !== '') out[f.key] = null;
    } else if (stored === undefined ? value !== f.def || f.required : value !== stored) {
      out[f.key] = value;
    }
  }
  return out;
}

// Renders fields into `form` (fieldsets per group). Returns the inputs by key.
export function renderFields(form, fields, sectionName, section) {
  const inputs = {};
  let box = null;
  for (const f of fields) {
    if (f.group) {
      box = h('div', { class: 'form-grid' });
      form.append(h('fieldset', {}, h('legend', { text: f.group }), box));
      continue;
    }
    if (!box) {
      box = h('div', { class: 'form-grid' });
      form.append(box);
    }
    const built = fieldNode(f, sectionName, findKey(section, f.key));
    inputs[f.key] = built.input;
    box.append(built.node);
  }
  return inputs;
}

export function validateFields(fields, inputs) {
  for (const f of fields) {
    if (f.group || !inputs[f.key] || inputs[f.key].readOnly || inputs[f.key].disabled) continue;
    const problem = checkField(f, fieldValue(f, inputs[f.key]));
    if (problem) return [problem, inputs[f.key]];
  }
  return ['', null];
}

/**
 * A whole section form: title, fields, "Save" and "Reset to defaults". opts: { form, title, fields,
 * sectionName, config, msg, onSaved, extra (nodes appended before the buttons) }.
 */
export function sectionForm({ form, title, fields, sectionName, config, msg, onSaved, saveLabel = 'Save' }) {
  clear(form);
  const actual = findSectionName(config ?? {}, sectionName) ?? sectionName;
  const section = findSection(config ?? {}, sectionName) ?? {};
  if (title) form.append(h('h2', { text: title }));
  const inputs = renderFields(form, fields, actual, section);
  const error = h('p', { class: 'field-error', role: 'alert' });
  const save = h('button', { type: 'submit', class: 'btn', text: saveLabel });
  form.append(error, h('div', { class: 'form-buttons' }, save));
  form.onsubmit = async (ev) => {
    ev.preventDefault();
    const [problem, where] = validateFields(fields, inputs);
    error.textContent = problem;
    if (problem) { where.focus(); return; }
    const keys = changesFor(fields, section, inputs);
    if (!Object.keys(keys).length) { showMessage(msg, 'info', 'Nothing changed.'); return; }
    try {
      await busy(save, 'Saving…', () => api.configSet({ [actual]: keys }));
    } catch (err) {
      error.textContent = describeError(`${title ?? actual} was not saved`, err);
      return;
    }
    refreshStatus().catch(() => {});
    const text = `${title ?? actual} saved. Settings read only at start apply after a restart.`;
    showMessage(msg, 'ok', text);
    announce(text);
    onSaved?.();
  };
  return inputs;
}

// Readers that queue taps while no web server serves them: their clients only ever get 404.
export function tapServerWarning(config, readerNames, serverSections) {
  if (!config) return '';
  const queueing = readerNames.filter((n) => truthy(findKey(findSection(config, n), 'TapToServer') ?? '0'));
  if (!queueing.length) return '';
  const serving = serverSections.some((s) => truthy(findKey(findSection(config, s), 'TapServer') ?? '0'));
  if (serving) return '';
  return `${queueing.join(', ')} ${queueing.length === 1 ? 'queues' : 'queue'} taps for client programs, but no web server has TapServer=1: /polltap and /tapstream answer 404. Switch on "Serve taps to client programs" under Web servers.`;
}

// Sections named in [WebServers], in file order; a missing or empty list means [WebServer].
export function serverSections(config) {
  const list = findSection(config ?? {}, 'WebServers');
  const names = list ? Object.values(list).filter((v) => v !== '') : [];
  return names.length ? names : ['WebServer'];
}
