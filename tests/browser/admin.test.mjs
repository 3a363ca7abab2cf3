// The flows an administrator goes through, in one browser session against one
// freshly started service: first-run password, sign-in, every setup form, group
// refresh and filters, the preview of a sync, a live manual sync, logs and the
// log download, the schedule switch, a theme change, cache clearing, cloud data
// removal, logout and an expired session. Each step builds on the state the
// previous one left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, readText } from './harness.mjs';

const h = new Harness();
const adminPassword = 'Browser-Test-Passw0rd';
const hostile = '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>"\'{{x}}javascript:alert(1)';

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

// Nothing a stored value carried has become markup or run as script.
async function assertNothingInjected() {
  const found = await page().evaluate(() => ({
    owned: window.__owned || 0,
    imgs: document.querySelectorAll('img[src="x"]').length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes('__owned')).length,
  }));
  assert.deepEqual(found, { owned: 0, imgs: 0, scripts: 0 });
}

async function login(password = adminPassword) {
  await page().goto(`${h.base}/login`);
  await page().fill('#username', 'admin');
  await page().fill('#password', password);
  await dropFlashCookies();
  await Promise.all([page().waitForNavigation(), page().click('button[type=submit]')]);
}

test('1. first run: the password page, then the sign-in page', async () => {
  await page().goto(`${h.base}/`);
  assert.equal(pathOf(), '/setup/admin/password');
  assert.deepEqual(await badgeTexts('#admin-password-messages'), ['Admin Password Setup Required']);
  assert.equal(await page().locator('#adminPassword').count(), 0, 'no current password field yet');
  await h.shot('admin-password-first-run');
  // The browser's own check stops an empty form and shows the feedback.
  await page().click('#update-password');
  assert.equal(pathOf(), '/setup/admin/password');
  assert.ok(await page().locator('form.was-validated').count());
  await page().fill('#newAdminPassword', adminPassword);
  await page().fill('#newAdminPasswordConf', adminPassword);
  await Promise.all([page().waitForNavigation(), page().click('#update-password')]);
  assert.equal(pathOf(), '/login');
});

test('2. sign in: a wrong password, then the right one', async () => {
  await login('not-the-password');
  assert.equal(pathOf(), '/login');
  assert.deepEqual(await badgeTexts('#login-messages'), ['Invalid password']);
  await h.shot('login');
  await login();
  assert.equal(pathOf(), '/status');
  assert.equal(await page().locator('#start-sync').innerText(), 'Start Manual Sync');
});

async function setupTab(id) {
  await page().goto(`${h.base}/setup/sync`);
  await page().click(`#${id}-tab`);
}

// Flash cookies lapse 2 s after they are set; a form sent sooner would show
// the previous answer's messages too. Drop them first, as their lapse would,
// so each answer shows its own messages whatever the machine's speed.
async function dropFlashCookies() {
  const context = page().context();
  const keep = (await context.cookies()).filter((c) => c.name === 'session' || c.name === 'selectDomId');
  await context.clearCookies();
  if (keep.length) await context.addCookies(keep);
}

async function submitIn(pane, button) {
  await dropFlashCookies();
  await Promise.all([page().waitForNavigation(), page().click(`#${pane} #${button}`)]);
  assert.equal(pathOf(), '/setup/sync');
}

async function activePane() {
  return page().locator('#v-pills-tabContent .tab-pane.active').getAttribute('id');
}

