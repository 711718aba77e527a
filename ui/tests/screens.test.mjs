// The sign-in screen, the main screen and the error overlay in the three languages at the
// window's minimum, default and a large size: screenshots into tests/screenshots/ (looked at
// by a person), and checks that nothing overlaps, leaves the window or is cut off, and that
// every text is the language's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, settingsWith, LONG_NAMED_USER } from './support/harness.mjs';
import { join } from 'node:path';
import { SHOTS, checkScreen, LAYOUTS, withInside } from './support/layout.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// The open user menu stands over the main screen: it too must stay in the window.
const SCREENS = { ...LAYOUTS, main: withInside(LAYOUTS.main, '#user-menu') };

async function check(s, lang, state, root, name) {
  const shown = await checkScreen(s.page, { lang, layout: SCREENS[state], root, name });
  assert.ok(shown.length >= 3, `${name}: texts shown`);
}

for (const [width, height] of [[900, 600], [1100, 700]]) {
  for (const lang of ['fr', 'en', 'es']) {
    test(`${lang} at ${width} x ${height}: sign-in, main screen with the open user menu, error overlay`, async () => {
      const s = await openShell(browser, { viewport: { width, height }, answers: { settings_get: { ok: settingsWith(lang) } } });
      await waitForBoot(s);
      await s.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await s.page.waitForFunction(() => !document.body.classList.contains('is-booting'));
      await s.emit('auth:error', { message: 'state mismatch' });
      await check(s, lang, 'login', '#screen-login', `login-${lang}-${width}x${height}`);

      await s.emit('auth:ready', { user: LONG_NAMED_USER });
      await s.page.waitForFunction(() => !document.getElementById('channel-tabs').hidden);
      await s.page.click('#user-menu-toggle');
      await check(s, lang, 'main', '#screen-main', `main-${lang}-${width}x${height}`);
      await s.page.keyboard.press('Escape');

      await s.emit('auth:server-down', { message: 'down', source: 'silent-refresh' });
      await s.page.click('#boot-splash-retry');
      await s.emit('auth:server-down', { message: 'down', retry: true });
      await check(s, lang, 'error', '#boot-splash', `error-${lang}-${width}x${height}`);
      await s.close();
    });
  }
}

test('fr at 2000 x 1400, and the boot splash', async () => {
  const s = await openShell(browser, { viewport: { width: 2000, height: 1400 }, answers: { auth_status: { pending: true } } });
  await waitForBoot(s);
  await s.page.screenshot({ path: join(SHOTS, 'splash-fr-2000x1400.png'), animations: 'disabled' });
  await s.settle('auth_status', { ok: { signed_in: false, user: null } });
  await s.page.waitForFunction(() => !document.body.classList.contains('is-booting'));
  await check(s, 'fr', 'login', '#screen-login', 'login-fr-2000x1400');
  await s.emit('auth:ready', { user: LONG_NAMED_USER });
  await s.page.waitForFunction(() => !document.getElementById('channel-tabs').hidden);
  await s.page.click('.channel-tab[data-channel="beta"]');
  await check(s, 'fr', 'main', '#screen-main', 'main-fr-2000x1400');
  await s.close();
});
