// The sync setup page as an administrator meets it: the encryption choice
// really used on the wire, blank "Update only" passwords, a tab left open
// while another saves, and saving no group at all. One service, one browser
// profile; each step builds on the state the previous one left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { Harness } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Setup-Test-Passw0rd';
const relays = [];

// A loopback relay in front of a directory port that keeps every byte the
// client sent, so a step can see what went over the wire.
async function startRelay(targetPort) {
  const relay = { chunks: [], sockets: new Set() };
  relay.server = createServer((client) => {
    const upstream = connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) relay.sockets.add(s);
    client.on('data', (d) => { relay.chunks.push(Buffer.from(d)); upstream.write(d); });
    upstream.on('data', (d) => client.write(d));
    const end = () => { client.destroy(); upstream.destroy(); };
    for (const s of [client, upstream]) { s.on('error', end); s.on('close', end); }
  });
  await new Promise((resolve) => relay.server.listen(0, '127.0.0.1', resolve));
  relay.port = relay.server.address().port;
  relay.sent = () => Buffer.concat(relay.chunks);
  relay.forget = () => { relay.chunks = []; };
  relays.push(relay);
  return relay;
}

before(async () => { await h.start(); });
after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  for (const r of relays) {
    for (const s of r.sockets) s.destroy();
    await new Promise((resolve) => r.server.close(resolve));
  }
  await h.stop();
});

const page = () => h.page;
const pathOf = (p = page()) => new URL(p.url()).pathname;

async function badgeTexts(selector, p = page()) {
  return p.locator(`${selector} .badge`).allInnerTexts();
}

// Flash cookies lapse 2 s after they are set; drop them before each form is
// sent so each answer shows its own messages whatever the machine's speed.
async function dropFlashCookies() {
  const context = h.context;
  const keep = (await context.cookies()).filter((c) => c.name === 'session' || c.name === 'selectDomId');
  await context.clearCookies();
  if (keep.length) await context.addCookies(keep);
}

async function setupTab(id, p = page()) {
  await p.goto(`${h.base}/setup/sync`);
  await p.click(`#${id}-tab`);
}

// Sends a form and, once the page is back, makes sure its tab is open: the
// tab cookie lasts five seconds, which a loaded machine may outlast. (Not by
// a click on the tab list, which empties the message areas.)
async function submitIn(pane, button, p = page()) {
  await dropFlashCookies();
  await Promise.all([p.waitForNavigation(), p.click(`#${pane} #${button}`)]);
  assert.equal(pathOf(p), '/setup/sync');
  await p.evaluate((id) => { window.jQuery(`#${id}-tab`).tab('show'); }, pane);
  await p.locator(`#${pane}.active.show`).waitFor();
}

async function selectedLabels(selector, p = page()) {
  return p.locator(`${selector} option:checked`).allInnerTexts();
}

test('sign in on the first run', async () => {
  await page().goto(`${h.base}/`);
  assert.equal(pathOf(), '/setup/admin/password');
  await page().fill('#newAdminPassword', adminPassword);
  await page().fill('#newAdminPasswordConf', adminPassword);
  await Promise.all([page().waitForNavigation(), page().click('#update-password')]);
  await page().fill('#username', 'admin');
  await page().fill('#password', adminPassword);
  await dropFlashCookies();
  await Promise.all([page().waitForNavigation(), page().click('button[type=submit]')]);
  assert.equal(pathOf(), '/status');
});

test('cloud credentials: a blank password field keeps the stored password', async () => {
  await setupTab('v-pills-vorn');
  await page().fill('#vornUsername', h.cloudUser);
  await page().fill('#vornPassword', h.cloudPassword);
  await submitIn('v-pills-vorn', 'save-vorn');
  assert.deepEqual(await badgeTexts('#vorn-messages'), ['Vorn Authentication Successful']);
  // Only the user name is sent again, the password field left as shown.
  await setupTab('v-pills-vorn');
  assert.equal(await page().inputValue('#vornPassword'), '');
  assert.equal(await page().getAttribute('#vornPassword', 'placeholder'), 'Update only');
  await submitIn('v-pills-vorn', 'save-vorn');
  assert.deepEqual(await badgeTexts('#vorn-messages'), ['Vorn Authentication Successful']);
  await h.shot('setup-vorn');
});

