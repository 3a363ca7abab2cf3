// Starts the peers of one browser-test run: a private slapd (scripts/dev-directory),
// the stand-in cloud and vornlink in test mode with nothing configured, each on a
// free loopback port, and a headless Chromium with a new empty profile.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, mkdirSync, openSync, closeSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const buildDir = process.env.VORNLINK_BUILD_DIR;
export const sourceDir = process.env.VORNLINK_SOURCE_DIR;
export const artifacts = path.join(buildDir, 'browser-artifacts');

async function ephemeralPort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Test files run side by side, each with its own harness: a port one harness
// was handed stays claimed (a marker file made exclusively) until it stops,
// so no other harness is handed it before the peer meant for it binds it.
const claimedPorts = new Set();
process.on('exit', () => { for (const mark of claimedPorts) rmSync(mark, { force: true }); });

async function freePort() {
  for (;;) {
    const port = await ephemeralPort();
    const mark = path.join(tmpdir(), `vornlink-browser-port-${port}`);
    try {
      closeSync(openSync(mark, 'wx'));
    } catch {
      continue;  // claimed by another harness
    }
    claimedPorts.add(mark);
    return port;
  }
}

// Resolves once something accepts on the port; rejects when `proc` ends first
// or after `ms` (a start-up bound, not a timing assertion).
async function waitForPort(port, proc, name, logFile, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`${name} ended early; see ${logFile}`);
    const ok = await new Promise((resolve) => {
      const c = connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`${name} did not open port ${port}; see ${logFile}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function start(name, cmd, args, work, env = {}) {
  const logFile = path.join(work, `${name}.out`);
  const fd = openSync(logFile, 'a');
  const proc = spawn(cmd, args, {
    cwd: work,
    env: { ...process.env, ...env },
    stdio: ['ignore', fd, fd],
    detached: true,  // its own process group, so slapd under dev-directory goes too
  });
  closeSync(fd);
  proc.log = () => readFileSync(logFile, 'utf8');
  proc.logFile = logFile;
  return proc;
}

export class Harness {
  async start() {
    this.work = mkdtempSync(path.join(tmpdir(), 'vornlink-browser-'));
    this.procs = [];
    const [ldapPort, ldapsPort, cloudPort, appPort] = [await freePort(), await freePort(), await freePort(), await freePort()];
    this.ldapPort = ldapPort;
    this.ldapsPort = ldapsPort;
    this.bindDN = 'cn=vornlink-sync,ou=service,dc=example,dc=com';
    this.bindPassword = 'Sync-Passw0rd';
    this.baseDN = 'ou=corp,dc=example,dc=com';
    this.cloudUser = 'browser@vorn.example';
    this.cloudPassword = randomBytes(12).toString('hex');  // 24 characters

    const dir = start('directory', path.join(sourceDir, 'scripts/dev-directory'),
      ['--users', '120', '--groups', '4', '--port', String(ldapPort), '--ldaps-port', String(ldapsPort),
        '--dir', path.join(this.work, 'directory')], this.work, { DEV_DIRECTORY_BIND_PASSWORD: this.bindPassword });
    this.procs.push(dir);
    await waitForPort(ldapPort, dir, 'the directory', dir.logFile);

    // A little latency per cloud request keeps a run long enough to watch.
    const cloud = start('cloud', path.join(buildDir, 'vorn-standin'),
      [`--port=${cloudPort}`, `--username=${this.cloudUser}`, `--password=${this.cloudPassword}`, '--latency-ms=15'], this.work);
    this.procs.push(cloud);
    this.cloud = cloud;
    this.cloudBase = `http://127.0.0.1:${cloudPort}`;
    this.cloudPort = cloudPort;
    await waitForPort(cloudPort, cloud, 'the stand-in cloud', cloud.logFile);

    this.appPort = appPort;
    await this.startApp();
    this.base = `http://127.0.0.1:${appPort}`;

    this.profile = mkdtempSync(path.join(tmpdir(), 'vornlink-chromium-'));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1280, height: 900 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    this.page = this.context.pages()[0] || await this.context.newPage();
    this.pageErrors = [];
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)));
  }

  // Starts vornlink on this.appPort with the run's files (kept across
  // restarts), and `extraArgs` after the usual flags.
  async startApp(extraArgs = []) {
    const vlx = path.join(this.work, 'vlx');
    mkdirSync(vlx, { recursive: true });
    this.logPath = path.join(vlx, 'logs', 'vornLink.log');
    const app = start('vornlink', path.join(buildDir, 'vornlink'),
      ['-hostname', '127.0.0.1', '-port', `:${this.appPort}`,
        '-conf-path', path.join(vlx, 'vornLink.config'), '-data-path', path.join(vlx, 'vornLink.data'),
        '-log-path', this.logPath, '-vorn-host', '127.0.0.1', '-vorn-port', String(this.cloudPort), ...extraArgs,
        'vorn-use-tls=false', 'test-mode'], this.work,
      // vornlink verifies the directory's certificates against the directory's own CA.
      { LDAPTLS_CACERT: path.join(this.work, 'directory', 'tls', 'ca.pem') });
    this.procs.push(app);
    this.app = app;
    await waitForPort(this.appPort, app, 'vornlink', app.logFile);
  }

  // Stops vornlink (SIGTERM) and waits until it has ended.
  async stopApp() {
    const app = this.app;
    if (app.exitCode === null) {
      const ended = new Promise((r) => app.once('exit', r));
      process.kill(-app.pid, 'SIGTERM');
      await ended;
    }
  }

  // A form POST in the page's session; a status of 400 or more fails the test.
  async post(route, form) {
    const res = await this.page.request.post(`${this.base}${route}`, { form, maxRedirects: 0 });
    assert.ok(res.status() < 400, `${route}: ${res.status()}`);
    return res;
  }

  // Selects exactly the named groups on the filters form.
  async selectGroups(names) {
    const refreshed = await this.page.request.get(`${this.base}/setup/refresh/adgroups`);
    const groups = await refreshed.json();
    const picked = names.map((n) => String(groups.findIndex((g) => g.name === n)));
    assert.ok(!picked.includes('-1'), JSON.stringify(groups));
    const form = new URLSearchParams();
    picked.forEach((p) => form.append('groupOptions', p));
    form.append('groupOptionsFingerprint', refreshed.headers()['x-options-fingerprint']);
    const res = await this.page.request.post(`${this.base}/setup/sync/filters`, {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, data: form.toString(), maxRedirects: 0,
    });
    assert.ok(res.status() < 400, `filters: ${res.status()}`);
  }

  // What an administrator sets up before a first run: the admin password
  // and a sign-in, the cloud account, this run's directory and base DN, and
  // the named groups.
  async setUpSync(adminPassword, groups) {
    await this.post('/setup/admin/password', { newAdminPassword: adminPassword, newAdminPasswordConf: adminPassword });
    await this.post('/auth', { username: 'admin', password: adminPassword });
    await this.post('/setup/sync/vorn', { vornUsername: this.cloudUser, vornPassword: this.cloudPassword, subdomain: '' });
    await this.post('/setup/sync/directory', {
      adHost: '127.0.0.1', adPort: String(this.ldapPort), adEncryption: 'none',
      bindUsername: this.bindDN, bindPassword: this.bindPassword,
    });
    await this.post('/setup/sync/basedn', { baseDN: this.baseDN });
    await this.selectGroups(groups);
  }

  // Presses Start Manual Sync on the status page and waits for that run's
  // end as the page shows it. The run is the one the start answered with:
  // the last run's status, still shown at first, cannot pass for its end.
  // Returns the status shown.
  async runSync(want = ['Complete', 'Failures']) {
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === '/sync/users');
    await this.page.click('#start-sync');
    const answer = await answered;
    assert.equal(answer.status(), 200, await answer.text());
    const { id } = await answer.json();
    assert.ok(id, 'the start names its run');
    await this.page.waitForFunction(({ id, want }) => {
      const status = document.getElementById('sync-status');
      return status.dataset.runId === id && want.includes(status.innerText) &&
        !document.getElementById('start-sync').disabled;
    }, { id, want }, { timeout: 120000 });
    return this.page.locator('#sync-status').innerText();
  }

  // Presses Preview on the status page: the preview's JSON answer, once the
  // button is enabled again.
  async pressPreview() {
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === '/sync/preview');
    await this.page.click('#preview-sync');
    const answer = await answered;
    assert.equal(answer.status(), 200);
    const body = await answer.json();
    await this.page.waitForFunction(() => !document.getElementById('preview-sync').disabled);
    return body;
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  }

  appLog() { return this.app ? this.app.log() : ''; }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    for (const p of [...(this.procs || [])].reverse()) {
      if (p.exitCode === null) {
        try { process.kill(-p.pid, 'SIGTERM'); } catch { /* gone */ }
        await new Promise((r) => { if (p.exitCode !== null) r(); else p.once('exit', r); });
      }
    }
    for (const d of [this.work, this.profile]) if (d) rmSync(d, { recursive: true, force: true });
    for (const mark of claimedPorts) rmSync(mark, { force: true });
    claimedPorts.clear();
  }
}

export function readText(file) { return readFileSync(file, 'utf8'); }