test('3. each setup form with bad and good input reopens its tab with its badges', async () => {
  // Cloud credentials: a missing user name, then the stand-in's account.
  await setupTab('v-pills-vorn');
  await page().fill('#vornUsername', '');
  await page().fill('#vornPassword', 'short');
  await submitIn('v-pills-vorn', 'save-vorn');
  assert.equal(await activePane(), 'v-pills-vorn');
  const vornBad = await badgeTexts('#vorn-messages');
  assert.ok(vornBad.includes('Vorn Username is required'), vornBad.join('|'));
  await page().fill('#vornUsername', h.cloudUser);
  await page().fill('#vornPassword', h.cloudPassword);
  await submitIn('v-pills-vorn', 'save-vorn');
  assert.deepEqual(await badgeTexts('#vorn-messages'), ['Vorn Authentication Successful']);
  await h.shot('setup-sync-vorn');

  // Directory: a wrong bind password, then the right one. The AD tab reopens.
  await setupTab('v-pills-ad');
  await page().fill('#adHost', '127.0.0.1');
  await page().fill('#adPort', String(h.ldapPort));
  await page().selectOption('#adEncryption', { label: 'No Encryption' });
  await page().fill('#bindUsername', h.bindDN);
  await page().fill('#bindPassword', 'wrong-password');
  await submitIn('v-pills-ad', 'save-ad');
  assert.equal(await activePane(), 'v-pills-ad');
  assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Failed: credentials refused']);
  await page().fill('#bindPassword', h.bindPassword);
  await submitIn('v-pills-ad', 'save-ad');
  assert.equal(await activePane(), 'v-pills-ad');
  assert.deepEqual(await badgeTexts('#ad-messages'), ['Directory Authentication Successful']);
  assert.equal(await page().inputValue('#adHost'), '127.0.0.1');
  await h.shot('setup-sync-directory');

  // Mappings: the stored choices come back preselected.
  await setupTab('v-pills-mappings');
  const chosen = await page().locator('#emailOptions option').first().getAttribute('value');
  await page().selectOption('#emailOptions', chosen);
  await submitIn('v-pills-mappings', 'save-mappings');
  assert.equal(await activePane(), 'v-pills-mappings');
  assert.deepEqual(await badgeTexts('#mappings-messages'), ['Directory mappings saved']);
  await h.shot('setup-sync-mappings');

  // Base DN: hostile text is stored and shown as text only; then the real one.
  // The directory refuses it as a DN, so the group refresh after the save
  // fails (the page says so), but the base DN stays saved.
  await setupTab('v-pills-filters');
  await page().fill('#baseDN', hostile);
  await Promise.all([page().waitForNavigation(), page().click('#v-pills-filters #save-basedn')]);
  await setupTab('v-pills-filters');
  assert.equal(await page().inputValue('#baseDN'), hostile);
  await assertNothingInjected();
  await page().goto(`${h.base}/removevorndata`);
  assert.equal(await page().locator('#removal-base-dn').innerText(), hostile);
  await assertNothingInjected();
  await setupTab('v-pills-filters');
  await page().fill('#baseDN', h.baseDN);
  await submitIn('v-pills-filters', 'save-basedn');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Base DN Saved']);

  // The header line names both ends once both hosts are set.
  assert.equal(await page().locator('#hosts-directory').innerText(), '127.0.0.1');
});

test('4. group refresh, then a filter selection', async () => {
  await setupTab('v-pills-filters');
  await page().click('#refresh-groups');
  await page().locator('#filter-messages .badge-success', { hasText: 'Groups refreshed' }).waitFor();
  const labels = await page().locator('#groupOptions option').allInnerTexts();
  assert.deepEqual(labels.slice(0, 4), ['Group 001', 'Group 002', 'Group 003', 'Group 004']);
  assert.equal(await page().locator('#refresh-groups').isDisabled(), false);
  await page().selectOption('#groupOptions', [{ label: 'Group 001' }, { label: 'Group 003' }]);
  await submitIn('v-pills-filters', 'save-filters');
  assert.equal(await activePane(), 'v-pills-filters');
  assert.deepEqual(await badgeTexts('#filter-messages'), ['Directory Filters Saved']);
  const selected = await page().locator('#groupOptions option:checked').allInnerTexts();
  assert.deepEqual(selected, ['Group 001', 'Group 003']);
  await h.shot('setup-sync-filters');
  // The tab cookie is used once: a later visit opens the default tab.
  await page().waitForFunction(() => !document.cookie.includes('selectDomId'), null, { timeout: 15000, polling: 250 });
  await page().goto(`${h.base}/setup/sync`);
  assert.equal(await activePane(), 'v-pills-vorn');
});

