// Held deletions and the deprovisioning mode as an administrator meets
// them: a run over the deletion limit lists its held deletions on the
// status page; "Keep them" hides the list until a different set is held;
// "Delete these now" deletes the listed objects; the Deprovisioning field
// of the App Configuration page checks and keeps its value. Each step
// builds on the last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Deprovision-Test-Passw0rd';
const page = () => h.page;
const badges = (selector) => page().locator(`${selector} .badge`).allInnerTexts();

const post = (route, form) => h.post(route, form);
const select = (names) => h.selectGroups(names);

async function runFromStatusPage(expected) {
  await page().goto(`${h.base}/status`);
  assert.equal(await h.runSync([expected]), expected);
}

async function heldRows() {
  return page().evaluate(() => [...document.querySelectorAll('#held-rows tr')]
    .map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText)));
}

before(async () => {
  await h.start();
  await h.setUpSync(adminPassword, ['Group 001', 'Group 002']);
});

after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

test('a run over the deletion limit lists its held deletions, and "Keep them" hides them', async () => {
  await runFromStatusPage('Complete');
  await post('/setup/app/operator', { deletionLimit: '0' });
  await select(['Group 001']);
  await runFromStatusPage('Failures');
  await page().reload();
  await page().locator('#held-deletions:not(.d-none)').waitFor();
  const rows = await heldRows();
  assert.ok(rows.length > 1, JSON.stringify(rows));
  assert.deepEqual(rows[0].slice(0, 2), ['Group', 'Group 002'], 'groups first');
  assert.equal(rows[0][2].length > 0, true, 'with the external id');
  assert.ok(rows.slice(1).every((r) => r[0] === 'User' && r[2].length > 0), JSON.stringify(rows));
  assert.match(await page().locator('#held-summary').innerText(), new RegExp(`held back ${rows.length} deletions`));
  await h.shot('deprovision-held-list');

  await page().click('#held-keep');
  await page().locator('#held-deletions.d-none').waitFor({ state: 'attached' });
  // The same set held again is not offered again.
  await runFromStatusPage('Failures');
  await page().reload();
  await page().waitForLoadState('networkidle');
  assert.equal(await page().locator('#held-deletions').isVisible(), false);
  await h.shot('deprovision-held-kept');
});

test('a different held set is offered again, and "Delete these now" deletes it', async () => {
  await select(['Group 003']);
  await runFromStatusPage('Failures');
  await page().reload();
  await page().locator('#held-deletions:not(.d-none)').waitFor();
  const rows = await heldRows();
  assert.deepEqual(rows.filter((r) => r[0] === 'Group').map((r) => r[1]).sort(), ['Group 001', 'Group 002']);
  await h.shot('deprovision-held-again');

  await page().click('#held-delete');
  await page().locator('#held-messages .badge').waitFor();
  assert.deepEqual(await badges('#held-messages'), ['Deleting the held objects']);
  await page().waitForFunction(() => document.getElementById('sync-status').innerText === 'Complete',
    null, { timeout: 120000 });
  await page().locator('#held-deletions.d-none').waitFor({ state: 'attached' });
  const held = await (await page().request.get(`${h.base}/sync/held`)).json();
  assert.equal(held.offered, false);
  const state = await (await fetch(`${h.cloudBase}/_standin/state?requests=0`)).json();
  assert.deepEqual(state.groups.map((g) => g.displayName).sort(), ['Group 003']);
  assert.match(h.appLog(), /Held deletions approved by admin/);
  await h.shot('deprovision-held-deleted');
});

test('the Deprovisioning field checks its value and keeps it', async () => {
  await page().goto(`${h.base}/setup/app`);
  assert.equal(await page().inputValue('#deprovision'), 'delete');
  await page().fill('#deprovision', 'suspend');
  await Promise.all([page().waitForNavigation(), page().click('#save-operator-settings')]);
  assert.deepEqual(await badges('#operator-messages'), [
    'Deprovisioning must be "delete" or "suspend:" with a grace period such as "suspend:30d" (days d, hours h or minutes m; from 1 minute to 3650 days)',
  ]);
  assert.equal(await page().inputValue('#deprovision'), 'delete');
  await h.shot('deprovision-field-refused');
  await page().fill('#deprovision', 'suspend:30d');
  await Promise.all([page().waitForNavigation(), page().click('#save-operator-settings')]);
  assert.deepEqual(await badges('#operator-messages'), ['Operator settings saved']);
  await page().reload();
  assert.equal(await page().inputValue('#deprovision'), 'suspend:30d');
  await h.shot('deprovision-field-saved');

  await h.stopApp();
  await h.startApp(['-deprovision', 'suspend:12h']);
  await post('/auth', { username: 'admin', password: adminPassword });
  await page().goto(`${h.base}/setup/app`);
  assert.equal(await page().locator('#deprovision').isDisabled(), true);
  assert.equal(await page().inputValue('#deprovision'), 'suspend:12h');
  assert.match(await page().locator('#deprovision-flag-note').innerText(),
    /Set at start-up by -deprovision suspend:12h: the flag wins over this page/);
  await h.shot('deprovision-field-flag');
  assert.deepEqual(h.pageErrors, []);
});

test('in suspend mode the preview lists the users to suspend, then the suspended ones with their dates', async () => {
  // Mode suspend:12h from the flag above; no deletion limit from here on.
  await post('/setup/app/operator', { deletionLimit: 'off' });
  await runFromStatusPage('Complete');
  await select(['Group 001']);
  await page().goto(`${h.base}/status`);
  await page().click('#preview-sync');
  const toSuspend = page().locator('#preview-list-users-suspend-toggle');
  await toSuspend.waitFor();
  const count = Number((await toSuspend.innerText()).match(/^Users to suspend \((\d+)\)$/)[1]);
  assert.ok(count > 0);
  await toSuspend.click();
  const first = page().locator('#preview-list-users-suspend li').first();
  await first.waitFor();
  assert.match(await first.innerText(), /, deleted after \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/);
  await h.shot('deprovision-preview-suspend');

  await runFromStatusPage('Complete');
  await page().click('#preview-sync');
  const suspended = page().locator('#preview-list-users-suspended-toggle');
  await suspended.waitFor();
  assert.equal(await suspended.innerText(), `Users suspended (${count})`);
  assert.equal(await page().locator('#preview-list-users-suspend-toggle').count(), 0);
  await suspended.click();
  await page().locator('#preview-list-users-suspended li').first().waitFor();
  await h.shot('deprovision-preview-suspended');
  const state = await (await fetch(`${h.cloudBase}/_standin/state?requests=0`)).json();
  assert.equal(state.users.filter((u) => u.active === false).length >= count, true, 'inactive in the cloud');
  assert.deepEqual(h.pageErrors, []);
});
