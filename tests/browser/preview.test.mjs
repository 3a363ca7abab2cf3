// The preview of the next sync as an administrator reads it: the fields each
// creation sends with the warning lines of users that have no unique name
// or e-mail address, then, after a sync and a change in the directory, the
// fields of each update old -> new, every value shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Harness } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Preview-Test-Passw0rd';
const injected = '<img src="x" onerror="window.__owned=1">Ann';

const page = () => h.page;


// The directory's own administrator, for changes the test makes there.
function ldap(tool, args, input) {
  const conf = readFileSync(path.join(h.work, 'directory', 'slapd.conf'), 'utf8');
  const rootDN = conf.match(/^rootdn\s+"([^"]+)"/m)[1];
  const rootPW = conf.match(/^rootpw\s+(\S+)/m)[1];
  const quiet = tool === 'ldapsearch' ? ['-LLL', '-o', 'ldif-wrap=no'] : [];
  return execFileSync(tool, ['-x', ...quiet, '-H', `ldap://127.0.0.1:${h.ldapPort}`, '-D', rootDN,
    '-w', rootPW, ...args], { input, encoding: 'utf8' });
}

const pressPreview = () => h.pressPreview();

async function openList(id) {
  await page().click(`#${id}-toggle`);
  await page().locator(`#${id}`).waitFor({ state: 'visible' });
}

// The rows of one object in a list: field -> [old, new] (old '' for a creation).
async function rowsOf(listId, externalId) {
  const item = page().locator(`#${listId} li[data-external-id="${externalId}"]`);
  const out = {};
  for (const row of await item.locator('tr').all()) {
    const field = await row.getAttribute('data-field');
    const old = await row.locator('.preview-old').count() ? await row.locator('.preview-old').innerText() : '';
    out[field] = [old, await row.locator('.preview-new').innerText()];
  }
  return out;
}

async function assertNothingInjected() {
  const found = await page().evaluate(() => ({
    owned: window.__owned || 0, imgs: document.querySelectorAll('img[src="x"]').length,
  }));
  assert.deepEqual(found, { owned: 0, imgs: 0 });
}

before(async () => {
  await h.start();
  await h.setUpSync(adminPassword, ['Group 001']);
});

after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

test('creations list the fields sent; users without an address carry warnings', async () => {
  await page().goto(`${h.base}/status`);
  const body = await pressPreview();
  const creations = body.users.create;
  const warned = creations.filter((u) => u.warnings.length);
  assert.ok(warned.length > 0 && warned.length < creations.length, JSON.stringify(warned));
  assert.match(await page().locator('#preview-messages').innerText(), new RegExp(`Users with warnings .*: ${warned.length}`));
  await openList('preview-list-users-create');
  const quiet = creations.find((u) => !u.warnings.length);
  const rows = await rowsOf('preview-list-users-create', quiet.externalId);
  assert.deepEqual(Object.keys(rows).slice(0, 2), ['userName', 'name.givenName']);
  assert.deepEqual(rows.userName, ['', quiet.name]);
  const item = page().locator(`#preview-list-users-create li[data-external-id="${warned[0].externalId}"]`);
  assert.deepEqual((await item.locator('.preview-warning').allInnerTexts()).map((t) => t.trim()), warned[0].warnings);
  await item.scrollIntoViewIfNeeded();
  await h.shot('preview-creations');
});

test('after a sync and a directory change, each update shows its fields old -> new', async () => {
  assert.equal(await h.runSync(), 'Complete');

  // Two members of the group: one renamed to text that looks like markup,
  // one that loses its e-mail address (also its unique name).
  const group = ldap('ldapsearch', ['-b', h.baseDN, '(cn=Group 001)', 'member']);
  const members = [...group.matchAll(/^member: (.+)$/gm)].map((m) => m[1]);
  const withMail = [];
  for (const dn of members) {
    const entry = ldap('ldapsearch', ['-b', dn, '-s', 'base', '(objectClass=*)', 'mail', 'givenName']);
    if (/^mail: /m.test(entry)) withMail.push({ dn, given: entry.match(/^givenName: (.+)$/m)[1], mail: entry.match(/^mail: (.+)$/m)[1] });
    if (withMail.length === 2) break;
  }
  assert.equal(withMail.length, 2);
  const [renamed, unaddressed] = withMail;
  ldap('ldapmodify', [], `dn: ${renamed.dn}\nchangetype: modify\nreplace: givenName\ngivenName:: ${Buffer.from(injected).toString('base64')}\n\n` +
    `dn: ${unaddressed.dn}\nchangetype: modify\ndelete: mail\n`);

  await page().reload();
  const body = await pressPreview();
  assert.equal(body.counts.users.update, 2, JSON.stringify(body.users.update));
  const byName = Object.fromEntries(body.users.update.map((u) => [u.changes.length === 1 ? 'renamed' : 'unaddressed', u]));
  await openList('preview-list-users-update');
  assert.deepEqual(await rowsOf('preview-list-users-update', byName.renamed.externalId),
    { 'name.givenName': [renamed.given, injected] });
  assert.deepEqual(await rowsOf('preview-list-users-update', byName.unaddressed.externalId),
    { userName: [unaddressed.mail, '(empty)'], emails: [unaddressed.mail, '(empty)'] });
  const warnings = page().locator(`#preview-list-users-update li[data-external-id="${byName.unaddressed.externalId}"] .preview-warning`);
  assert.equal(await warnings.count(), 2);
  await assertNothingInjected();
  await page().locator('#preview-list-users-update').scrollIntoViewIfNeeded();
  await h.shot('preview-updates');
});
