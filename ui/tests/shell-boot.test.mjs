// Page shell: boot splash timings on a fake clock, session events, error overlay and retry.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, USER } from './support/harness.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const NOT_SIGNED_IN = { ok: { signed_in: false, user: null } };

async function snapshot(page) {
  return page.evaluate(() => ({
    booting: document.body.classList.contains('is-booting'),
    error: document.body.classList.contains('is-boot-error'),
    login: document.getElementById('screen-login').classList.contains('is-visible'),
    main: document.getElementById('screen-main').classList.contains('is-visible'),
    hint: document.getElementById('boot-splash-hint').textContent,
    hintKey: document.getElementById('boot-splash-hint').dataset.i18n,
    status: document.getElementById('login-status').textContent,
    statusError: document.getElementById('login-status').classList.contains('is-error'),
    loginDisabled: document.getElementById('login-btn').disabled,
    toasts: document.querySelectorAll('.boot-splash__toast').length,
    toastsIn: document.querySelectorAll('.boot-splash__toast.is-in').length,
  }));
}

const click = (page, selector) => page.$eval(selector, (el) => el.click());

test('an early auth_status answer keeps the splash up for 350 ms from the module start', async () => {
  const s = await openShell(browser, { clock: true, answers: { auth_status: { pending: true } } });
  await waitForBoot(s);
  await s.page.clock.runFor(50);
  await s.settle('auth_status', NOT_SIGNED_IN);
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  let now = await snapshot(s.page);
  assert.equal(now.booting, true);
  assert.equal(now.hint, 'Prêt.');
  assert.equal(now.hintKey, 'boot.ready');
  await s.page.clock.runFor(299);
  assert.equal((await snapshot(s.page)).booting, true);
  await s.page.clock.runFor(1);
  now = await snapshot(s.page);
  assert.equal(now.booting, false);
  assert.equal(now.main, false);
  // The splash fades out over 0.45 s and lets clicks through from the start of the fade.
  const fade = await s.page.$eval('#boot-splash', (el) => [getComputedStyle(el).pointerEvents, getComputedStyle(el).transitionDuration]);
  assert.deepEqual(fade, ['none', '0.45s, 0s']);
  await s.close();
});

test('without any answer: the hint changes at 900 ms and the sign-in screen shows at 6000 ms', async () => {
  const s = await openShell(browser, { clock: true, answers: { auth_status: { pending: true } } });
  await waitForBoot(s);
  await s.page.clock.runFor(899);
  assert.equal((await snapshot(s.page)).hint, 'Connexion à Lunvar…');
  await s.page.clock.runFor(1);
  assert.equal((await snapshot(s.page)).hint, 'Vérification de ta session…');
  await s.page.clock.runFor(5099);
  let now = await snapshot(s.page);
  assert.equal(now.login, false);
  assert.equal(now.booting, true);
  await s.page.clock.runFor(1);
  now = await snapshot(s.page);
  assert.equal(now.login, true);
  const logs = await s.logs();
  assert.deepEqual(logs.find((l) => l.message.startsWith('boot splash')),
    { level: 'warn', message: 'boot splash timed out — forcing login screen', fields: {} });
  await s.page.clock.runFor(1);
  assert.equal((await snapshot(s.page)).booting, false);
  // The start order: every session event subscribed before the state is asked, and one boot record.
  const calls = await s.calls();
  const askAt = calls.findIndex((c) => c.name === 'auth_status');
  for (const event of ['auth:ready', 'auth:needs-login', 'auth:error', 'auth:server-down']) {
    const at = calls.findIndex((c) => c.kind === 'listen' && c.name === event);
    assert.ok(at >= 0 && at < askAt, `${event} subscribed before auth_status`);
  }
  assert.equal(logs.filter((l) => l.message === 'webview boot').length, 1);
  await s.close();
});

