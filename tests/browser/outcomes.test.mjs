// The details of a run, as an administrator meets them: after a run with
// failures, the logs table opens the run's objects (failures first, values
// shown as text), the search narrows them by name or external id, the CSV
// download holds the same rows, and the status page's failed count leads to
// the same view. Each step builds on the last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, readText } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Outcomes-Test-Passw0rd';
const page = () => h.page;
// The cloud's answer to the failed creations: markup that must stay text.
const hostileBody = '<img src=x onerror="window.__injected=1">boom';


before(async () => {
  await h.start();
  await h.setUpSync(adminPassword, ['Group 001']);
  const res = await fetch(`${h.cloudBase}/_standin/faults`, {
    method: 'POST',
    body: JSON.stringify({ method: 'POST', path: '^/api/scim/Users/$', status: 500, body: hostileBody, times: 2 }),
  });
  assert.equal(res.status, 200);
});

after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

let runId = '';
let created = 0;

const rowsOf = () => page().evaluate(() => [...document.querySelectorAll('#details-rows tr')].map((tr) => ({
  action: tr.dataset.action,
  kind: tr.cells[0].innerText,
  name: tr.querySelector('.outcome-name').innerText,
  id: tr.querySelector('.outcome-id').innerText,
  status: tr.querySelector('.outcome-status').innerText,
  error: tr.querySelector('.outcome-error').innerText,
  shown: !tr.classList.contains('d-none'),
})));

async function detailsLoaded() {
  await page().locator('#run-details').waitFor({ state: 'visible' });
  await page().waitForFunction(() => document.querySelectorAll('#details-rows tr').length > 0);
}

test('a run with failures opens its details from the logs table, failures first', async () => {
  await page().goto(`${h.base}/status`);
  assert.equal(await h.runSync(), 'Failures');

  await page().goto(`${h.base}/logs`);
  const row = page().locator('#logs-rows tr').first();
  await row.waitFor();
  runId = await row.getAttribute('data-sync-id');
  assert.ok(runId);
  assert.equal(await row.locator('a.details-link').getAttribute('href'), `/logs?run=${runId}`);
  assert.equal(await row.locator('a.failed-link').getAttribute('href'), `/logs?run=${runId}`);
  await row.locator('a.details-link').click();
  await detailsLoaded();
  assert.equal(new URL(page().url()).search, `?run=${runId}`);

  const rows = await rowsOf();
  assert.deepEqual(rows.slice(0, 2).map((r) => r.action), ['failed', 'failed']);
  assert.ok(rows.slice(2).every((r) => r.action === 'created'), JSON.stringify(rows.slice(2)));
  created = rows.length - 2;
  assert.ok(created > 2, `${created} created`);
  for (const r of rows.slice(0, 2)) {
    assert.equal(r.status, '500');
    assert.equal(r.error, `Vorn request could not be completed: 500, 500 Internal Server Error: ${hostileBody}`);
  }
  // The markup in the cloud's answer stays text.
  assert.equal(await page().locator('#details-rows img').count(), 0);
  assert.equal(await page().evaluate(() => window.__injected), undefined);
  assert.match(await page().locator('#details-summary').innerText(), new RegExp(`^${rows.length} listed · 2 failed · 0 unchanged`));
  assert.deepEqual(h.pageErrors, []);
  await h.shot('outcomes-details');
});

test('the search narrows the objects by name or external id', async () => {
  const rows = await rowsOf();
  const failed = rows[0];
  const someCreated = rows[rows.length - 1];
  await page().fill('#details-search', failed.name.toUpperCase());
  let shown = (await rowsOf()).filter((r) => r.shown);
  assert.deepEqual(shown.map((r) => r.id), [failed.id]);
  await h.shot('outcomes-search');

  await page().fill('#details-search', someCreated.id.slice(-10));
  shown = (await rowsOf()).filter((r) => r.shown);
  assert.deepEqual(shown.map((r) => r.id), [someCreated.id]);

  await page().fill('#details-search', 'no such object anywhere');
  assert.equal((await rowsOf()).filter((r) => r.shown).length, 0);
  assert.equal(await page().locator('#details-note').innerText(), 'No object matches the search.');
  await page().fill('#details-search', '');
  assert.equal((await rowsOf()).filter((r) => r.shown).length, rows.length);
});

test('the CSV download holds the same rows', async () => {
  const rows = await rowsOf();
  assert.equal(await page().locator('#details-csv').getAttribute('href'), `/sync/outcomes/${runId}/csv`);
  const [download] = await Promise.all([page().waitForEvent('download'), page().click('#details-csv')]);
  assert.equal(download.suggestedFilename(), `sync-outcomes-${runId}.csv`);
  const text = readText(await download.path());
  const lines = text.split('\r\n');
  assert.equal(lines[0], 'Kind,External ID,Name,Action,Status,Error,Delete After');
  assert.equal(lines.length, rows.length + 2, 'header, one line per object, and the final line end');
  assert.equal(lines[lines.length - 1], '');
  const quotedBody = hostileBody.replace(/"/g, '""');
  assert.equal(lines[1], `user,${rows[0].id},${rows[0].name},failed,500,` +
    `"Vorn request could not be completed: 500, 500 Internal Server Error: ${quotedBody}",`);
  assert.equal(lines[3], `${rows[2].kind},${rows[2].id},${rows[2].name},created,,,`);
  assert.equal(lines[3], 'group,' + rows[2].id + ',Group 001,created,,,', 'the group sorts before the users');
});

test("the status page's failed count leads to the same details", async () => {
  await page().goto(`${h.base}/status`);
  const link = page().locator('#run-counts a.failed-link');
  await link.waitFor();
  assert.equal(await link.innerText(), '2');
  assert.equal(await link.getAttribute('href'), `/logs?run=${runId}`);
  await Promise.all([page().waitForNavigation(), link.click()]);
  await detailsLoaded();
  assert.equal(await page().locator('#run-details').getAttribute('data-sync-id'), runId);
  assert.equal((await rowsOf()).length, created + 2);
  await h.shot('outcomes-from-status');

  await page().click('#details-close');
  assert.equal(await page().locator('#run-details').isVisible(), false);
  assert.equal(new URL(page().url()).search, '');
});
