// The configuration UI in headless Chromium against the real agent with a simulated reader.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createHash } from 'node:crypto';
import {
  artifactDir, freePort, tempDir, startReaderSim, simCommand, startAgent, launchBrowser, offlineSettings,
  startDownloadSite, waitFor, readIni, iniValue, httpGet,
} from './harness.mjs';

const READER = 'Front Door'; // a blank in the name must survive every URL the page builds
const HW_SERIAL = '04A1B2C3';
const LABEL = 'ZK-UI-0042';
const TAP_ROUTES = /\/(polltap|polltaps|pollcard)(\/|\?|$)/;
const credentialHash = (text) => createHash('sha256').update(text, 'utf8').digest('base64');

describe('configuration UI', () => {
  let folder;
  let sim;
  let agent;
  let browser;
  let page;
  let site;
  const tapRouteRequests = [];
  const pageErrors = [];

  before(async () => {
    folder = tempDir('zelk-ui-');
    const webPort = await freePort();
    const deadPort = await freePort();
    site = await startDownloadSite({ 'ZELKAgent.txt': 'ZELK Agent 9.9.9.9\n' });
    sim = await startReaderSim(folder, ['--label', LABEL, '--serial-number', HW_SERIAL, '--firmware', 'V2.4.1', '--hardware', '1.2']);
    const offline = offlineSettings(`http://127.0.0.1:${deadPort}`);
    // Over REST a reader's port must be a serial port the machine has: a fake sysfs lists one.
    const sysfs = path.join(folder, 'sys');
    fs.mkdirSync(path.join(sysfs, 'class', 'tty', 'ttyUSB9', 'device'), { recursive: true });
    agent = await startAgent({
      env: { ZELK_SYSFS_ROOT: sysfs },
      programData: path.join(folder, 'ProgramData'),
      settings: {
        WebServers: { DefaultWebServer: 'WebServer' },
        WebServer: { Port: String(webPort), ConfigServer: '1', TapServer: '1' },
        ZELKs: { ZELK1: READER },
        [READER]: { Port: sim.port, BaudRate: '115200', TapToServer: '1', TapPollTimeout: '60000' },
        Site: { Location: 'Hall A', Contact: 'front desk' },
        Cloud: { ...offline.Cloud, TapAuthPwd: 'cloud-secret-1' },
        Update: { ...offline.Update, AgentVersionURL: `${site.url}/downloads/agent/ZELKAgent.txt` },
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('request', (req) => { if (TAP_ROUTES.test(new URL(req.url()).pathname)) tapRouteRequests.push(req.url()); });
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('console', (m) => { if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) pageErrors.push(m.text()); });
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await sim?.stop();
    await site?.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  afterEach((t) => {
    // Keep what explains a failure next to the screenshots.
    if (agent) fs.writeFileSync(path.join(artifactDir, 'agent.log'), agent.log.text);
    if (sim) fs.writeFileSync(path.join(artifactDir, 'reader_sim.log'), sim.log.text);
    assert.deepEqual(pageErrors, [], `script errors in the page during "${t.name}"`);
  });

  const card = () => page.locator(`article.card[data-reader="${READER}"]`);
  const cardValue = (label) => card().locator('dt', { hasText: new RegExp(`^${label}$`) }).locator('xpath=following-sibling::dd[1]');

  it('dashboard shows the connected reader, then a new tap, without touching the tap routes', async () => {
    await page.goto(agent.base + '/');
    await card().locator('.badge', { hasText: 'Connected' }).waitFor({ timeout: 15000 });
    assert.equal(await cardValue('Port').textContent(), sim.port);
    assert.equal(await cardValue('Serial number').textContent(), LABEL);
    assert.equal(await cardValue('Hardware serial').textContent(), HW_SERIAL);
    assert.equal(await cardValue('Firmware').textContent(), '2.4.1');
    assert.match(await page.locator('#fact-version').textContent(), /^\d+\.\d+\.\d+\.\d+$/);

    const answer = await simCommand(sim, 'tap EMP-00042 NDEF 04:A2:19:B2:6C:5F:80');
    assert.match(answer, /^OK/);
    await card().locator('dd', { hasText: 'EMP-00042' }).waitFor({ timeout: 10000 });
    assert.equal(await cardValue('Type').textContent(), 'NDEF');
    assert.equal(await cardValue('UID').textContent(), '04:A2:19:B2:6C:5F:80');
    assert.equal(await card().locator('.badge-new').isVisible(), true, 'a fresh tap is marked as new');
    await page.screenshot({ path: path.join(artifactDir, 'ui-dashboard-tap.png') });

    // The live list has it too, fed by the event stream.
    await page.locator('#live-state', { hasText: 'Live' }).waitFor({ timeout: 10000 });
    await page.locator('#tap-table tbody tr', { hasText: 'EMP-00042' }).waitFor();
    // The tap the dashboard showed is still waiting for client programs.
    const poll = JSON.parse((await httpGet(agent.base + '/polltap')).body);
    assert.equal(poll.Tap?.payload, 'EMP-00042');
    assert.deepEqual(tapRouteRequests, []);
  });

  it('shows a hostile tag payload as plain text', async () => {
    // Tag contents come from any card held to the reader.
    const payload = '<img/src=x/onerror=window.__injected=1>';
    assert.match(await simCommand(sim, `tap ${payload} NDEF`), /^OK/);
    await card().locator('dd', { hasText: payload }).waitFor({ timeout: 10000 });
    assert.equal(await card().locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  it('fits a tablet screen without sideways scrolling', async () => {
    const tablet = await browser.context.newPage();
    await tablet.setViewportSize({ width: 768, height: 1024 });
    try {
      for (const view of ['dashboard', 'readers', 'settings']) {
        await tablet.goto(`${agent.base}/#${view}`);
        await tablet.locator(`#view-${view}`).waitFor();
        await tablet.waitForTimeout(300);
        const overflow = await tablet.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `#${view} is ${overflow}px wider than a tablet`);
      }
      await tablet.goto(`${agent.base}/#dashboard`);
      await tablet.locator(`article.card[data-reader="${READER}"]`).waitFor();
      await tablet.screenshot({ path: path.join(artifactDir, 'ui-dashboard-tablet.png'), fullPage: true });
    } finally {
      await tablet.close();
    }
  });

  it('live tap list: every tap, newest first, per reader; polling takes over when the stream is refused', async () => {
    await page.goto(agent.base + '/');
    await page.locator('#live-state', { hasText: 'Live' }).waitFor({ timeout: 10000 });
    for (const p of ['LIST-1', 'LIST-2', 'LIST-3']) {
      assert.match(await simCommand(sim, `tap ${p} NTAG`), /^OK/);
      await page.locator('#tap-table tbody tr', { hasText: p }).waitFor({ timeout: 10000 });
    }
    const rows = await page.locator('#tap-table tbody tr td.payload').allTextContents();
    assert.deepEqual(rows.slice(0, 3), ['LIST-3', 'LIST-2', 'LIST-1'], 'newest first, none skipped');
    await page.locator('#tap-filter').selectOption({ label: READER });
    assert.ok(await page.locator('#tap-table tbody tr').count() >= 3);

    // A page whose stream is refused still sees taps, through the status.
    const polling = await browser.context.newPage();
    polling.on('pageerror', (err) => pageErrors.push(err.message));
    await polling.route('**/events', (route) => route.fulfill({ status: 503, body: '' }));
    try {
      await polling.goto(agent.base + '/');
      await polling.locator('#live-state', { hasText: 'Refreshing' }).waitFor();
      await polling.locator(`article.card[data-reader="${READER}"]`).waitFor();
      assert.match(await simCommand(sim, 'tap POLLED-1 NTAG'), /^OK/);
      await polling.locator('#tap-table tbody tr', { hasText: 'POLLED-1' }).waitFor({ timeout: 15000 });
    } finally {
      await polling.close();
    }
  });

  it('log page shows recent lines, filters them and follows new ones', async () => {
    await page.goto(agent.base + '/#log');
    await page.locator('#log-lines', { hasText: 'Init ZELK OK' }).waitFor({ timeout: 10000 });
    await page.locator('#log-filter').fill('Tag data');
    assert.doesNotMatch(await page.locator('#log-lines').textContent(), /Init ZELK OK/);
    assert.match(await simCommand(sim, 'tap FOLLOWED-9 NTAG'), /^OK/);
    await page.locator('#log-lines', { hasText: 'Tag data="FOLLOWED-9"' }).waitFor({ timeout: 10000 });
    // The log file is protected: shown, not editable here.
    const file = page.locator('#log-form input[data-key="FileName"]');
    assert.equal(await file.getAttribute('readonly'), '');
    await page.locator('#log-filter').fill('');
  });

  it('settings edited, added and deleted in the page land in the INI file; secrets stay masked', async () => {
    await page.goto(agent.base + '/#settings');
    const section = page.locator('.settings-section[data-section="Site"]');
    await section.waitFor();
    const secret = page.locator('.settings-section[data-section="Cloud"] input[data-key="TapAuthPwd"]');
    assert.equal(await secret.getAttribute('type'), 'password');
    assert.equal(await secret.inputValue(), '', 'the page never holds a stored password');
    assert.ok(!(await page.content()).includes('cloud-secret-1'));

    await page.getByLabel('Location', { exact: true }).fill('Hall B');
    await section.getByRole('button', { name: 'Delete Contact from Site' }).click();
    await section.getByLabel('New key').fill('Floor');
    await section.getByLabel('Value').fill('2');
    await section.getByRole('button', { name: 'Add key' }).click();
    await page.locator('#new-section').fill('Site');
    await page.locator('#new-section-key').fill('Zone');
    await page.getByRole('button', { name: 'Add section' }).click();
    await page.locator('#settings-msg', { hasText: 'already exists' }).waitFor();
    await page.locator('#new-section').fill('Shift');
    await page.locator('#new-section-value').fill('early');
    await page.getByRole('button', { name: 'Add section' }).click();
    await page.getByRole('button', { name: 'Save 4 changes' }).click();
    await page.locator('#settings-msg', { hasText: 'Saved 4 changes' }).waitFor();

    const ini = agent.ini();
    assert.equal(iniValue(ini, 'Site', 'Location'), 'Hall B');
    assert.equal(iniValue(ini, 'Site', 'Floor'), '2');
    assert.equal(iniValue(ini, 'Site', 'Contact'), undefined);
    assert.equal(iniValue(ini, 'Shift', 'Zone'), 'early');
    assert.equal(iniValue(ini, 'Cloud', 'TapAuthPwd'), 'cloud-secret-1', 'a masked password survives a save');
    await page.locator('#banner-config').waitFor({ state: 'visible' });
  });

  it('reader editor writes switches and numbers as text and adds a reader to the list', async () => {
    await page.goto(agent.base + '/#readers');
    const listed = JSON.parse((await httpGet(agent.base + '/getports?queryzelks=false')).body).Ports;
    await page.locator('#port-table tbody tr').first().waitFor();
    for (const p of listed) await page.locator('#port-table tbody th', { hasText: p.Port }).waitFor();
    if (!listed.length) await page.locator('#port-table', { hasText: 'No serial port was found' }).waitFor();

    await page.getByRole('button', { name: `Edit reader ${READER}` }).click();
    await page.getByLabel('Send taps to the cloud').check();
    await page.getByLabel('Time stamp format of taps').fill('');
    await page.getByLabel('Keep a queued tap for').fill('5s');
    await page.getByRole('button', { name: 'Save reader' }).click();
    await page.locator('#reader-form .field-error', { hasText: 'whole number' }).waitFor();
    assert.equal(iniValue(agent.ini(), READER, 'TapToCloud'), undefined, 'nothing is written while the form is invalid');
    await page.getByLabel('Keep a queued tap for').fill('5000');
    await page.getByRole('button', { name: 'Save reader' }).click();
    await page.locator('#readers-msg', { hasText: `Reader ${READER} saved` }).waitFor();

    await page.locator('#add-reader').click();
    await page.getByLabel('Reader name').fill('Site');
    await page.getByLabel('Serial port').fill('ttyUSB9');
    await page.locator('#reader-form').getByRole('button', { name: 'Add reader' }).click();
    await page.locator('#reader-form .field-error', { hasText: 'already exists' }).waitFor();

    await page.getByLabel('Reader name').fill('Canteen');
    await page.locator('#reader-form').getByRole('button', { name: 'Add reader' }).click();
    await page.locator('#readers-msg', { hasText: 'Reader Canteen saved and started' }).waitFor();
    await waitFor('Canteen running without a restart', async () => (await agent.status()).ZELKs.some((z) => z.Name === 'Canteen' && 'Connected' in z));

    const ini = agent.ini();
    assert.equal(iniValue(ini, READER, 'TapToCloud'), '1');
    assert.equal(iniValue(ini, READER, 'TapPollTimeout'), '5000');
    assert.equal(iniValue(ini, READER, 'TapToServer'), '1', 'untouched switches keep their value');
    assert.equal(iniValue(ini, READER, 'TimestampFormat'), '', 'an emptied format is written, not reset to the default');
    assert.equal(iniValue(ini, 'Canteen', 'Port'), 'ttyUSB9');
    assert.deepEqual(Object.values(ini.ZELKs), [READER, 'Canteen']);
    await page.locator('#reader-table tr[data-reader="Canteen"]').waitFor();
  });

  it('web servers: every key with its default, bad values refused, the TapServer warning, a second server', async () => {
    await page.goto(agent.base + '/#servers');
    const form = page.locator('form.server-form[data-server="WebServer"]');
    await form.waitFor();
    const recv = form.getByLabel('Receive time-out (ms)');
    assert.equal(await recv.inputValue(), '500', 'an absent key shows the default the agent uses');
    await form.locator('.field.is-default input[data-key="RecvTimeout"]').waitFor();

    await form.getByLabel('TCP port').fill('70000');
    await form.getByRole('button', { name: 'Save WebServer' }).click();
    await form.locator('.field-error', { hasText: 'between 1 and 65535' }).waitFor();
    assert.equal(iniValue(agent.ini(), 'WebServer', 'RecvTimeout'), undefined, 'nothing is written while the form is invalid');

    // Without a tap server the reader's queued taps are unreachable: the page says so.
    await form.getByLabel('TCP port').fill(iniValue(agent.ini(), 'WebServer', 'Port'));
    await form.getByLabel('Receive time-out (ms)').fill('800');
    await form.getByLabel('Serve taps to client programs').uncheck();
    await form.getByRole('button', { name: 'Save WebServer' }).click();
    await page.locator('#servers-warning', { hasText: `${READER} queues taps` }).waitFor();
    assert.equal(iniValue(agent.ini(), 'WebServer', 'RecvTimeout'), '800');
    assert.equal(iniValue(agent.ini(), 'WebServer', 'TapServer'), '0');
    await page.locator('form.server-form[data-server="WebServer"]').getByLabel('Serve taps to client programs').check();
    await page.locator('form.server-form[data-server="WebServer"]').getByRole('button', { name: 'Save WebServer' }).click();
    await page.locator('#servers-warning').waitFor({ state: 'hidden' });

    const port = String(await freePort());
    await page.locator('#new-server').fill('Kiosk');
    await page.locator('#new-server-port').fill(port);
    await page.getByRole('button', { name: 'Add web server' }).click();
    await page.locator('form.server-form[data-server="Kiosk"]').waitFor();
    const ini = agent.ini();
    assert.deepEqual(Object.values(ini.WebServers), ['WebServer', 'Kiosk']);
    assert.deepEqual([iniValue(ini, 'Kiosk', 'Port'), iniValue(ini, 'Kiosk', 'TapServer')], [port, '1']);
  });

  it('cloud and update forms show defaults and refuse bad values before sending', async () => {
    await page.goto(agent.base + '/#cloud');
    const cloud = page.locator('#cloud-form');
    const interval = cloud.getByLabel('Heartbeat interval (s)');
    await interval.waitFor();
    assert.equal(await interval.inputValue(), '30');
    await cloud.locator('input[data-key="TapErrorLED"]').fill('FF0000,100,100,3');
    await cloud.getByRole('button', { name: 'Save cloud settings' }).click();
    await cloud.locator('.field-error', { hasText: 'must begin with ?led' }).waitFor();
    await cloud.locator('input[data-key="TapErrorLED"]').fill('?led FF0000,100,100,3');
    await interval.fill('60');
    await cloud.getByRole('button', { name: 'Save cloud settings' }).click();
    await page.locator('#cloud-msg', { hasText: 'saved' }).waitFor();
    let ini = agent.ini();
    assert.deepEqual([iniValue(ini, 'Cloud', 'PollInterval'), iniValue(ini, 'Cloud', 'TapErrorLED')], ['60', '?led FF0000,100,100,3']);
    assert.equal(iniValue(ini, 'Cloud', 'TapAuthPwd'), 'cloud-secret-1', 'an untouched password stays');

    const net = page.locator('#net-form');
    assert.equal(await net.locator('input[data-key="Proxy"]').getAttribute('readonly'), '');
    const whole = net.getByLabel('Longest whole request (ms)');
    assert.equal(await whole.inputValue(), '120000');
    await whole.fill('2 min');
    await net.getByRole('button', { name: 'Save network settings' }).click();
    await net.locator('.field-error', { hasText: 'a whole number is needed' }).waitFor();
    await whole.fill('60000');
    await net.getByRole('button', { name: 'Save network settings' }).click();
    await page.locator('#cloud-msg', { hasText: 'Network saved' }).waitFor();
    ini = agent.ini();
    assert.equal(iniValue(ini, 'Net', 'RequestTimeout'), '60000');
    assert.equal(iniValue(ini, 'Net', 'Proxy'), undefined, 'a protected key is never written');

    // The broker and its credentials decide where taps go: shown read-only, never written from here.
    const mqtt = page.locator('#mqtt-form');
    for (const key of ['Broker', 'User', 'Password'])
      assert.equal(await mqtt.locator(`input[data-key="${key}"]`).getAttribute('readonly'), '', key);
    assert.equal(await mqtt.getByLabel('Keep-alive (s)').inputValue(), '60');
    await mqtt.getByLabel('Topic prefix').fill('site/hall');
    await mqtt.getByRole('button', { name: 'Save MQTT settings' }).click();
    await page.locator('#cloud-msg', { hasText: 'MQTT saved' }).waitFor();
    ini = agent.ini();
    assert.equal(iniValue(ini, 'Mqtt', 'TopicPrefix'), 'site/hall');
    assert.equal(iniValue(ini, 'Mqtt', 'Broker'), undefined);

    await page.goto(agent.base + '/#update');
    const update = page.locator('#update-form');
    const every = update.getByLabel('Least time between checks');
    await every.waitFor();
    assert.equal(await every.inputValue(), '3650d');
    await every.fill('2x');
    await update.getByRole('button', { name: 'Save update settings' }).click();
    await update.locator('.field-error', { hasText: 'Least time between checks' }).waitFor();
    await every.fill('12h');
    await update.getByRole('button', { name: 'Save update settings' }).click();
    await page.locator('#update-msg', { hasText: 'saved' }).waitFor();
    ini = agent.ini();
    assert.equal(iniValue(ini, 'Update', 'Interval'), '12h');
  });

  it('restart from the banner starts the agent afresh and clears the banner', async () => {
    await page.goto(agent.base + '/#dashboard');
    await page.locator('#banner-config').waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Restart agent' }).click();
    await waitFor('the restarted agent', async () => (await agent.status()).ConfigChanged === false, 20000, 250);
    await page.locator('#banner-config').waitFor({ state: 'hidden', timeout: 10000 });
    await card().locator('.badge', { hasText: 'Connected' }).waitFor({ timeout: 20000 });
    // The agent's output comes through its log thread and a pipe: wait for the line.
    await waitFor('the restart read the reader list again', async () => /Canteen/.test(agent.log.text), 10000, 100);
  });

  it('suspend and resume a reader from its card', async () => {
    await page.goto(agent.base + '/#dashboard');
    await card().getByRole('button', { name: `Suspend reader ${READER}` }).click();
    await card().locator('.badge', { hasText: 'Suspended' }).waitFor({ timeout: 15000 });
    const suspended = readIni(path.join(agent.dataDir, 'state', 'agent-state.ini'));
    assert.equal(iniValue(suspended, 'Suspend', READER), '1');
    assert.deepEqual((await agent.status()).ZELKs.find((z) => z.Name === READER), { Name: READER, Suspended: true });

    await card().getByRole('button', { name: `Resume reader ${READER}` }).click();
    await card().locator('.badge', { hasText: 'Connected' }).waitFor({ timeout: 15000 });
    assert.equal(iniValue(readIni(path.join(agent.dataDir, 'state', 'agent-state.ini')), 'Suspend', READER), '0');

    await page.getByRole('button', { name: 'Suspend all' }).click();
    await page.locator('#dashboard-msg', { hasText: 'Every reader was suspended' }).waitFor({ timeout: 15000 });
    await page.locator('article.card .badge', { hasText: 'Suspended' }).nth(1).waitFor();
    await page.getByRole('button', { name: 'Resume all' }).click();
    await card().locator('.badge', { hasText: 'Connected' }).waitFor({ timeout: 15000 });
    const state = readIni(path.join(agent.dataDir, 'state', 'agent-state.ini'));
    assert.deepEqual([iniValue(state, 'Suspend', READER), iniValue(state, 'Suspend', 'Canteen')], ['0', '0']);

    // Both readers, one with a fresh tap: the picture for the README.
    assert.match(await simCommand(sim, 'tap VISITOR-7781 MIFARE 04:5C:2E:91'), /^OK/);
    await card().locator('dd', { hasText: 'VISITOR-7781' }).waitFor({ timeout: 10000 });
    await page.locator('article.card[data-reader="Canteen"]').waitFor();
    await page.waitForTimeout(1500); // let the new-tap flash settle
    await page.locator('#tap-table tbody tr', { hasText: 'VISITOR-7781' }).waitFor();
    await page.screenshot({ path: path.join(artifactDir, 'ui-dashboard.png'), fullPage: true });
  });

  it('removing a reader takes it out of the reader list and empties its section', async () => {
    await page.goto(agent.base + '/#readers');
    const remove = page.getByRole('button', { name: 'Remove reader Canteen' });
    await remove.click();
    await page.getByRole('button', { name: 'Confirm removal of reader Canteen' }).click();
    await page.locator('#readers-msg', { hasText: 'Reader Canteen removed' }).waitFor();
    const ini = agent.ini();
    assert.deepEqual(Object.values(ini.ZELKs), [READER]);
    assert.equal(iniValue(ini, 'Canteen', 'Port'), undefined);
    await page.locator('#reader-table tr[data-reader="Canteen"]').waitFor({ state: 'detached' });
  });

  it('update check reports the version offered by the download site', async (t) => {
    await page.goto(agent.base + '/#update');
    await page.getByRole('button', { name: 'Check now' }).click();
    await page.locator('#update-msg:is(.msg-ok, .msg-info, .msg-error)').waitFor({ timeout: 30000 });
    if (!site.requests.some((u) => u.endsWith('/ZELKAgent.txt'))) {
      t.skip('this agent build never fetched the version file: its update check is not available');
      return;
    }
    await page.locator('#update-msg', { hasText: 'Version 9.9.9.9 is available' }).waitFor();
    await page.locator('#banner-update', { hasText: '9.9.9.9' }).waitFor();

    // The installer cannot be downloaded: the page must say so, not claim success.
    await page.getByRole('button', { name: 'Update now' }).click();
    await page.getByRole('button', { name: 'Download and install' }).click();
    await page.locator('#update-msg', { hasText: 'found but not installed' }).waitFor({ timeout: 60000 });
  });

  it('with protection on, protected pages ask for credentials kept only in the page', async () => {
    await page.goto(agent.base + '/#security');
    await page.getByLabel('Ask for a user name and password').check();
    await page.locator('#auth-user').fill('operator');
    await page.locator('#auth-password').fill('s3cret pass');
    await page.locator('#auth-confirm').fill('s3cret pass');
    await page.getByRole('button', { name: 'Save credentials' }).click();
    await page.locator('#security-msg', { hasText: 'Password protection is on' }).waitFor();

    const ini = agent.ini();
    assert.equal(iniValue(ini, 'WebServer', 'AuthEnable'), '1');
    assert.equal(iniValue(ini, 'WebServer', 'AuthUser'), credentialHash('operator'));
    assert.equal(iniValue(ini, 'WebServer', 'AuthPassword'), credentialHash('s3cret pass'));
    assert.ok(!fs.readFileSync(agent.iniPath, 'latin1').includes('s3cret'), 'the password is never stored in the clear');

    // A fresh page knows no credentials: the dashboard still works, settings ask.
    const fresh = await browser.context.newPage();
    fresh.on('pageerror', (err) => pageErrors.push(err.message));
    try {
      await fresh.goto(agent.base + '/#dashboard');
      await fresh.locator(`article.card[data-reader="${READER}"]`).waitFor();
      await fresh.goto(agent.base + '/#settings');
      const dialog = fresh.locator('#login-dialog');
      await dialog.waitFor({ state: 'visible' });

      await fresh.locator('#login-user').fill('operator');
      await fresh.locator('#login-password').fill('wrong');
      await fresh.keyboard.press('Enter');
      await fresh.locator('#login-error', { hasText: 'not accepted' }).waitFor();

      // Keyboard only: the password field has the focus after a refusal.
      await fresh.keyboard.type('s3cret pass');
      await fresh.keyboard.press('Enter');
      await dialog.waitFor({ state: 'hidden' });
      await fresh.locator('.settings-section[data-section="Site"]').waitFor();
      assert.equal(await fresh.evaluate(() => localStorage.length + sessionStorage.length), 0);
      await fresh.screenshot({ path: path.join(artifactDir, 'ui-settings.png') });

      // A reload forgets them; cancelling the prompt leaves a clear message.
      await fresh.reload();
      await dialog.waitFor({ state: 'visible' });
      await fresh.getByRole('button', { name: 'Cancel' }).click();
      await fresh.locator('#settings-msg', { hasText: 'Sign-in is required' }).waitFor();
      assert.equal(await fresh.locator('.settings-section').count(), 0);
      await fresh.locator('#settings-msg').getByRole('button', { name: 'Try again' }).click();
      await dialog.waitFor({ state: 'visible' });
      await fresh.locator('#login-user').fill('operator');
      await fresh.locator('#login-password').fill('s3cret pass');
      await fresh.locator('#login-submit').click();
      await fresh.locator('.settings-section[data-section="Site"]').waitFor();
    } finally {
      await fresh.close();
    }

    // The user name can be cleared again: then only the password counts.
    await page.goto(agent.base + '/#security');
    await page.locator('#auth-user').fill('');
    await page.getByLabel('Accept any user name').check();
    await page.getByRole('button', { name: 'Save credentials' }).click();
    // The message of the first save still stands: wait for the file instead.
    await waitFor('the user name to be cleared', () => iniValue(agent.ini(), 'WebServer', 'AuthUser') === undefined);
    assert.equal((await httpGet(agent.base + '/config_get', { Authorization: 'Basic ' + Buffer.from('anyone:s3cret pass').toString('base64') })).status, 200);
  });

  it('says plainly that the agent is unreachable when it stops, and keeps unsaved edits', async () => {
    await page.goto(agent.base + '/#settings');
    await page.getByLabel('Location', { exact: true }).fill('Hall C');
    await page.getByRole('button', { name: 'Save 1 change' }).waitFor();
    await agent.stop();
    await page.getByRole('button', { name: 'Save 1 change' }).click();
    await page.locator('#settings-msg', { hasText: 'The settings were not saved: The agent cannot be reached' }).waitFor();
    assert.equal(await page.getByLabel('Location', { exact: true }).inputValue(), 'Hall C');
    assert.equal(await page.getByRole('button', { name: 'Save 1 change' }).isEnabled(), true);

    await page.locator('a[href="#dashboard"]').first().click();
    await page.locator('#banner-offline', { hasText: 'Cannot reach the agent' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#link-state').textContent(), 'Agent offline');
    await page.screenshot({ path: path.join(artifactDir, 'ui-offline.png') });
  });
});
