// The operator settings and what a run tells, as an administrator meets
// them: the settings card of the App Configuration page (a refusal named
// beside the form, values saved and shown, a field locked by its start-up
// flag), and after a run with failures the object counts on the status page
// and in the logs table, the failed count leading to the run's details, and the
// webhook's delivery. Each step builds on the last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Harness } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Operator-Test-Passw0rd';
const page = () => h.page;
const badges = (selector) => page().locator(`${selector} .badge`).allInnerTexts();

// The webhook receiver: keeps every POST body.
const deliveries = [];
let waiters = [];
const receiver = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    deliveries.push({ url: req.url, type: req.headers['content-type'], body: JSON.parse(body) });
    res.writeHead(204).end();
    waiters.forEach((w) => w());
    waiters = [];
  });
});
async function delivery(n) {
  while (deliveries.length < n) await new Promise((r) => waiters.push(r));
  return deliveries[n - 1];
}

const post = (route, form) => h.post(route, form);

async function signIn() { await post('/auth', { username: 'admin', password: adminPassword }); }

before(async () => {
  await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
  await h.start();
  await h.setUpSync(adminPassword, ['Group 001']);
});

after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
  receiver.close();
});

async function saveOperator() {
  await Promise.all([page().waitForNavigation(), page().click('#save-operator-settings')]);
  assert.equal(new URL(page().url()).pathname, '/setup/app');
}

test('a refused operator setting is named beside its form and nothing is saved', async () => {
  await page().goto(`${h.base}/setup/app`);
  await page().fill('#cloudRetryLimit', '50');
  await page().fill('#alertWebhook', 'ftp://hooks.example/h');
  await saveOperator();
  assert.deepEqual(await badges('#operator-messages'), [
    'Alert webhook URL must start with http:// or https:// and name a host, without spaces',
    'Cloud retry limit must be a whole number from 0 to 10',
  ]);
  assert.deepEqual(await badges('#app-config-messages'), [], 'the other form shows none of them');
  assert.equal(await page().inputValue('#cloudRetryLimit'), '0', 'the stored value is shown again');
  await h.shot('operator-settings-refused');
});

test('operator settings are saved and shown again', async () => {
  const hook = `http://127.0.0.1:${receiver.address().port}/hook?token=s3cret`;
  await page().goto(`${h.base}/setup/app`);
  await page().fill('#deletionLimit', '50%');
  await page().fill('#cloudRetryLimit', '2');
  await page().selectOption('#logLevel', 'DEBUG');
  await page().fill('#alertWebhook', hook);
  await saveOperator();
  assert.deepEqual(await badges('#operator-messages'), ['Operator settings saved']);
  await page().reload();
  assert.equal(await page().inputValue('#deletionLimit'), '50%');
  assert.equal(await page().inputValue('#cloudRetryLimit'), '2');
  assert.equal(await page().inputValue('#logLevel'), 'DEBUG');
  assert.equal(await page().inputValue('#metrics'), 'false');
  // The token never comes back to the browser; the shown text saved
  // unchanged keeps it (the alert step below checks the delivery's token).
  const shown = `http://127.0.0.1:${receiver.address().port}/hook?***`;
  assert.equal(await page().inputValue('#alertWebhook'), shown);
  assert.ok(!(await page().content()).includes('s3cret'));
  await saveOperator();
  assert.deepEqual(await badges('#operator-messages'), ['Operator settings saved']);
  await page().reload();
  assert.equal(await page().inputValue('#alertWebhook'), shown);
  await h.shot('operator-settings-saved');
});

test('after a run with failures: counts on the status page and the logs table, and the alert', async () => {
  const res = await fetch(`${h.cloudBase}/_standin/faults`, {
    method: 'POST',
    body: JSON.stringify({ method: 'POST', path: '^/api/scim/Users/$', status: 500, body: '{"error":"boom"}', times: 3 }),
  });
  assert.equal(res.status, 200);
  await page().goto(`${h.base}/status`);
  assert.equal(await h.runSync(), 'Failures');
  const counts = await page().evaluate(() => Object.fromEntries(
    [...document.querySelectorAll('#run-counts .run-count')].map((e) => [e.dataset.count, e.lastChild.innerText])));
  assert.equal(counts.failed, '3');
  assert.ok(Number(counts.created) > 0, JSON.stringify(counts));
  assert.deepEqual(Object.keys(counts), ['created', 'updated', 'unchanged', 'deleted', 'suspended', 'held', 'failed']);
  const failedHref = await page().locator('#run-counts a.failed-link').getAttribute('href');
  assert.match(failedHref, /^\/logs\?run=[^&]+$/);
  await h.shot('operator-status-counts');

  const alert = await delivery(1);
  assert.equal(alert.url, '/hook?token=s3cret');
  assert.equal(alert.type, 'application/json');
  assert.equal(alert.body.event, 'run_ended');
  assert.equal(alert.body.status, 'Failures');
  assert.equal(alert.body.counts.failed, 3);
  assert.equal(`/logs?run=${alert.body.runId}`, failedHref);

  await page().goto(`${h.base}/logs`);
  const cell = page().locator('#logs-rows tr').first().locator('.counts-cell');
  await cell.waitFor();
  assert.equal(await cell.locator('a.failed-link').innerText(), '3');
  assert.equal(await cell.locator('a.failed-link').getAttribute('href'), failedHref);
  await h.shot('operator-logs-counts');
  // The run's log tells why.
  const logHref = await page().locator('#logs-rows tr').first().locator('a.log-link').getAttribute('href');
  const log = await page().request.get(`${h.base}${logHref}`);
  assert.equal(log.status(), 200);
  assert.match(await log.text(), /User not sync'd/);
  assert.doesNotMatch(await log.text(), /s3cret/);
});

test('a setting given as a flag at start-up is locked on the page', async () => {
  await h.stopApp();
  await h.startApp(['-cloud-retry-limit', '4']);
  await signIn();
  await page().goto(`${h.base}/setup/app`);
  assert.equal(await page().locator('#cloudRetryLimit').isDisabled(), true);
  assert.equal(await page().inputValue('#cloudRetryLimit'), '4');
  assert.match(await page().locator('#cloudRetryLimit-flag-note').innerText(),
    /Set at start-up by -cloud-retry-limit 4: the flag wins over this page/);
  assert.equal(await page().locator('#deletionLimit').isDisabled(), false);
  assert.equal(await page().inputValue('#deletionLimit'), '50%', 'kept across the restart');
  await h.shot('operator-settings-flag');
});
