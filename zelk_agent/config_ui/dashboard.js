import { api } from './api.js';
import { h, clear, announce, showMessage, busy, describeError } from './dom.js';
import { onStatus, refreshStatus } from './store.js';
import { onEvent, onLiveState, isLive } from './live.js';

const NEW_TAP_MS = 8000;
const TAP_LIST_MAX = 50;
let recent = []; // newest first: { time, reader, payload, type, uid }
const cards = new Map(); // reader name (lower case) -> card parts
let msg;

function row(label) {
  const dd = h('dd');
  const wrap = h('div', {}, h('dt', { text: label }), dd);
  return { wrap, dd };
}

function setRow(r, value) {
  const has = value !== undefined && value !== null && value !== '';
  r.wrap.hidden = !has;
  if (has && r.dd.textContent !== String(value)) r.dd.textContent = String(value);
}

function createCard(name) {
  const title = h('h3', { class: 'card-title', text: name });
  const badge = h('span', { class: 'badge' });
  const rows = {
    port: row('Port'),
    serial: row('Serial number'),
    firmware: row('Firmware'),
    hardware: row('Hardware version'),
    hwserial: row('Hardware serial'),
    cloud: row('Cloud'),
    heartbeat: row('Last heartbeat'),
  };
  const tapHead = h('h4', { class: 'tap-title' }, 'Last tap', h('span', { class: 'badge badge-new', text: 'New', hidden: true }));
  const tapRows = { time: row('Time'), payload: row('Payload'), type: row('Type'), uid: row('UID') };
  const tapEmpty = h('p', { class: 'muted', text: 'No tap since the reader connected.' });
  const tapBox = h('div', { class: 'tap' }, tapHead, tapEmpty,
    h('dl', { class: 'kv' }, Object.values(tapRows).map((r) => r.wrap)));
  const note = h('p', { class: 'card-note' });
  const toggle = h('button', { type: 'button', class: 'btn btn-small btn-quiet' });
  const card = h('article', { class: 'card', 'aria-label': `Reader ${name}`, dataset: { reader: name } },
    h('header', { class: 'card-head' }, title, badge),
    h('dl', { class: 'kv' }, Object.values(rows).map((r) => r.wrap)),
    note,
    tapBox,
    h('div', { class: 'card-actions' }, toggle));
  const parts = { name, card, badge, rows, tapRows, tapEmpty, tapBox, newBadge: tapHead.querySelector('.badge-new'), toggle, note, tapKey: undefined, newTimer: null, suspended: false };
  toggle.addEventListener('click', () => toggleSuspend(parts));
  return parts;
}

async function toggleSuspend(parts) {
  const resume = parts.suspended;
  const verb = resume ? 'Resuming' : 'Suspending';
  showMessage(msg, 'busy', `${verb} ${parts.name}…`);
  try {
    await busy(parts.toggle, resume ? 'Resuming…' : 'Suspending…', () => (resume ? api.resume(parts.name) : api.suspend(parts.name)));
    await refreshStatus().catch(() => {});
    showMessage(msg, 'ok', resume ? `${parts.name} resumed.` : `${parts.name} suspended. It stays stopped, even after a restart, until it is resumed.`);
  } catch (err) {
    showMessage(msg, 'error', describeError(`${resume ? 'Resume' : 'Suspend'} ${parts.name} failed`, err));
  }
}

function updateCard(parts, z) {
  const suspended = z.Suspended === true;
  const connected = z.Connected === true;
  parts.suspended = suspended;
  parts.badge.textContent = suspended ? 'Suspended' : connected ? 'Connected' : 'Not connected';
  parts.badge.className = 'badge ' + (suspended ? 'badge-off' : connected ? 'badge-ok' : 'badge-warn');
  parts.card.classList.toggle('is-suspended', suspended);
  const toggleText = suspended ? 'Resume' : 'Suspend';
  if (!parts.toggle.disabled && parts.toggle.textContent !== toggleText) parts.toggle.textContent = toggleText;
  parts.toggle.setAttribute('aria-label', `${toggleText} reader ${parts.name}`);

  setRow(parts.rows.port, suspended ? '' : z.Port);
  const noteText = suspended
    ? 'Suspended: the agent leaves this reader and its port alone until it is resumed.'
    : connected ? '' : 'Waiting for the reader to answer on its port.';
  if (parts.note.textContent !== noteText) parts.note.textContent = noteText;
  parts.note.hidden = !noteText;
  setRow(parts.rows.serial, z.SerialNumber);
  setRow(parts.rows.firmware, z.FirmwareVersion);
  setRow(parts.rows.hardware, z.HardwareVersion);
  setRow(parts.rows.hwserial, z.HardwareSerial);
  setRow(parts.rows.cloud, z.CloudStatus);
  setRow(parts.rows.heartbeat, z.LastHeartbeatTime);
  parts.rows.cloud.dd.className = z.CloudStatus === 'Online' ? 'good' : z.CloudStatus ? 'bad' : '';

  const hasTap = Boolean(z.LastTapPayload);
  parts.tapBox.hidden = suspended || !connected;
  parts.tapEmpty.hidden = hasTap;
  setRow(parts.tapRows.time, z.LastTapTime);
  setRow(parts.tapRows.payload, z.LastTapPayload);
  setRow(parts.tapRows.type, z.LastTapType);
  setRow(parts.tapRows.uid, z.LastTapUid);

  const key = hasTap ? [z.LastTapTime, z.LastTapPayload, z.LastTapType, z.LastTapUid].join('\u0001') : '';
  if (parts.tapKey !== undefined && key && key !== parts.tapKey) {
    parts.tapBox.classList.add('fresh');
    parts.newBadge.hidden = false;
    clearTimeout(parts.newTimer);
    parts.newTimer = setTimeout(() => { parts.tapBox.classList.remove('fresh'); parts.newBadge.hidden = true; }, NEW_TAP_MS);
    announce(`New tap on ${parts.name}: ${z.LastTapPayload}`);
    // Without the event stream the status is all there is: taps between two refreshes are not seen.
    if (!isLive()) addTap({ time: z.LastTapTime, reader: parts.name, payload: z.LastTapPayload, type: z.LastTapType, uid: z.LastTapUid });
  }
  parts.tapKey = key;
}