test('each encryption choice is stored, shown selected and used on the wire', async () => {
  const plain = await startRelay(h.ldapPort);
  const ldaps = await startRelay(h.ldapsPort);
  const password = Buffer.from(h.bindPassword);
  const startTlsOid = Buffer.from('1.3.6.1.4.1.1466.20037');
  const cases = [
    { label: 'No Encryption', method: 'none', relay: plain,
      wire: (sent) => sent.includes(password) && !sent.includes(startTlsOid) },
    { label: 'TLS (StartTLS)', method: 'tls', relay: plain,
      wire: (sent) => sent.includes(startTlsOid) && !sent.includes(password) },
    { label: 'SSL (ldaps://)', method: 'ssl', relay: ldaps,
      wire: (sent) => sent[0] === 0x16 && !sent.includes(password) },  // a TLS handshake record first
  ];
  let first = true;
  for (const c of cases) {
    await setupTab('v-pills-ad');
    // The page's own option value for the label is what gets sent.
    assert.equal(await page().locator('#adEncryption option', { hasText: c.label }).getAttribute('value'), c.method);
    await page().fill('#adHost', '127.0.0.1');
    await page().fill('#adPort', String(c.relay.port));
    await page().selectOption('#adEncryption', { label: c.label });
    await page().fill('#bindUsername', h.bindDN);
    if (first) await page().fill('#bindPassword', h.bindPassword);  // later: blank keeps it
    first = false;
    c.relay.forget();
    await submitIn('v-pills-ad', 'save-ad');
    assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Successful'], c.label);
    assert.deepEqual(await selectedLabels('#adEncryption'), [c.label]);
    assert.ok(c.wire(c.relay.sent()), `${c.label}: ${c.relay.sent().length} bytes sent`);
    if (c.method === 'tls') await h.shot('setup-directory-starttls');
  }
  // A cause is named when the test fails: nothing listens on the port.
  await setupTab('v-pills-ad');
  const closed = plain.port;
  await new Promise((resolve) => plain.server.close(resolve));
  await page().fill('#adPort', String(closed));
  await page().selectOption('#adEncryption', { label: 'No Encryption' });
  await submitIn('v-pills-ad', 'save-ad');
  assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Failed: connection refused']);
  await h.shot('setup-directory-refused');
  // Back to the directory itself, with StartTLS.
  await page().fill('#adPort', String(h.ldapPort));
  await page().selectOption('#adEncryption', { label: 'TLS (StartTLS)' });
  await submitIn('v-pills-ad', 'save-ad');
  assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Successful']);
});

test('base DN and a first group selection', async () => {
  await setupTab('v-pills-filters');
  await page().fill('#baseDN', h.baseDN);
  await submitIn('v-pills-filters', 'save-basedn');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Base DN Saved']);
  await page().selectOption('#groupOptions', [{ label: 'Group 001' }, { label: 'Group 002' }]);
  await submitIn('v-pills-filters', 'save-filters');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Filters Saved']);
  // Refreshed in the page, the list saves as well (its fingerprint came with it).
  const refreshed = page().waitForResponse((r) => new URL(r.url()).pathname === '/setup/refresh/adgroups');
  await page().click('#refresh-groups');
  assert.equal((await refreshed).status(), 200);
  await page().waitForFunction(() => !document.getElementById('refresh-groups').disabled);
  await page().selectOption('#groupOptions', [{ label: 'Group 001' }, { label: 'Group 002' }]);
  await submitIn('v-pills-filters', 'save-filters');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Filters Saved']);
  assert.deepEqual(await selectedLabels('#groupOptions'), ['Group 001', 'Group 002']);
});

