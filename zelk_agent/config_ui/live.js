// The agent's event stream (/events, Server-Sent Events) read through fetch, so the page's own
// credentials travel with it. Subscribers get (type, data); when the stream cannot be kept open the
// page falls back to polling and tries again later.
import { authHeaders } from './api.js';

const subs = new Map(); // type -> Set(fn)
const stateSubs = new Set();
let connected = false;
let started = false;
let retryMs = 1000;
const RETRY_MAX_MS = 30000;

export function onEvent(type, fn) {
  if (!subs.has(type)) subs.set(type, new Set());
  subs.get(type).add(fn);
}
export function onLiveState(fn) { stateSubs.add(fn); fn(connected); }
export function isLive() { return connected; }

function setConnected(up) {
  if (up === connected) return;
  connected = up;
  for (const fn of stateSubs) fn(up);
}

function dispatch(type, dataText) {
  let data;
  try { data = JSON.parse(dataText); } catch { return; }
  for (const fn of subs.get(type) ?? []) {
    try { fn(data); } catch (err) { console.warn('event handler failed', err); }
  }
}

// Splits the stream into events: blocks separated by a blank line, "event:" and "data:" fields.
export function parseEvents(buffer, emit) {
  let rest = buffer;
  for (;;) {
    const end = rest.search(/\r?\n\r?\n/);
    if (end < 0) return rest;
    const block = rest.slice(0, end);
    rest = rest.slice(end).replace(/^\r?\n\r?\n/, '');
    let type = 'message';
    const data = [];
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') type = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length) emit(type, data.join('\n'));
  }
}

async function runOnce() {
  const controller = new AbortController();
  // No byte (not even the keep-alive comment every 15 s) for 40 s: the stream is dead.
  let watchdog = setTimeout(() => controller.abort(), 40000);
  const response = await fetch('/events', { headers: authHeaders(), credentials: 'omit', cache: 'no-store', signal: controller.signal });
  if (!response.ok || !response.body) {
    clearTimeout(watchdog);
    throw new Error(`status ${response.status}`);
  }
  setConnected(true);
  retryMs = 1000;
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      clearTimeout(watchdog);
      watchdog = setTimeout(() => controller.abort(), 40000);
      buffer = parseEvents(buffer + decoder.decode(value, { stream: true }), dispatch);
      if (buffer.length > 1 << 20) buffer = ''; // a peer that never ends an event
    }
  } finally {
    clearTimeout(watchdog);
  }
}

async function loop() {
  for (;;) {
    try {
      await runOnce();
    } catch { /* reported through the state below */ }
    setConnected(false);
    await new Promise((r) => setTimeout(r, retryMs));
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  }
}

export function startLive() {
  if (started || typeof ReadableStream === 'undefined') return;
  started = true;
  loop();
}

// Reconnect at once (for example after signing in).
export function reconnectSoon() { retryMs = 200; }