function render(status) {
  const readers = Array.isArray(status.ZELKs) ? status.ZELKs.filter((z) => z && typeof z.Name === 'string') : [];
  const container = document.getElementById('reader-cards');
  const seen = new Set();
  let previous = null;
  for (const z of readers) {
    const id = z.Name.toLowerCase();
    seen.add(id);
    let parts = cards.get(id);
    if (!parts) {
      parts = createCard(z.Name);
      cards.set(id, parts);
    }
    updateCard(parts, z);
    // Keep the agent's order without re-inserting nodes that are already in place (keeps focus).
    const want = previous ? previous.nextSibling : container.firstChild;
    if (want !== parts.card) container.insertBefore(parts.card, want);
    previous = parts.card;
  }
  for (const [id, parts] of cards) {
    if (!seen.has(id)) { parts.card.remove(); cards.delete(id); }
  }
  document.getElementById('no-readers').hidden = readers.length > 0;
  renderFilterOptions(readers.map((z) => z.Name));

  const text = (id, value) => { document.getElementById(id).textContent = value; };
  text('fact-version', status.Version ?? 'unknown');
  text('fact-start', status.StartTime ?? '–');
  text('fact-auth', status.AuthEnabled ? 'Required' : 'Off');
  text('fact-update', status.NewVersionAvailable ? `Version ${status.NewVersionAvailable} available` : 'No newer version seen');
  text('fact-refresh', new Date().toLocaleTimeString());
}

function localStamp(d) {
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function renderTaps() {
  const filter = document.getElementById('tap-filter').value.toLowerCase();
  const shown = recent.filter((t) => !filter || (t.reader ?? '').toLowerCase() === filter);
  const body = document.querySelector('#tap-table tbody');
  clear(body);
  for (const t of shown) {
    body.append(h('tr', {},
      h('td', { 'data-label': 'Time', text: t.time ?? '' }),
      h('th', { scope: 'row', 'data-label': 'Reader', text: t.reader ?? '' }),
      h('td', { 'data-label': 'Payload', class: 'payload', text: t.payload ?? '' }),
      h('td', { 'data-label': 'Type', text: t.type ?? '' }),
      h('td', { 'data-label': 'UID', text: t.uid ?? '' })));
  }
  document.getElementById('tap-table').hidden = shown.length === 0;
  const empty = document.getElementById('tap-empty');
  empty.hidden = shown.length > 0;
  empty.textContent = recent.length ? 'No tap of this reader in the list.' : 'No tap since this page was opened. Hold a card to a reader.';
}

function addTap(tap) {
  recent.unshift(tap);
  if (recent.length > TAP_LIST_MAX) recent.length = TAP_LIST_MAX;
  renderTaps();
}

function renderFilterOptions(names) {
  const select = document.getElementById('tap-filter');
  const want = ['', ...names.map((n) => n.toLowerCase())];
  const have = [...select.options].map((o) => o.value);
  if (want.join('\u0001') === have.join('\u0001')) return;
  const chosen = select.value;
  clear(select);
  select.append(h('option', { value: '', text: 'All readers' }));
  for (const n of names) select.append(h('option', { value: n.toLowerCase(), text: n }));
  select.value = want.includes(chosen) ? chosen : '';
}

async function all(resume) {
  const button = document.getElementById(resume ? 'resume-all' : 'suspend-all');
  showMessage(msg, 'busy', resume ? 'Resuming every reader…' : 'Suspending every reader…');
  try {
    await busy(button, resume ? 'Resuming…' : 'Suspending…', () => (resume ? api.resume() : api.suspend()));
    await refreshStatus().catch(() => {});
    showMessage(msg, 'ok', resume ? 'Every configured reader was resumed.' : 'Every reader was suspended.');
  } catch (err) {
    showMessage(msg, 'error', describeError(resume ? 'Resume all failed' : 'Suspend all failed', err));
  }
}

export function init() {
  msg = document.getElementById('dashboard-msg');
  clear(document.getElementById('reader-cards'));
  document.getElementById('suspend-all').addEventListener('click', () => all(false));
  document.getElementById('resume-all').addEventListener('click', () => all(true));
  onStatus(render);
  document.getElementById('tap-filter').addEventListener('change', renderTaps);
  document.getElementById('tap-clear').addEventListener('click', () => { recent = []; renderTaps(); });
  onEvent('tap', (tap) => {
    if (!tap || typeof tap !== 'object') return;
    // A reader whose TimestampFormat is empty sends no time: the page's clock, in the agent's form.
    addTap({ time: tap.timestamp ?? localStamp(new Date()), reader: tap.name, payload: tap.payload, type: tap.passtype, uid: tap.passuid });
  });
  onLiveState((live) => {
    document.getElementById('live-state').textContent = live ? 'Live' : 'Refreshing every few seconds';
    document.getElementById('live-state').className = 'live-state ' + (live ? 'good' : 'muted');
  });
  renderTaps();
}

export function show() {
  refreshStatus().catch(() => {});
}
export function forget() {}