test('a tab left open while another saves is told to reload, and saves nothing', async () => {
  const stale = page();
  await setupTab('v-pills-filters', stale);
  const other = await h.context.newPage();
  try {
    // The other tab: Group 003 alone, and telephoneNumber for phone numbers.
    await setupTab('v-pills-filters', other);
    await other.selectOption('#groupOptions', [{ label: 'Group 003' }]);
    await submitIn('v-pills-filters', 'save-filters', other);
    assert.deepEqual(await badgeTexts('#filter-messages', other), ['Directory Filters Saved']);
    await setupTab('v-pills-mappings', other);
    await other.selectOption('#phoneNumberOptions', { label: 'telephoneNumber' });
    await submitIn('v-pills-mappings', 'save-mappings', other);
    assert.deepEqual(await badgeTexts('#mappings-messages', other), ['Directory mappings saved']);
  } finally {
    await other.close();
  }
  // The stale tab, still showing the earlier lists.
  await stale.selectOption('#groupOptions', [{ label: 'Group 002' }, { label: 'Group 004' }]);
  await submitIn('v-pills-filters', 'save-filters');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Not saved: the list changed; reload the page']);
  await h.shot('setup-filters-stale');
  assert.deepEqual(await selectedLabels('#groupOptions'), ['Group 003']);

  await setupTab('v-pills-mappings');
  const mappingsStale = await h.context.newPage();
  try {
    await setupTab('v-pills-mappings', mappingsStale);
    await mappingsStale.selectOption('#phoneNumberOptions', { label: 'mobile' });
    await submitIn('v-pills-mappings', 'save-mappings', mappingsStale);
  } finally {
    await mappingsStale.close();
  }
  // This tab was rendered before that save: it shows "mobile" now, stale.
  assert.deepEqual(await selectedLabels('#phoneNumberOptions'), ['telephoneNumber']);
  await submitIn('v-pills-mappings', 'save-mappings');
  assert.deepEqual(await badgeTexts('#mappings-messages'), ['Not saved: the list changed; reload the page']);
  assert.deepEqual(await selectedLabels('#phoneNumberOptions'), ['mobile']);
  await h.shot('setup-mappings');
});

test('saving no group asks first, stating what the next sync deletes', async () => {
  // Something synced: a run with Group 003.
  await page().goto(`${h.base}/status`);
  await h.runSync();
  await page().goto(`${h.base}/clearcache`);
  const groups = await page().locator('#cache-group-count').innerText();
  const users = await page().locator('#cache-user-count').innerText();
  assert.equal(groups, '1');
  assert.ok(Number(users) > 0, users);

  await setupTab('v-pills-filters');
  await page().selectOption('#groupOptions', []);
  await page().evaluate(() => { window.__samePage = true; });
  await page().click('#save-filters');
  const confirm = page().locator('#empty-selection-confirm');
  await confirm.waitFor({ state: 'visible' });
  assert.equal(await page().locator('#empty-selection-text').innerText(),
    `No group is selected. The next sync will delete the 1 group and ${users} users synced to Vorn, and sync nothing.`);
  assert.equal(await page().evaluate(() => window.__samePage), true, 'nothing sent yet');
  await h.shot('setup-filters-confirm-empty');
  // Cancel: nothing saved.
  await page().click('#cancel-empty-selection');
  assert.equal(await confirm.isVisible(), false);
  await setupTab('v-pills-filters');
  assert.deepEqual(await selectedLabels('#groupOptions'), ['Group 003']);
  // Confirmed: saved with no group.
  await page().selectOption('#groupOptions', []);
  await page().click('#save-filters');
  await confirm.waitFor({ state: 'visible' });
  await dropFlashCookies();
  await Promise.all([page().waitForNavigation(), page().click('#confirm-empty-selection')]);
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Filters Saved']);
  assert.deepEqual(await selectedLabels('#groupOptions'), []);
  await h.shot('setup-filters');
  assert.deepEqual(h.pageErrors, []);
});
