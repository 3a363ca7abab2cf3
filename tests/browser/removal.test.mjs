// Removing the service's data from Vorn, clearing the cache and the two
// downloads, in one browser session against one freshly started service: a
// download that cannot be made shows its message on the page, an unreadable
// directory is an error on the removal page, the cache page says what a
// clear forgets, and the removal asks for its counts typed and then keeps
// every sync from creating the removed objects again until the group
// selection is saved. Each step builds on the state the previous one left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, readText } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Removal-Test-Passw0rd';
const selection = ['Group 001', 'Group 002'];

before(async () => { await h.start(); });
after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

const page = () => h.page;
const pathOf = () => new URL(page().url()).pathname;

async function badgeTexts(selector) {
  return page().locator(`${selector} .badge`).allInnerTexts();
}

// Flash cookies lapse 2 s after they are set; drop them before each form so
// every answer shows only its own messages, whatever the machine's speed.
async function dropFlashCookies() {
  const context = page().context();
  const keep = (await context.cookies()).filter((c) => c.name === 'session' || c.name === 'selectDomId');
  await context.clearCookies();
  if (keep.length) await context.addCookies(keep);
}

async function submit(button) {
  await dropFlashCookies();
  await Promise.all([page().waitForNavigation(), page().click(button)]);
}

async function setupTab(id) {
  await page().goto(`${h.base}/setup/sync`);
  await page().click(`#${id}-tab`);
}

async function saveBaseDN(dn) {
  await setupTab('v-pills-filters');
  await page().fill('#baseDN', dn);
  await submit('#v-pills-filters #save-basedn');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Base DN Saved']);
}

async function saveFilters(labels) {
  await setupTab('v-pills-filters');
  await page().selectOption('#groupOptions', labels.map((label) => ({ label })));
  await submit('#v-pills-filters #save-filters');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Filters Saved']);
}

// Waits until no run is starting or running, by the run list.
async function runsSettled() {
  await page().waitForFunction(async () => {
    const list = await (await fetch('/sync/list')).json();
    return (list.syncMetaData || []).every((r) => r.status !== 'Running' && r.status !== 'Starting');
  }, null, { timeout: 120000, polling: 250 });
}

async function runIds() {
  return page().evaluate(async () => ((await (await fetch('/sync/list')).json()).syncMetaData || []).map((r) => r.id));
}

test('set up: password, sign-in, cloud, directory, two groups, one sync', async () => {
  await page().goto(`${h.base}/`);
  assert.equal(pathOf(), '/setup/admin/password');
  await page().fill('#newAdminPassword', adminPassword);
  await page().fill('#newAdminPasswordConf', adminPassword);
  await submit('#update-password');
  await page().fill('#username', 'admin');
  await page().fill('#password', adminPassword);
  await submit('button[type=submit]');
  assert.equal(pathOf(), '/status');

  await setupTab('v-pills-vorn');
  await page().fill('#vornUsername', h.cloudUser);
  await page().fill('#vornPassword', h.cloudPassword);
  await submit('#v-pills-vorn #save-vorn');
  assert.deepEqual(await badgeTexts('#vorn-messages'), ['Vorn Authentication Successful']);
  await setupTab('v-pills-ad');
  await page().fill('#adHost', '127.0.0.1');
  await page().fill('#adPort', String(h.ldapPort));
  await page().selectOption('#adEncryption', { label: 'No Encryption' });
  await page().fill('#bindUsername', h.bindDN);
  await page().fill('#bindPassword', h.bindPassword);
  await submit('#v-pills-ad #save-ad');
  assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Successful']);
  await saveBaseDN(h.baseDN);
  await setupTab('v-pills-filters');
  await page().click('#refresh-groups');
  await page().locator('#filter-messages .badge-success', { hasText: 'Groups refreshed' }).waitFor();
  await saveFilters(selection);

  await page().goto(`${h.base}/status`);
  await h.runSync();
});

test('clearing the cache first says that departed users are then never deleted', async () => {
  await page().goto(`${h.base}/clearcache`);
  const users = await page().locator('#cache-user-count').innerText();
  assert.notEqual(users, '0');
  await page().click('#clear-cache');
  const confirm = page().locator('#clear-cache-confirm');
  await confirm.waitFor({ state: 'visible' });
  assert.match(await confirm.innerText(), /left the directory[^]*will then never be deleted from Vorn/);
  await h.shot('clear-cache-confirm');
  await page().click('#clear-cache-cancel');
  await confirm.waitFor({ state: 'hidden' });
  await page().reload();
  assert.equal(await page().locator('#cache-user-count').innerText(), users, 'nothing cleared');
});

test('a run log that cannot be made shows its message on the logs page; one that can downloads', async () => {
  await page().goto(`${h.base}/logs`);
  const link = page().locator('#logs-rows tr a.log-link').first();
  await link.waitFor();
  // The link of a run whose record is gone (its 30 days over, say).
  await link.evaluate((a) => a.setAttribute('href', '/sync/prev/log/no-such-run'));
  await submit('#logs-rows tr:first-child a.log-link');
  assert.equal(pathOf(), '/logs');
  assert.deepEqual(await badgeTexts('#logs-messages'), ['Could not load data: Previous Sync Log']);
  await h.shot('logs-no-file');

  const id = await page().locator('#logs-rows tr').first().getAttribute('data-sync-id');
  const [download] = await Promise.all([page().waitForEvent('download'), link.click()]);
  assert.ok(readText(await download.path()).includes(`{id:${id}}`));
});