test('the error overlay at 6000 ms stays; server-down is logged', async () => {
  const s = await openShell(browser, { clock: true, answers: { auth_status: { pending: true } } });
  await waitForBoot(s);
  await s.page.clock.runFor(100);
  await s.emit('auth:server-down', { message: 'network error: refused', source: 'health-probe' });
  let now = await snapshot(s.page);
  assert.equal(now.error, true);
  assert.equal(now.booting, true);
  await s.page.clock.runFor(6000);
  now = await snapshot(s.page);
  assert.equal(now.error, true);
  assert.equal(now.login, false);
  const logs = await s.logs();
  assert.ok(!logs.some((l) => l.message.startsWith('boot splash')));
  assert.deepEqual(logs.find((l) => l.message === 'auth:server-down'),
    { level: 'warn', message: 'auth:server-down', fields: { error: 'network error: refused' } });
  assert.equal(await s.page.textContent('#boot-splash-error-title'), 'Lunvar est temporairement indisponible.');
  // A later needs-login removes the overlay and shows the sign-in screen.
  await s.emit('auth:needs-login', {});
  await s.page.clock.runFor(1);
  now = await snapshot(s.page);
  assert.deepEqual([now.error, now.booting, now.login], [false, false, true]);
  await s.close();
});

test('retry: a failed retry keeps the overlay, resets the button and shows exactly one toast', async () => {
  const s = await openShell(browser, { clock: true });
  await waitForBoot(s);
  await s.emit('auth:server-down', { message: 'down', source: 'silent-refresh' });
  await click(s.page, '#boot-splash-retry');
  const busy = await s.page.$eval('#boot-splash-retry', (b) => [b.classList.contains('is-retrying'), b.disabled, b.textContent.trim()]);
  assert.deepEqual(busy, [true, true, 'Reconnexion…']);
  assert.equal((await s.invoked('auth_retry_silent_refresh')).length, 1);
  // A second click while the first is in flight sends nothing.
  await click(s.page, '#boot-splash-retry');
  assert.equal((await s.invoked('auth_retry_silent_refresh')).length, 1);

  await s.emit('auth:server-down', { message: 'still down', retry: true });
  let now = await snapshot(s.page);
  assert.deepEqual([now.error, now.toasts, now.toastsIn], [true, 1, 1]);
  const idle = await s.page.$eval('#boot-splash-retry', (b) => [b.classList.contains('is-retrying'), b.disabled, b.textContent.trim()]);
  assert.deepEqual(idle, [false, false, 'Réessayer']);
  assert.equal(await s.page.textContent('.boot-splash__toast'), 'Le serveur est toujours indisponible.');

  await s.page.clock.runFor(1000);
  await click(s.page, '#boot-splash-retry');
  await s.emit('auth:server-down', { message: 'still down', retry: true });
  now = await snapshot(s.page);
  assert.deepEqual([now.toasts, now.toastsIn], [1, 1]);
  await s.page.clock.runFor(4000);
  assert.deepEqual(Object.values(await s.page.evaluate(() => ({ n: document.querySelectorAll('.boot-splash__toast:not(.is-in)').length }))), [1]);
  await s.page.clock.runFor(320);
  assert.equal((await snapshot(s.page)).toasts, 0);

  // The retry command itself failing: logged, toast, button usable again.
  await s.page.evaluate(() => window.__fake.setAnswer('auth_retry_silent_refresh', { err: 'bridge gone' }));
  await click(s.page, '#boot-splash-retry');
  await s.page.waitForFunction(() => document.querySelectorAll('.boot-splash__toast').length === 1);
  assert.equal(await s.page.$eval('#boot-splash-retry', (b) => b.disabled), false);
  assert.ok((await s.logs()).some((l) => l.message === 'retry IPC failed' && l.fields.error === 'bridge gone'));
  // A successful retry: auth:ready lifts the overlay onto the main screen.
  await s.emit('auth:ready', { user: USER });
  await s.page.clock.runFor(1);
  now = await snapshot(s.page);
  assert.deepEqual([now.error, now.booting, now.main], [false, false, true]);
  await s.close();
});

test('the watchdog raises the overlay over the main screen and lifts it again', async () => {
  const s = await openShell(browser, { clock: true, answers: { auth_status: { ok: { signed_in: true, user: USER } } } });
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'));
  await s.page.clock.runFor(400);
  assert.equal((await snapshot(s.page)).booting, false);
  await s.page.evaluate(() => document.dispatchEvent(new Event('launcher:connection-lost')));
  let now = await snapshot(s.page);
  assert.deepEqual([now.error, now.booting, now.main], [true, true, true]);
  await s.page.evaluate(() => document.dispatchEvent(new Event('launcher:connection-restored')));
  await s.page.clock.runFor(1);
  now = await snapshot(s.page);
  assert.deepEqual([now.error, now.booting, now.main], [false, false, true]);
  const messages = (await s.logs()).map((l) => `${l.level} ${l.message}`);
  assert.ok(messages.includes('warn connection-lost surfaced from watchdog'));
  assert.ok(messages.includes('info connection-restored — lifting overlay'));
  await s.close();
});

