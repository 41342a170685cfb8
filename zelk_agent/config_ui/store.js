// The agent status shared by every view, refreshed from /getstatus only: the tap routes would
// consume taps that belong to client programs.
import { api } from './api.js';
import { isLive } from './live.js';

export const POLL_MS = 3000;
// While the event stream is open it reports changes; the status is then only refreshed now and then.
export const LIVE_POLL_MS = 15000;

let latest = null;
let lastError = null;
const statusSubs = new Set();
const errorSubs = new Set();
let inflight = null;
let timer = null;

export function currentStatus() { return latest; }
export function onStatus(fn) { statusSubs.add(fn); if (latest) fn(latest); }
export function onStatusError(fn) { errorSubs.add(fn); }

export function refreshStatus() {
  if (!inflight) {
    inflight = api.status()
      .then((status) => {
        latest = status && typeof status === 'object' ? status : {};
        lastError = null;
        for (const fn of statusSubs) fn(latest);
        return latest;
      })
      .catch((err) => {
        lastError = err;
        for (const fn of errorSubs) fn(err);
        throw err;
      })
      .finally(() => { inflight = null; });
  }
  return inflight;
}

export function lastStatusError() { return lastError; }

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(tick, isLive() ? LIVE_POLL_MS : POLL_MS);
}

// The agent serves one request at a time: while a long call (update, port query) runs, status
// requests would only queue behind it and time out, so polling waits for it.
let held = 0;
export async function whileHeld(fn) {
  held += 1;
  try {
    return await fn();
  } finally {
    held -= 1;
  }
}

async function tick() {
  if (!document.hidden && held === 0) {
    try { await refreshStatus(); } catch { /* reported through onStatusError */ }
  }
  schedule();
}

export function startPolling() {
  refreshStatus().catch(() => {});
  schedule();
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshStatus().catch(() => {});
  });
}
