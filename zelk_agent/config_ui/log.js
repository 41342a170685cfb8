// The agent log: recent lines from /log, new ones as they are written (follow mode through the
// event stream, or by asking again while the stream is down), a filter, and the [Log] settings.
import { api } from './api.js';
import { h, clear, showMessage, busy, describeError } from './dom.js';
import { LOG_FIELDS } from './schema.js';
import { sectionForm } from './forms.js';
import { onEvent, isLive, onLiveState } from './live.js';

const $ = (id) => document.getElementById(id);
const KEEP_LINES = 5000;
let msg;
let lines = [];
let visible = false;
let pollTimer = null;

function matches(line, filter) { return !filter || line.toLowerCase().includes(filter); }

function render() {
  const view = $('log-lines');
  const filter = $('log-filter').value.trim().toLowerCase();
  const shown = lines.filter((l) => matches(l, filter));
  clear(view);
  view.append(h('code', { text: shown.join('\n') }));
  $('log-count').textContent = filter ? `${shown.length} of ${lines.length} lines match.` : `${lines.length} lines.`;
  if ($('log-follow').checked) view.scrollTop = view.scrollHeight;
}

function append(line) {
  lines.push(line);
  if (lines.length > KEEP_LINES) lines.splice(0, lines.length - KEEP_LINES);
  const filter = $('log-filter').value.trim().toLowerCase();
  if (!visible || !$('log-follow').checked) return;
  if (matches(line, filter)) {
    const code = $('log-lines').querySelector('code');
    if (code) code.append((code.textContent ? '\n' : '') + line);
  }
  $('log-count').textContent = filter ? 'Following; filter applied.' : `${lines.length} lines.`;
  $('log-lines').scrollTop = $('log-lines').scrollHeight;
}

export async function load() {
  const count = $('log-size').value;
  try {
    const text = await busy($('log-reload'), 'Reading…', () => api.log(count));
    lines = text.split('\n').filter((l) => l !== '');
    render();
    showMessage(msg, '', '');
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the agent log', err), { label: 'Try again', run: load });
  }
}

async function loadSettings() {
  try {
    const config = await api.configGet('Log');
    sectionForm({ form: $('log-form'), title: 'Log settings', fields: LOG_FIELDS, sectionName: 'Log', config, msg, saveLabel: 'Save log settings' });
  } catch (err) {
    showMessage(msg, 'error', describeError('Could not read the log settings', err));
  }
}

// While the event stream is down, follow mode asks for the log again every few seconds.
function schedulePoll() {
  clearTimeout(pollTimer);
  if (!visible || !$('log-follow').checked || isLive()) return;
  pollTimer = setTimeout(async () => { if (visible && !isLive()) await load(); schedulePoll(); }, 3000);
}

export function init() {
  msg = $('log-msg');
  $('log-filter').addEventListener('input', render);
  $('log-reload').addEventListener('click', load);
  $('log-size').addEventListener('change', load);
  $('log-follow').addEventListener('change', () => { if ($('log-follow').checked) load(); schedulePoll(); });
  onEvent('log', (data) => { if (typeof data.line === 'string') append(data.line); });
  onLiveState(() => schedulePoll());
}

export function show() {
  visible = true;
  load();
  loadSettings();
  schedulePoll();
}

export function hide() { visible = false; clearTimeout(pollTimer); }
export function forget() { lines = []; clear($('log-lines')); $('log-form').replaceChildren(); }