test('auth:ready fills the user menu and starts the play deck and the channel strip', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  const strip = () => s.page.evaluate(() => {
    const tabs = document.getElementById('channel-tabs');
    return {
      hidden: tabs.hidden,
      channel: tabs.dataset.channel,
      play: document.getElementById('play-btn').dataset.channel ?? null,
      active: [...tabs.querySelectorAll('.channel-tab')].map((b) => `${b.dataset.channel}:${b.classList.contains('is-active')}:${b.getAttribute('aria-selected')}`),
    };
  });
  const menu = () => s.page.evaluate(() => ({
    name: document.getElementById('profile-nickname').textContent,
    avatar: document.getElementById('user-menu-avatar').textContent,
    login: document.getElementById('user-menu-login').textContent,
    admin: !document.getElementById('user-menu-admin').hidden,
  }));
  const gameCalls = () => s.page.evaluate(() => window.__gameCalls);

  await s.emit('auth:ready', { user: { id: 42, login: 'selene', nickname: 'élodie', role: 6, betaAccess: true } });
  await s.page.waitForFunction(() => (window.__gameCalls || []).length >= 2);
  assert.deepEqual(await menu(), { name: 'élodie', avatar: 'É', login: 'selene', admin: false });
  assert.deepEqual(await gameCalls(), [['startGameModule'], ['enableBetaChannel', true]]);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'auth ready').fields, { account_id: 42, beta_access: true });
  assert.equal((await strip()).hidden, false);

  await s.page.click('.channel-tab[data-channel="beta"]');
  await s.page.waitForFunction(() => window.__gameCalls.length === 3);
  assert.deepEqual(await strip(), { hidden: false, channel: 'beta', play: 'beta', active: ['live:false:false', 'beta:true:true'] });
  assert.deepEqual((await gameCalls())[2], ['setActiveChannel', 'beta']);

  // A second beta sign-in keeps one click handler: one click, one call.
  await s.emit('auth:ready', { user: { id: 42, login: 'selene', nickname: 'élodie', role: 7, betaAccess: true } });
  await s.page.waitForFunction(() => window.__gameCalls.length === 5);
  assert.equal((await menu()).admin, true);
  await s.page.click('.channel-tab[data-channel="live"]');
  await s.page.waitForFunction(() => window.__gameCalls.length >= 6);
  assert.deepEqual((await gameCalls()).slice(5), [['setActiveChannel', 'live']]);

  // Without beta access the strip hides; a beta choice goes back to live.
  await s.page.click('.channel-tab[data-channel="beta"]');
  await s.page.waitForFunction(() => window.__gameCalls.length >= 7);
  // The next click's call follows at once: a second handler's call for the first one would
  // stand between them.
  assert.deepEqual((await gameCalls()).slice(5), [['setActiveChannel', 'live'], ['setActiveChannel', 'beta']]);
  await s.emit('auth:ready', { user: { id: 7, login: 'noel', role: 3 } });
  await s.page.waitForFunction(() => window.__gameCalls.length === 10);
  assert.deepEqual(await menu(), { name: 'noel', avatar: 'N', login: 'noel', admin: false });
  assert.equal((await strip()).channel, 'live');
  assert.equal(await s.page.$eval('#channel-tabs', (el) => el.hidden), true);
  assert.deepEqual((await gameCalls()).slice(7).sort(), [['enableBetaChannel', false], ['setActiveChannel', 'live'], ['startGameModule']]);

  await s.emit('auth:ready', { user: { id: 8, role: 9 } });
  await s.page.waitForFunction(() => document.getElementById('profile-nickname').textContent === '?');
  assert.deepEqual(await menu(), { name: '?', avatar: '?', login: '', admin: true });
  await s.emit('auth:ready', { user: { id: 9, nickname: '', login: 'x' } });
  await s.page.waitForFunction(() => document.getElementById('profile-nickname').textContent === '');
  assert.equal((await menu()).avatar, '?');
  await s.close();
});