// The figures the page shows for one kind, by column.
async function previewCounts(kind) {
  const out = {};
  for (const key of ['create', 'update', 'delete', 'unchanged']) {
    out[key] = await page().locator(`#preview-${kind}-${key}`).innerText();
  }
  return out;
}

const pressPreview = () => h.pressPreview();

test('4b. Preview shows what the first sync would create, its lists collapsed', async () => {
  await page().goto(`${h.base}/status`);
  assert.equal(await page().locator('#sync-preview').isVisible(), false);
  const body = await pressPreview();
  assert.ok(body.counts.users.create > 0);
  assert.deepEqual(await previewCounts('groups'), { create: '2', update: '0', delete: '0', unchanged: '0' });
  assert.deepEqual(await previewCounts('users'),
    { create: String(body.counts.users.create), update: '0', delete: '0', unchanged: '0' });
  const list = page().locator('#preview-list-groups-create');
  assert.equal(await list.isVisible(), false, 'lists start collapsed');
  await page().click('#preview-list-groups-create-toggle');
  await list.waitFor({ state: 'visible' });
  const names = await list.locator('li .preview-name').allInnerTexts();
  assert.deepEqual(names.sort(), ['Group 001', 'Group 003']);
  assert.equal(await page().locator('#preview-list-users-create li').count(), body.counts.users.create);
  await assertNothingInjected();
  await h.shot('status-preview');
});

