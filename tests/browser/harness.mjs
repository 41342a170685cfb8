// Starts the real agent (console mode) on a fresh data folder, a simulated reader on a
// pseudo-terminal, and Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const sourceDir = process.env.ZELK_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const binaryDir = process.env.ZELK_BINARY_DIR || path.join(sourceDir, 'build');
export const agentPath = process.env.ZELK_AGENT || path.join(binaryDir, 'zelk_agent/app/zelk_agent');
export const chromiumPath = process.env.ZELK_CHROMIUM || '/usr/bin/chromium';
export const readerSimPath = path.join(sourceDir, 'tools/reader_sim/reader_sim.py');
export const artifactDir = process.env.ZELK_BROWSER_ARTIFACTS || path.join(binaryDir, 'tests/browser/artifacts');

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

export async function waitFor(what, fn, timeoutMs = 10000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (err) { last = err; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(everyMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Minimal INI reader for assertions: { section: { key: value } } with names as written.
export function readIni(file) {
  const out = {};
  let section = null;
  if (!fs.existsSync(file)) return out;
  for (const raw of fs.readFileSync(file, 'latin1').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith(';')) continue;
    const m = /^\[(.*)\]$/.exec(line);
    if (m) { section = m[1]; out[section] ??= {}; continue; }
    const eq = line.indexOf('=');
    if (section !== null && eq > 0) out[section][line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}

export function iniValue(ini, section, key) {
  const s = Object.keys(ini).find((k) => k.toLowerCase() === section.toLowerCase());
  if (s === undefined) return undefined;
  const k = Object.keys(ini[s]).find((x) => x.toLowerCase() === key.toLowerCase());
  return k === undefined ? undefined : ini[s][k];
}

export function writeIni(file, sections) {
  let text = '';
  for (const [name, keys] of Object.entries(sections)) {
    text += `[${name}]\n`;
    for (const [k, v] of Object.entries(keys)) text += `${k}=${v}\n`;
    text += '\n';
  }
  fs.writeFileSync(file, text);
}

export function httpGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers, timeout: 5000, agent: false }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// A loopback HTTP server standing in for the agent's download site.
export async function startDownloadSite(files) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.split('/').pop());
    if (Object.hasOwn(files, name)) { res.writeHead(200, { 'Content-Type': 'application/octet-stream' }); res.end(files[name]); }
    else { res.writeHead(404); res.end('missing'); }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

function collect(child, name) {
  const log = { text: '' };
  const add = (chunk) => {
    log.text += chunk.toString('latin1');
    if (log.text.length > 400000) log.text = log.text.slice(-200000);
  };
  child.stdout?.on('data', add);
  child.stderr?.on('data', add);
  child.on('error', (err) => { log.spawnError = err; add(`could not start ${name}: ${err.message}\n`); });
  log.name = name;
  return log;
}

async function stopChild(child, { gentle, timeoutMs = 8000 } = {}) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  if (gentle) gentle();
  else child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGTERM'), timeoutMs);
  const k = setTimeout(() => child.kill('SIGKILL'), timeoutMs * 2);
  await exited;
  clearTimeout(t);
  clearTimeout(k);
}

// The reader simulator prints "PORT <path>" and "CONTROL <socket path>".
export async function startReaderSim(folder, args = []) {
  const link = path.join(folder, 'reader-port');
  const control = path.join(folder, 'reader-control.sock');
  const child = spawn('python3', [readerSimPath, '--link', link, '--control', control, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = collect(child, 'reader_sim');
  await waitFor('the reader simulator to print its port', () => {
    if (child.exitCode !== null || log.spawnError) throw new Error(`reader simulator ended (${child.exitCode}):\n${log.text}`);
    return /^PORT .+$/m.test(log.text) && /^CONTROL .+$/m.test(log.text);
  }, 10000, 50);
  return {
    port: link,
    control: /^CONTROL (.+)$/m.exec(log.text)[1].trim(),
    log,
    child,
    stop: () => stopChild(child),
  };
}

// One request line on the simulator's control channel; resolves with its answer line.
export function simCommand(sim, line) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(sim.control);
    let answer = '';
    sock.setTimeout(5000, () => sock.destroy(new Error('reader simulator control channel timed out')));
    sock.on('connect', () => sock.write(line + '\n'));
    sock.on('data', (c) => {
      answer += c.toString();
      if (answer.includes('\n')) { sock.end(); resolve(answer.trim()); }
    });
    sock.on('error', reject);
    sock.on('close', () => resolve(answer.trim()));
  });
}

// Settings that keep every outgoing request of the agent on this machine.
export function offlineSettings(deadUrl) {
  return {
    Cloud: {
      DiscoveryURL: `${deadUrl}/discovery`, FileURL: `${deadUrl}/v1/config`, HeartbeatURL: `${deadUrl}/v1/heartbeat`,
      AuthURL: `${deadUrl}/v1/auth`, TapURL: `${deadUrl}/v1/tap`, ConnTestUrl: `${deadUrl}/`,
    },
    Update: {
      AgentVersionURL: `${deadUrl}/downloads/agent/ZELKAgent.txt`,
      AgentInstallerURL: `${deadUrl}/downloads/agent/ZELKAgent.msi`,
      Auto: '0', Interval: '3650d',
    },
  };
}

export async function startAgent({ settings, programData, startTimeoutMs = 15000, env: extraEnv = {} }) {
  const dataDir = path.join(programData, 'ZELKAgent');
  fs.mkdirSync(dataDir, { recursive: true });
  const iniPath = path.join(dataDir, 'ZELKAgent.ini');
  writeIni(iniPath, settings);
  const env = { ...process.env, ProgramData: programData, ...extraEnv };
  const child = spawn(agentPath, ['appmode'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const log = collect(child, 'agent');
  const port = Number(settings.WebServer.Port);
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the agent to answer /getstatus', async () => {
    if (child.exitCode !== null || log.spawnError) throw new Error(`agent ended (${child.exitCode}):\n${log.text}`);
    const r = await httpGet(base + '/getstatus');
    return r.status === 200;
  }, startTimeoutMs, 100).catch(async (err) => {
    child.kill('SIGKILL');
    throw err;
  });
  return {
    base,
    iniPath,
    statePath: path.join(dataDir, 'state', 'agent-state.ini'),
    dataDir,
    log,
    child,
    ini: () => readIni(iniPath),
    status: async () => JSON.parse((await httpGet(base + '/getstatus')).body),
    // 'q' on standard input ends console mode cleanly.
    stop: () => stopChild(child, { gentle: () => { child.stdin.write('q\n'); } }),
  };
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = tempDir('zelk-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 860 },
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