test('a play deck module that fails to load is logged; the main screen still shows', async () => {
  const s = await openShell(browser, { gameStub: false, missing: ['/app/game.js'] });
  await waitForBoot(s);
  await s.emit('auth:ready', { user: USER });
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'));
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.message === 'game module boot failed'));
  assert.equal(await s.page.$eval('#channel-tabs', (el) => el.hidden), true);
  await s.close();
});

test('session events on the sign-in screen', async () => {
  const s = await openShell(browser);
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await s.emit('auth:needs-login', { reason: 'session-expired' });
  let now = await snapshot(s.page);
  assert.deepEqual([now.status, now.statusError], ['Ta session a expiré. Reconnecte-toi.', true]);
  await s.emit('auth:needs-login', {});
  now = await snapshot(s.page);
  assert.deepEqual([now.status, now.statusError], ['', false]);
  await s.emit('auth:error', { message: 'state mismatch' });
  now = await snapshot(s.page);
  assert.deepEqual([now.status, now.statusError, now.loginDisabled], ['Connexion échouée : state mismatch', true, false]);
  await s.emit('auth:error', {});
  assert.equal((await snapshot(s.page)).status, 'Connexion échouée : ?');
  // Back-end text is never taken as markup.
  await s.emit('auth:error', { message: '<img src=x onerror=alert(1)>' });
  assert.equal(await s.page.$eval('#login-status', (el) => el.children.length), 0);
  await s.close();
});

test('sign-in through the browser, its failures, and sign-out', async () => {
  const s = await openShell(browser, { answers: { auth_start_login: { pending: true } } });
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await s.page.click('#login-btn');
  let now = await snapshot(s.page);
  assert.deepEqual([now.loginDisabled, now.status], [true, 'Ouverture du navigateur…']);
  assert.equal(await s.page.$eval('#login-btn', (b) => b.classList.contains('is-waiting')), true);
  await s.settle('auth_start_login', { ok: { auth_url: 'https://lunvar.test/launcher-auth?state=s&port=1' } });
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.kind === 'opener'));
  now = await snapshot(s.page);
  assert.deepEqual([now.loginDisabled, now.status], [true, 'En attente de la connexion dans ton navigateur…']);
  assert.deepEqual((await s.calls()).filter((c) => c.kind === 'opener').map((c) => c.args), ['https://lunvar.test/launcher-auth?state=s&port=1']);

  await s.emit('auth:error', { message: 'timed out' });
  await s.page.click('#login-btn');
  await s.settle('auth_start_login', { err: 'failed to bind loopback port: Address in use' });
  await s.page.waitForFunction(() => !document.getElementById('login-btn').disabled);
  now = await snapshot(s.page);
  assert.deepEqual([now.status, now.statusError], ['Erreur : failed to bind loopback port: Address in use', true]);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'auth_start_login failed'),
    { level: 'error', message: 'auth_start_login failed', fields: { error: 'failed to bind loopback port: Address in use' } });

  // Sign-out that fails still lands on a reset sign-in screen.
  await s.page.evaluate(() => window.__fake.setAnswer('auth_logout', { err: 'keychain locked' }));
  await s.emit('auth:ready', { user: USER });
  await s.page.click('#user-menu-toggle');
  await s.page.click('#logout-btn');
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  now = await snapshot(s.page);
  assert.deepEqual([now.main, now.loginDisabled, now.status, now.statusError], [false, false, '', false]);
  assert.equal(await s.page.$eval('#logout-btn', (b) => b.disabled), false);
  assert.ok((await s.logs()).some((l) => l.message === 'auth_logout failed' && l.fields.error === 'keychain locked'));
  await s.close();
});

test('a failed auth_status query is logged and ends on the sign-in screen', async () => {
  const s = await openShell(browser, { answers: { auth_status: { err: 'command auth_status not allowed' } } });
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  assert.ok((await s.logs()).some((l) => l.message === 'auth_status query failed' && l.fields.error === 'command auth_status not allowed'));
  // signed_in without a user counts as not signed in.
  const t = await openShell(browser, { answers: { auth_status: { ok: { signed_in: true, user: null } } } });
  await t.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await s.close();
  await t.close();
});
