// The status and logs pages around runs, as an administrator meets them: the
// shared time and duration display, a tab opened during a run and a reload
// after it, a run that failed before doing anything, a 300-character host on
// a desktop and a phone-sized window, and the notice shown while the service
// is gone. Set-up goes through the HTTP forms; each step builds on the last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Harness, artifacts } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Status-Test-Passw0rd';
const longHost = 'h'.repeat(300);
const desktop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };

const page = () => h.page;

const post = (route, form) => h.post(route, form);

async function setDirectory(host) {
  await post('/setup/sync/directory', {
    adHost: host, adPort: String(h.ldapPort), adEncryption: 'none',
    bindUsername: h.bindDN, bindPassword: h.bindPassword,
  });
}

// Makes the stand-in cloud answer matching requests badly (see its options).
async function cloudFault(fault) {
  const res = await fetch(`${h.cloudBase}/_standin/faults`, { method: 'POST', body: JSON.stringify(fault) });
  assert.equal(res.status, 200);
}

before(async () => {
  await h.start();
  await post('/setup/admin/password', { newAdminPassword: adminPassword, newAdminPasswordConf: adminPassword });
  await post('/auth', { username: 'admin', password: adminPassword });
  await post('/setup/sync/vorn', { vornUsername: h.cloudUser, vornPassword: h.cloudPassword, subdomain: '' });
  await setDirectory('127.0.0.1');
  await post('/setup/sync/basedn', { baseDN: h.baseDN });
  // The refreshed list, and the fingerprint a form of it must carry.
  const refreshed = await page().request.get(`${h.base}/setup/refresh/adgroups`);
  const groups = await refreshed.json();
  const pos = groups.findIndex((g) => g.name === 'Group 001');
  assert.ok(pos >= 0, JSON.stringify(groups));
  await post('/setup/sync/filters', {
    groupOptions: String(pos), groupOptionsFingerprint: refreshed.headers()['x-options-fingerprint'],
  });
});

after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

const text = (p, selector) => p.locator(selector).innerText();

// The overall bar as shown: width, label, colour classes.
async function bar(p) {
  return p.evaluate(() => {
    const b = document.getElementById('sync-bar');
    return { width: b.style.width, text: b.innerText.trim(), danger: b.classList.contains('bg-danger') };
  });
}

// The document fits its window: nothing pushes it wider than the viewport.
async function assertFits(p, what) {
  const { scroll, width } = await p.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, width: window.innerWidth,
  }));
  assert.ok(scroll <= width, `${what}: ${scroll} px wide in a ${width} px window`);
}

test('times and durations as both pages show them', async () => {
  await page().goto(`${h.base}/status`);
  const got = await page().evaluate(() => {
    const two = (n) => String(n).padStart(2, '0');
    // The expected local display of an instant given in UTC parts.
    const local = (...utc) => {
      const d = new Date(Date.UTC(...utc));
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T` +
        `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    };
    const times = [
      ['0001-01-01T00:00:00Z', ''],
      ['', ''],
      ['not a time', ''],
      ['2024-01-02T03:04:05Z', local(2024, 0, 2, 3, 4, 5)],
      ['2024-01-02T03:04:05.000Z', local(2024, 0, 2, 3, 4, 5)],
      ['2024-01-02T03:04:05.5Z', local(2024, 0, 2, 3, 4, 5)],
      ['2024-06-30T23:59:59.123456789+02:00', local(2024, 5, 30, 21, 59, 59)],
      ['2024-01-01T00:30:00-05:30', local(2024, 0, 1, 6, 0, 0)],
    ];
    const durations = [
      [0, '00:00:00'], [0.5, '00:00:00.50'], [0.999, '00:00:00.99'], [61.9, '00:01:01'],
      [86399.9, '23:59:59'], [86400, '1d 00:00:00'], [93784, '1d 02:03:04'],
      [25 * 3600 + 61.9, '1d 01:01:01'], [10 * 86400 + 3600, '10d 01:00:00'],
      [undefined, '00:00:00'], [-3, '00:00:00'],
    ];
    return {
      times: times.map(([t, want]) => [t, window.vl.formatTime(t), want]),
      durations: durations.map(([s, want]) => [s, window.vl.formatDuration(s), want]),
    };
  });
  for (const [input, shown, want] of [...got.times, ...got.durations]) assert.equal(shown, want, `for ${input}`);
});