test('an unreadable directory is an error on the removal page and on its report link', async () => {
  // A base DN the directory does not hold: it is saved, and the group list
  // read after the save fails (answered 500), as every read under it does.
  await setupTab('v-pills-filters');
  await page().fill('#baseDN', 'ou=missing,dc=example,dc=com');
  await Promise.all([page().waitForNavigation(), page().click('#v-pills-filters #save-basedn')]);
  await page().goto(`${h.base}/removevorndata`);
  const result = page().locator('#remove-vorn-data-result');
  await result.locator('.badge-danger').waitFor({ timeout: 60000 });
  assert.match(await result.innerText(), /^Failed\s*Could not read the directory \(AD\/LDAP\): /);
  assert.equal(await page().locator('#remove-vorn-data').isDisabled(), true);
  assert.equal(await page().locator('#removal-confirmation').isDisabled(), true);
  assert.equal(await page().locator('#vorn-user-count').innerText(), '');
  assert.equal(await page().locator('#removal-loading').isVisible(), false);
  await h.shot('remove-vorn-data-outage');

  await submit('#report-download');
  assert.equal(pathOf(), '/removevorndata');
  assert.deepEqual(await badgeTexts('#remove-vorn-data-page .flash-messages'),
    ['Could not load data: Vorn Data Removal Report']);
  await saveBaseDN(h.baseDN);
});

test('the removal takes the counts typed, then pauses every sync until the selection is saved', async () => {
  // The schedule is on beforehand.
  await page().goto(`${h.base}/status`);
  if (!(await page().locator('#schedule-switch').isChecked())) {
    const answered = page().waitForResponse((r) => r.url().endsWith('/sync/schedule/toggle'));
    await page().locator('label[for=schedule-switch]').click();
    await answered;
  }

  await page().goto(`${h.base}/removevorndata`);
  const phrase = page().locator('#removal-phrase');
  await phrase.filter({ hasText: 'remove' }).waitFor({ timeout: 60000 });
  const groups = await page().locator('#vorn-group-count').innerText();
  const users = await page().locator('#vorn-user-count').innerText();
  assert.equal(groups, '2');
  assert.ok(Number(users) > 0, users);
  const words = `remove ${groups} groups and ${users} users`;
  assert.equal(await phrase.innerText(), words);
  const button = page().locator('#remove-vorn-data');
  assert.equal(await button.isDisabled(), true);
  await page().fill('#removal-confirmation', 'remove');
  assert.equal(await button.isDisabled(), true);
  await page().fill('#removal-confirmation', `remove ${groups} groups and ${Number(users) + 1} users`);
  assert.equal(await button.isDisabled(), true);
  await page().fill('#removal-confirmation', words.toUpperCase());
  assert.equal(await button.isDisabled(), false);
  await h.shot('remove-vorn-data-confirm');
  await Promise.all([page().waitForURL(`${h.base}/status`, { timeout: 30000 }), button.click()]);
  await runsSettled();

  // The status page says syncing is paused, the schedule is off, and a
  // manual start is refused with the reason.
  await page().goto(`${h.base}/status`);
  const notice = page().locator('#removal-hold-notice');
  assert.match(await notice.innerText(), /No sync runs until the group selection is saved again/);
  assert.equal(await page().locator('#schedule-switch').isChecked(), false);
  await page().click('#start-sync');
  await page().locator('#sync-status', { hasText: 'Failed' }).waitFor();
  assert.match(await page().locator('#sync-status-text').innerText(), /^Syncing is paused: Vorn groups and users were removed on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\./);
  await h.shot('status-removal-hold');

  await page().goto(`${h.base}/removevorndata`);
  assert.match(await page().locator('#removal-hold-notice').innerText(), /No sync runs until/);
  await page().locator('#vorn-user-count', { hasText: '0' }).waitFor({ timeout: 60000 });
  await h.shot('remove-vorn-data-held');

  // Saving the selection lifts the hold: the notice is gone and a sync runs.
  await saveFilters(selection);
  await page().goto(`${h.base}/status`);
  assert.equal(await page().locator('#removal-hold-notice').count(), 0);
  // The page shows the last run until the new run's record arrives: wait
  // for a run the list did not have to end, then for the page to show it.
  const known = await runIds();
  await page().click('#start-sync');
  await page().waitForFunction(async (ids) => {
    const list = await (await fetch('/sync/list')).json();
    return (list.syncMetaData || []).some((r) => !ids.includes(r.id) && ['Complete', 'Failures'].includes(r.status));
  }, known, { timeout: 120000, polling: 250 });
  await page().waitForFunction(() => ['Complete', 'Failures'].includes(document.getElementById('sync-status').innerText) &&
    document.getElementById('sync-bar').innerText === '100%', null, { timeout: 30000 });
  assert.deepEqual(h.pageErrors, []);
});
