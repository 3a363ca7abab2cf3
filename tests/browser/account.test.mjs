// The admin account as an administrator meets it: messages that show once,
// the sign-in that redirects (back to the page asked for, never elsewhere),
// the password page with the configured name, a password change that ends
// every other session, the App Configuration page's warning and its
// messages with typed text, and every theme readable and served offline.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request as playwrightRequest } from 'playwright-core';
import { Harness } from './harness.mjs';

const h = new Harness();
let adminName = 'admin';
let adminPassword = 'Account-Passw0rd';
// Every address a page asked for outside the service itself.
const remote = [];

before(async () => {
  await h.start();
  h.page.on('request', (r) => {
    const u = new URL(r.url());
    if ((u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '127.0.0.1') remote.push(r.url());
  });
});
after(async () => {
  if (process.exitCode && h.app) console.error(h.appLog().slice(-4000));
  await h.stop();
});

const page = () => h.page;
const pathOf = () => new URL(page().url()).pathname;
const badges = (selector) => page().locator(`${selector} .badge`).allInnerTexts();

async function signIn(password = adminPassword, name = adminName) {
  await page().fill('#username', name);
  await page().fill('#password', password);
  await Promise.all([page().waitForNavigation(), page().click('button[type=submit]')]);
}

// Sends the form of the current page with the button `button`.
async function submit(button) {
  await Promise.all([page().waitForNavigation(), page().click(button)]);
}

test('1. the first password leads to the sign-in page, which says so once', async () => {
  await page().goto(`${h.base}/`);
  assert.equal(pathOf(), '/setup/admin/password');
  await page().fill('#newAdminPassword', adminPassword);
  await page().fill('#newAdminPasswordConf', adminPassword);
  await submit('#update-password');
  assert.equal(pathOf(), '/login');
  assert.deepEqual(await badges('#login-messages'), ['Password updated']);
  await page().reload();
  assert.deepEqual(await badges('#login-messages'), [], 'shown once, gone on reload');
});

test('2. a failed sign-in shows its message once; the good one redirects to Status', async () => {
  await signIn('not-the-password');
  assert.equal(pathOf(), '/login');
  assert.deepEqual(await badges('#login-messages'), ['Invalid password']);
  await page().reload();
  assert.deepEqual(await badges('#login-messages'), []);
  await signIn('not-the-password-either');
  await signIn();
  assert.equal(pathOf(), '/status');
  assert.equal(await page().locator('.badge', { hasText: 'Invalid password' }).count(), 0);
  // A reload asks for the page again; it never posts the password again.
  const [again] = await Promise.all([page().waitForRequest((r) => r.isNavigationRequest()), page().reload()]);
  assert.equal(again.method(), 'GET');
  assert.equal(new URL(again.url()).pathname, '/status');
});

test('3. the sign-in returns to the page asked for, and only to a page of this service', async () => {
  await page().goto(`${h.base}/logout`);
  await page().goto(`${h.base}/setup/sync?from=deep-link`);
  assert.equal(pathOf(), '/login');
  assert.deepEqual(await badges('#login-messages'), ['User session expired']);
  await signIn();
  assert.equal(pathOf(), '/setup/sync');
  assert.equal(new URL(page().url()).search, '?from=deep-link');

  for (const next of ['//example.com/x', 'https://example.com/', '/\\example.com']) {
    await page().goto(`${h.base}/logout`);
    await page().goto(`${h.base}/login?next=${encodeURIComponent(next)}`);
    await signIn();
    assert.equal(page().url(), `${h.base}/status`, next);
  }
  assert.deepEqual(remote, []);
});

test('4. App Configuration warns about the start-up flags; its messages show typed text', async () => {
  await page().goto(`${h.base}/setup/app`);
  const warning = page().locator('#move-warning');
  assert.ok(await warning.isVisible());
  const text = await warning.innerText();
  for (const flag of ['-conf-path', '-data-path', '-log-path']) assert.ok(text.includes(flag), `${flag} in: ${text}`);
  await h.shot('account-app-config');

  // A relative folder is refused; the message names it as typed.
  const typed = 'Zoë-"quoted";\\x';
  await page().fill('#logDirPath', typed);
  await submit('#save-app-config');
  assert.equal(pathOf(), '/setup/app');
  assert.deepEqual(await badges('#app-config-messages'), [`Invalid file path: ${typed} for LogDir`]);
  await h.shot('account-app-config-message');

  // A new admin name: the password page shows it, and it signs in from now on.
  adminName = 'ops.admin@example.com';
  await page().fill('#localAdminName', adminName);
  await submit('#save-app-config');
  assert.deepEqual(await badges('#app-config-messages'), ['App Config Saved'], 'no earlier message left');
});

test('5. the password page names the configured admin', async () => {
  await page().goto(`${h.base}/setup/admin/password`);
  assert.equal(await page().inputValue('#admin-name'), adminName);
  await h.shot('account-admin-password');
});

test('6. a password change ends every other session and keeps this one', async () => {
  const other = await playwrightRequest.newContext({ baseURL: h.base });
  try {
    const login = await other.post('/auth', { form: { username: adminName, password: adminPassword }, maxRedirects: 0 });
    assert.equal(login.status(), 303);
    assert.equal((await other.get('/status', { maxRedirects: 0 })).status(), 200);

    await page().goto(`${h.base}/setup/admin/password`);
    const newPassword = 'Account-Passw0rd-2';
    await page().fill('#adminPassword', adminPassword);
    await page().fill('#newAdminPassword', newPassword);
    await page().fill('#newAdminPasswordConf', newPassword);
    await submit('#update-password');
    adminPassword = newPassword;
    assert.equal(pathOf(), '/setup/admin/password');
    assert.deepEqual(await badges('#admin-password-messages'), ['Password updated']);

    const gone = await other.get('/status', { maxRedirects: 0 });
    assert.equal(gone.status(), 303);
    assert.equal(gone.headers().location, '/login');
    await page().goto(`${h.base}/logs`);
    assert.equal(pathOf(), '/logs', 'this browser stays signed in');
  } finally {
    await other.dispose();
  }
});

// WCAG contrast of two "rgb(...)" / "rgba(...)" colours.
function contrast(fg, bg) {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

test('7. every theme keeps the Preview button readable and fetches nothing elsewhere', async () => {
  const themes = ['default', 'pulse', 'yeti', 'material', 'simple', 'dark', 'jetblack', 'solarized'];
  const ratios = {};
  for (const theme of themes) {
    assert.equal((await page().request.post(`${h.base}/theme`, { form: { theme } })).status(), 200);
    await page().goto(`${h.base}/status`);
    await page().waitForLoadState('networkidle');
    const colours = await page().evaluate(() => {
      const button = document.getElementById('preview-sync');
      let bg = 'rgb(255, 255, 255)';
      for (let n = button; n; n = n.parentElement) {
        const c = getComputedStyle(n).backgroundColor;
        const alpha = c.startsWith('rgba') ? Number(c.match(/[\d.]+/g)[3]) : 1;
        if (alpha > 0) { bg = c; break; }
      }
      return { fg: getComputedStyle(button).color, bg };
    });
    ratios[theme] = Math.round(contrast(colours.fg, colours.bg) * 100) / 100;
    if (theme === 'dark' || theme === 'jetblack') await h.shot(`account-status-${theme}`);
  }
  for (const theme of themes) assert.ok(ratios[theme] >= 4.5, `${theme}: ${JSON.stringify(ratios)}`);
  assert.deepEqual(remote, []);

  // The sign-in page in the dark theme, for the screenshots.
  await page().request.post(`${h.base}/theme`, { form: { theme: 'dark' } });
  await page().goto(`${h.base}/logout`);
  assert.equal(pathOf(), '/login');
  await h.shot('account-login-dark');
  assert.deepEqual(remote, []);
  assert.deepEqual(h.pageErrors, []);
});