test('a tab opened during a run shows it running', async () => {
  // The first user's creation hangs for a while, holding the run part-way.
  await cloudFault({ method: 'POST', path: '^/api/scim/Users/$', status: 500, hangMs: 20000, times: 1 });
  await page().goto(`${h.base}/status`);
  await page().click('#start-sync');
  await page().waitForFunction(() => {
    const n = Number(document.getElementById('sync-bar').getAttribute('aria-valuenow'));
    return n > 0 && n < 100;
  }, null, { timeout: 60000 });
  const late = await h.context.newPage();
  try {
    await late.goto(`${h.base}/status`);
    await late.waitForFunction(() => Number(document.getElementById('sync-bar').getAttribute('aria-valuenow')) > 0);
    assert.equal(await text(late, '#sync-status'), 'Running');
    assert.match(await text(late, '#sync-start'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
    assert.equal(await late.locator('#start-sync').isDisabled(), true);
    await late.screenshot({ path: path.join(artifacts, 'status-opened-mid-run.png'), fullPage: true });
  } finally {
    await late.close();
  }
  // The run's end: its final status, which only the last record carries.
  await page().waitForFunction(() => ['Complete', 'Failures'].includes(document.getElementById('sync-status').innerText),
    null, { timeout: 120000 });
});

test('a reload after the run shows it, as the logs page does', async () => {
  await page().reload();
  await page().waitForFunction(() => document.getElementById('sync-status').innerText !== 'Not Started', null,
    { timeout: 15000 });
  const status = await text(page(), '#sync-status');
  assert.ok(['Complete', 'Failures'].includes(status), status);
  assert.deepEqual(await bar(page()), { width: '100%', text: '100%', danger: false });
  assert.match(await text(page(), '#task-addUpdateUsers-text'), /^(\d+) of \1 processed/);
  const shown = { start: await text(page(), '#sync-start'), duration: await text(page(), '#sync-duration') };
  assert.match(shown.start, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
  assert.match(shown.duration, /^00:00:[1-9]\d$/, 'the run waited on the hanging request');
  assert.equal(await page().locator('#start-sync').isDisabled(), false);
  await h.shot('status-after-reload');

  await page().goto(`${h.base}/logs`);
  const row = page().locator('#logs-rows tr').first();
  await row.waitFor();
  const cells = await row.locator('td').allInnerTexts();
  assert.deepEqual({ start: cells[0], duration: cells[1] }, shown);
});

test('a short run watched live shows the duration the logs show', async () => {
  await page().goto(`${h.base}/status`);
  await h.runSync();
  const live = { start: await text(page(), '#sync-start'), duration: await text(page(), '#sync-duration') };
  await page().goto(`${h.base}/logs`);
  const row = page().locator('#logs-rows tr').first();
  await row.waitFor();
  const cells = await row.locator('td').allInnerTexts();
  assert.deepEqual({ start: cells[0], duration: cells[1] }, live);
});

test('a run that failed before doing anything; a 300-character host on every page', async () => {
  await setDirectory(longHost);
  await page().goto(`${h.base}/status`);
  assert.equal(await text(page(), '#ad-host'), `${longHost}:${h.ldapPort}`);
  await page().click('#start-sync');
  await page().locator('#sync-status', { hasText: 'Failed' }).waitFor({ timeout: 60000 });
  await page().waitForFunction(() => !document.getElementById('start-sync').disabled);
  const shown = await bar(page());
  assert.equal(shown.width, '0%');
  assert.equal(shown.danger, true);
  assert.match(shown.text, /Failed/);
  assert.equal(await text(page(), '#task-addUpdateUsers'), 'Not Started');

  for (const [route, name] of [['/status', 'status'], ['/logs', 'logs'], ['/setup/sync', 'setup-sync'],
    ['/removevorndata', 'remove-vorn-data'], ['/setup/app', 'app-config'], ['/test', 'test-info']]) {
    for (const [size, label] of [[desktop, 'desktop'], [phone, 'phone']]) {
      await page().setViewportSize(size);
      await page().goto(`${h.base}${route}`);
      if (route === '/logs') await page().locator('#logs-rows tr').first().waitFor();
      if (route === '/status') await page().locator('#sync-status', { hasText: 'Failed' }).waitFor();
      await assertFits(page(), `${route} at ${label} size`);
      if (route === '/status' || route === '/logs') await h.shot(`${name}-long-host-${label}`);
    }
  }
  await page().setViewportSize(desktop);
});

test('the notice while the service is stopped, gone when it is back', async () => {
  await page().goto(`${h.base}/status`);
  await page().locator('#sync-status', { hasText: 'Failed' }).waitFor();
  const notice = page().locator('#connection-lost');
  assert.equal(await notice.isVisible(), false);
  await h.stopApp();
  await notice.waitFor({ state: 'visible', timeout: 30000 });
  await h.shot('status-connection-lost');
  await h.startApp();
  await notice.waitFor({ state: 'hidden', timeout: 60000 });
  // A new process: the page shows the last stored run again.
  assert.equal(await text(page(), '#sync-status'), 'Failed');
});

test('the notice when the service stops answering, gone when it answers again', async () => {
  const p = await h.context.newPage();
  await p.clock.install();
  try {
    await p.goto(`${h.base}/status`);
    await p.locator('#sync-status', { hasText: 'Failed' }).waitFor();
    const notice = p.locator('#connection-lost');
    process.kill(h.app.pid, 'SIGSTOP');
    try {
      // Far past any keep-alive the service would have sent.
      await p.clock.fastForward('02:00');
      await notice.waitFor({ state: 'visible', timeout: 30000 });
    } finally {
      process.kill(h.app.pid, 'SIGCONT');
    }
    await p.clock.fastForward('00:10');
    await notice.waitFor({ state: 'hidden', timeout: 60000 });
  } finally {
    await p.close();
  }
  assert.deepEqual(h.pageErrors, []);
});