test('5. a manual sync moves its bars live up to 100 %', async () => {
  await page().goto(`${h.base}/status`);
  await h.shot('status-before-sync');
  // Record every width the overall bar takes.
  await page().evaluate(() => {
    window.__widths = [];
    const bar = document.getElementById('sync-bar');
    new MutationObserver(() => window.__widths.push(bar.style.width)).observe(bar, { attributes: true });
  });
  await page().click('#start-sync');
  assert.equal(await page().locator('#start-sync').isDisabled(), true);
  await page().locator('#sync-bar', { hasText: '100%' }).waitFor({ timeout: 120000 });
  await page().waitForFunction(() => !document.getElementById('start-sync').disabled, null, { timeout: 30000 });
  const widths = await page().evaluate(() => window.__widths);
  assert.ok(widths.some((w) => w !== '0%' && w !== '100%'), `no intermediate width in ${widths.join(',')}`);
  assert.equal(widths.at(-1), '100%');
  const status = await page().locator('#sync-status').innerText();
  assert.ok(['Success', 'Complete', 'Failures'].includes(status), status);
  assert.match(await page().locator('#task-addUpdateUsers-text').innerText(), /^\d+ of \d+ processed/);
  assert.match(await page().locator('#sync-duration').innerText(), /^\d\d:\d\d:\d\d/);
  assert.match(await page().locator('#sync-start').innerText(), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
  await h.shot('status-after-sync');
});

test('5b. without a native event source the polling fallback shows the run', async () => {
  const polled = await h.context.newPage();
  await polled.addInitScript(() => { delete window.EventSource; });
  try {
    await polled.goto(`${h.base}/status`);
    assert.equal(await polled.evaluate(() => typeof window.EventSource.prototype.open), 'function');
    await polled.evaluate(() => {
      window.__widths = [];
      const bar = document.getElementById('sync-bar');
      new MutationObserver(() => window.__widths.push(bar.style.width)).observe(bar, { attributes: true });
    });
    // The bar still shows the last run's 100% until the new run's record
    // arrives: wait for the new run (another start time) to reach 100%.
    const lastStart = await polled.locator('#sync-start').innerText();
    await polled.click('#start-sync');
    await polled.waitForFunction((prev) => document.getElementById('sync-start').innerText !== prev &&
      document.getElementById('sync-bar').innerText.includes('100%'), lastStart, { timeout: 120000 });
    assert.equal((await polled.evaluate(() => window.__widths)).at(-1), '100%');
  } finally {
    await polled.close();
  }
});

test('5c. after the sync, Preview has nothing left to do', async () => {
  await page().goto(`${h.base}/status`);
  const body = await pressPreview();
  const unchanged = String(body.counts.users.unchanged);
  assert.ok(body.counts.users.unchanged > 0);
  assert.deepEqual(await previewCounts('groups'), { create: '0', update: '0', delete: '0', unchanged: '2' });
  assert.deepEqual(await previewCounts('users'), { create: '0', update: '0', delete: '0', unchanged });
  assert.equal(await page().locator('#preview-lists a').count(), 0);
});

test('6. the logs page lists the run and its log link downloads its lines', async () => {
  await page().goto(`${h.base}/logs`);
  await page().locator('#logs-rows tr').first().waitFor();
  const rows = page().locator('#logs-rows tr');
  assert.ok(await rows.count() >= 1);
  const id = await rows.first().getAttribute('data-sync-id');
  assert.ok(id);
  const href = await rows.first().locator('a.log-link').getAttribute('href');
  assert.equal(href, `/sync/prev/log/${id}`);
  await h.shot('logs');
  const [download] = await Promise.all([page().waitForEvent('download'), rows.first().locator('a.log-link').click()]);
  const text = readText(await download.path());
  assert.ok(text.includes(`{id:${id}}`), text.slice(0, 300));
});

test('7. the schedule switch', async () => {
  await page().goto(`${h.base}/status`);
  const sw = page().locator('#schedule-switch');
  const was = await sw.isChecked();
  const answered = page().waitForResponse((r) => r.url().endsWith('/sync/schedule/toggle'));
  await page().locator('label[for=schedule-switch]').click();
  await answered;
  await page().waitForFunction((w) => document.getElementById('schedule-switch').checked !== w, was);
  if (!was) assert.match(await page().locator('#next-sync-date').innerText(), /^\d{4}-\d\d-\d\dT/);
  assert.match(await page().locator('#next-sync-interval').innerText(), /^\d+\.\d\d:\d\d$/);
  await page().reload();
  assert.equal(await page().locator('#schedule-switch').isChecked(), !was);
});

test('8. a theme change without reload', async () => {
  await page().goto(`${h.base}/status`);
  await page().evaluate(() => { window.__sameDocument = true; });
  await page().click('#nav-menu');
  const answered = page().waitForResponse((r) => r.url().endsWith('/theme'));
  await page().click('.theme-item[data-theme=jetblack]');
  await answered;
  await page().waitForFunction(() => document.getElementById('theme-css').getAttribute('data-theme') === 'jetblack');
  assert.equal(await page().evaluate(() => window.__sameDocument), true);
  assert.equal(await page().locator('#theme-css').getAttribute('href'), '/static/css/bootstrap-jetblack.min.css');
  assert.equal(await page().locator('.theme-item.theme-current').getAttribute('data-theme'), 'jetblack');
  await page().goto(`${h.base}/logs`);
  assert.equal(await page().locator('#theme-css').getAttribute('href'), '/static/css/bootstrap-jetblack.min.css');
  await h.shot('theme-jetblack');
});

test('9. clear cache, then the counts read 0', async () => {
  await page().goto(`${h.base}/clearcache`);
  assert.notEqual(await page().locator('#cache-user-count').innerText(), '0');
  await h.shot('clear-cache');
  await page().click('#clear-cache');
  await page().click('#clear-cache-confirmed');
  await page().locator('#clear-cache-result .badge-success').waitFor();
  assert.equal(await page().locator('#cache-group-count').innerText(), '0');
  assert.equal(await page().locator('#cache-user-count').innerText(), '0');
  await page().reload();
  assert.equal(await page().locator('#cache-user-count').innerText(), '0');
});

test('10. the removal page: snapshot counts, report download, the removal itself', async () => {
  await page().goto(`${h.base}/removevorndata`);
  assert.equal(await page().locator('#remove-vorn-data').isDisabled(), true);
  await page().waitForFunction(() => !document.getElementById('removal-confirmation').disabled, null, { timeout: 60000 });
  assert.equal(await page().locator('#removal-loading').isVisible(), false);
  const counts = {};
  for (const id of ['ad-group-count', 'vorn-group-count', 'ad-user-count', 'vorn-user-count']) {
    counts[id] = Number(await page().locator(`#${id}`).innerText());
  }
  assert.ok(counts['ad-group-count'] >= 4, JSON.stringify(counts));
  assert.ok(counts['vorn-user-count'] > 0, JSON.stringify(counts));
  assert.equal(await page().locator('#removal-ad-host').innerText(), `127.0.0.1:${h.ldapPort}`);
  await h.shot('remove-vorn-data');
  const [report] = await Promise.all([page().waitForEvent('download'), page().click('#report-download')]);
  assert.match(report.suggestedFilename(), /\.csv$/);
  const csv = readText(await report.path());
  assert.ok(csv.includes('\r\n'), 'CSV records end in CRLF');
  await page().fill('#removal-confirmation', await page().locator('#removal-phrase').innerText());
  await Promise.all([page().waitForURL(`${h.base}/status`, { timeout: 30000 }), page().click('#remove-vorn-data')]);
  assert.equal(pathOf(), '/status');
});

test('11. logout', async () => {
  await page().click('#nav-menu');
  await Promise.all([page().waitForNavigation(), page().click('#nav-logout')]);
  assert.equal(pathOf(), '/login');
  await dropFlashCookies();
  await page().goto(`${h.base}/logs`);
  assert.equal(pathOf(), '/login');
  assert.deepEqual(await badgeTexts('#login-messages'), ['User session expired']);
});

test('12. an expired session turns a button press into the sign-in page', async () => {
  await login();
  // The page's own first call must be answered first, or it would be the one
  // to find the session gone.
  const nextRead = page().waitForResponse((r) => r.url().endsWith('/sync/next'));
  await page().goto(`${h.base}/status`);
  await nextRead;
  // The session ends elsewhere (same cookie, another client) while the page is open.
  await page().request.get(`${h.base}/logout`, { maxRedirects: 0 });
  // The page's progress stream may notice the ended session first and go
  // to sign in on its own; either way the page ends there.
  await Promise.all([
    page().waitForURL((u) => u.pathname === '/login'),
    page().click('#start-sync', { timeout: 5000 }).catch(() => {}),
  ]);
  assert.equal(pathOf(), '/login');
});

test('time, duration, colour and task text rules of the shared script', async () => {
  const got = await page().evaluate(() => {
    const vl = window.vl;
    const local = new Date(2024, 0, 2, 3, 4, 5, 678);
    return {
      notStarted: vl.formatTime('0001-01-01T00:00:00Z'),
      wholeSecond: vl.formatTime(new Date(2024, 0, 2, 3, 4, 5).toISOString().replace('.000Z', 'Z')),
      local: vl.formatTime(local.toISOString()),
      half: vl.formatDuration(0.5),
      zero: vl.formatDuration(0),
      long: vl.formatDuration(25 * 3600 + 61.9),
      colours: ['Success', 'Complete', 'Failed', 'Failures', 'Running', 'Starting', 'Not Started', 'Odd']
        .map(vl.statusColour),
      task: vl.taskText({ processedItems: 3, items: 10, statusMessage: ['a', 'b'] }),
      signIn: [vl.isSignInPage('<form action="/auth">'), vl.isSignInPage('{"action":"/auth"}'), vl.isSignInPage({})],
    };
  });
  assert.deepEqual(got, {
    notStarted: '',
    wholeSecond: '2024-01-02T03:04:05',
    local: '2024-01-02T03:04:05',
    half: '00:00:00.50',
    zero: '00:00:00',
    long: '1d 01:01:01',
    colours: ['success', 'success', 'danger', 'warning', 'primary', 'primary', 'secondary', 'info'],
    task: '3 of 10 processed\na\nb',
    signIn: [true, false, false],
  });
});

test('every page renders; screenshots of the rest', async () => {
  await login();
  for (const [route, name] of [['/setup/app', 'app-config'], ['/setup/admin/password', 'admin-password'],
    ['/test', 'test-info']]) {
    const res = await page().goto(`${h.base}${route}`);
    assert.equal(res.status(), 200, route);
    await h.shot(name);
  }
  assert.deepEqual(h.pageErrors, []);
});
