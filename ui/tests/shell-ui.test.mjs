// Page shell: scale, links, user menu, title bar, render pause, language, policy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, inlineScripts, settingsWith, USER, UI_DIR } from './support/harness.mjs';
import { animationsDone } from './support/layout.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const zoom = (page) => page.evaluate(() => document.documentElement.style.zoom);

test('the page scales by the smaller ratio to 1100 x 700, clamped to 0.85 .. 1.6', async () => {
  // The head script scales before the first paint ...
  for (const [width, height, want] of [[900, 600, '0.85'], [2000, 1400, '1.6']]) {
    const s = await openShell(browser, { viewport: { width, height } });
    assert.equal(await zoom(s.page), want, `${width} x ${height}`);
    await s.close();
  }
  // ... and a resize recomputes it on the next frame.
  const s = await openShell(browser);
  assert.equal(await zoom(s.page), '1');
  for (const [width, height, want] of [[1320, 700, '1'], [1760, 1120, '1.6'], [1375, 875, '1.25'], [900, 600, '0.85'], [800, 500, '0.85'], [1100, 700, '1']]) {
    await s.page.setViewportSize({ width, height });
    await s.page.waitForFunction((z) => document.documentElement.style.zoom === z, want);
  }
  await s.close();
});

test('index.html has exactly one inline script; the policy lets the page run and refuses outside requests', async () => {
  assert.equal(inlineScripts().length, 1);
  const html = readFileSync(join(UI_DIR, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
  const s = await openShell(browser);
  await waitForBoot(s);
  assert.match(s.headers['content-security-policy'], /^default-src 'self'; img-src .*; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; connect-src/);
  assert.equal(await zoom(s.page), '1', 'the inline script ran under the policy');
  assert.deepEqual(await s.page.evaluate(() => window.__fake.violations()), []);
  // A page's direct request to an outside address is refused by connect-src.
  const fetched = await s.page.evaluate(() => fetch('https://example.com/api').then(() => 'fetched', () => 'refused'));
  assert.equal(fetched, 'refused');
  assert.ok((await s.page.evaluate(() => window.__fake.violations())).some((v) => v.directive.startsWith('connect-src')));
  assert.deepEqual(s.consoleErrors, []);
  await s.close();
});

test('links: data-open-path below the website base, data-open only for http(s) addresses', async () => {
  const s = await openShell(browser, { answers: { web_base_url: { pending: true } } });
  await waitForBoot(s);
  const opened = async () => (await s.calls()).filter((c) => c.kind === 'opener').map((c) => c.args);
  // Before web_base_url answers, the development address is the base.
  await s.page.click('a[data-open-path="/register"]');
  await s.settle('web_base_url', { ok: 'https://lunvar.test///' });
  await s.page.waitForFunction(() => true);
  await s.page.click('a[data-open-path="/forgot-password"]');
  await s.emit('auth:ready', { user: USER });
  await s.page.click('#user-menu-toggle');
  await s.page.click('a[data-open-path="/shop"]');
  await s.page.evaluate(() => {
    const add = (attrs) => {
      const el = document.createElement('span');
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
      el.textContent = 'x';
      document.getElementById('chrome-version').append(el);
      el.click();
    };
    add({ 'data-open': 'https://news.example/a?b=1', 'data-open-path': '/ignored' });
    add({ 'data-open': 'javascript:alert(1)' });
    add({ 'data-open': 'file:///etc/passwd' });
    add({ 'data-open': '//evil.example/x' });
    add({ 'data-open-path': 'shop' });
    add({ 'data-open-path': '/profile' });
  });
  await s.page.waitForFunction(() => window.__fake.calls().filter((c) => c.kind === 'opener').length === 5);
  assert.deepEqual(await opened(), [
    'http://localhost:3000/register',
    'https://lunvar.test/forgot-password',
    'https://lunvar.test/shop',
    'https://news.example/a?b=1',
    'https://lunvar.test/profile',
  ]);
  const refused = (await s.logs()).filter((l) => l.message === 'open_url failed').map((l) => l.fields.url);
  assert.deepEqual(refused, ['javascript:alert(1)', 'file:///etc/passwd', '//evil.example/x', 'shop']);
  // The click's default action is prevented: the page did not navigate.
  assert.equal(new URL(s.page.url()).hash, '');
  // An opener failure is logged with the address.
  await s.page.evaluate(() => window.__fake.setAnswer('opener.openUrl', { err: 'no browser' }));
  await s.page.click('#user-menu-toggle');
  await s.page.click('a[data-open-path="/votes"]');
  await s.page.waitForFunction(() => window.__fake.logs().some((l) => l.fields.error === 'no browser'));
  assert.equal((await s.logs()).find((l) => l.fields.error === 'no browser').fields.url, 'https://lunvar.test/votes');
  await s.close();
});

test('user menu: toggle, entries and outside clicks close it, the separator does not, Escape closes', async () => {
  const s = await openShell(browser, { answers: { auth_status: { ok: { signed_in: true, user: USER } } } });
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'));
  // Clicks wait for the splash to lift and the screen to come to rest: a loaded machine draws
  // the fade slowly, and a click during it can land beside the moving toggle.
  await s.page.waitForFunction(() => !document.body.classList.contains('is-booting'));
  await animationsDone(s.page);
  const state = () => s.page.evaluate(() => {
    const t = document.getElementById('user-menu-toggle');
    return [!document.getElementById('user-menu').hidden, t.classList.contains('open'), t.getAttribute('aria-expanded')];
  });
  assert.deepEqual(await state(), [false, false, 'false']);
  await s.page.click('#user-menu-toggle');
  assert.deepEqual(await state(), [true, true, 'true']);
  await s.page.click('#user-menu .sep', { force: true });
  assert.deepEqual(await state(), [true, true, 'true']);
  await s.page.click('#user-menu-toggle');
  assert.deepEqual(await state(), [false, false, 'false']);
  await s.page.click('#user-menu-toggle');
  await s.page.click('a[data-open-path="/codex"]');
  assert.deepEqual(await state(), [false, false, 'false']);
  await s.page.click('#user-menu-toggle');
  await s.page.mouse.click(300, 600);
  assert.deepEqual(await state(), [false, false, 'false']);
  await s.page.click('#user-menu-toggle');
  await s.page.keyboard.press('Escape');
  assert.deepEqual(await state(), [false, false, 'false']);
  await s.close();
});

test('title bar: buttons and drag strip drive the window; refusals are logged', async () => {
  const s = await openShell(browser, { answers: { 'window.toggleMaximize': { err: 'not allowed: toggle maximize' } } });
  await waitForBoot(s);
  await s.page.waitForFunction(() => !document.body.classList.contains('is-booting'));
  const windowCalls = async () => (await s.calls()).filter((c) => c.kind === 'window' && c.name !== 'onFocusChanged').map((c) => c.name);
  await s.page.click('[data-win-cmd="min"]');
  await s.page.click('[data-win-cmd="max"]');
  await s.page.click('[data-win-cmd="close"]');
  await s.page.mouse.move(300, 12);
  await s.page.mouse.down();
  await s.page.mouse.up();
  await s.page.waitForFunction(() => window.__fake.calls().filter((c) => c.kind === 'window').length >= 5);
  assert.deepEqual(await windowCalls(), ['minimize', 'toggleMaximize', 'close', 'startDragging']);
  assert.deepEqual((await s.logs()).find((l) => l.message === 'titlebar cmd failed').fields, { cmd: 'max', error: 'not allowed: toggle maximize' });
  await s.page.dblclick('.titlebar__drag');
  await s.page.waitForFunction(() => window.__fake.calls().filter((c) => c.name === 'toggleMaximize').length === 2);
  assert.equal(await s.page.evaluate(() => document.body.classList.contains('platform-windows')), true);
  await s.close();

  // On macOS the system draws the window buttons: ours hide and the strip leaves 78 px free.
  const mac = await openShell(browser, { platform: 'MacIntel' });
  const look = await mac.page.evaluate(() => ({
    mac: document.body.classList.contains('platform-macos'),
    controls: getComputedStyle(document.querySelector('.titlebar__controls')).display,
    dragLeft: document.querySelector('.titlebar__drag').getBoundingClientRect().left,
  }));
  assert.deepEqual(look, { mac: true, controls: 'none', dragLeft: 78 });
  await mac.close();
});

test('title bar: its buttons stay in front of every overlay and modal; the update lock still keeps the deck out of reach', async () => {
  const s = await openShell(browser, { answers: { auth_status: { pending: true } } });
  await waitForBoot(s);
  const windowCalls = async () => (await s.calls()).filter((c) => c.kind === 'window' && c.name !== 'onFocusChanged').map((c) => c.name);
  // The nearest element with an id at the top of the centre of an element, or of the window.
  const topAt = (sel) => s.page.evaluate((q) => {
    const r = q ? document.querySelector(q).getBoundingClientRect() : { left: 0, right: innerWidth, top: 0, bottom: innerHeight };
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return hit ? (hit.closest('[id]')?.id ?? hit.localName) : null;
  }, sel);
  let pressed = 0;
  const buttonsWork = async (state) => {
    for (const cmd of ['min', 'max', 'close']) {
      assert.equal(await s.page.evaluate((c) => {
        const b = document.querySelector(`[data-win-cmd="${c}"]`);
        const r = b.getBoundingClientRect();
        return b.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      }, cmd), true, `${state}: the ${cmd} button is on top`);
    }
    // Real pointer clicks: playwright refuses to click what something else covers.
    await s.page.click('[data-win-cmd="min"]');
    await s.page.click('[data-win-cmd="close"]');
    pressed += 2;
    await s.page.waitForFunction((n) => window.__fake.calls().filter((c) => c.kind === 'window' && ['minimize', 'close'].includes(c.name)).length === n, pressed);
  };

  // The boot splash, opaque while the session state is unknown.
  assert.equal(await topAt(), 'boot-splash');
  await buttonsWork('boot splash');
  await s.settle('auth_status', { ok: { signed_in: true, user: USER } });
  await s.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible') && !document.body.classList.contains('is-booting'));

  // The settings dialog.
  await s.page.click('#settings-btn');
  await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
  await buttonsWork('settings dialog');

  // The update modal, which locks the launcher: above the dialog, below the title bar; the
  // deck and the dialogs can be reached neither by pointer nor by keyboard.
  await s.emit('launcher://update-status', { current_version: '1.2.0', available_version: '1.3.0', installing: false, auto_installing: false, finished: false, min_version_violation: false, bytes_done: 0, bytes_total: null, error: null });
  await s.page.waitForFunction(() => !document.getElementById('forced-update').hidden);
  await buttonsWork('update modal');
  assert.equal(await topAt('#settings-save'), 'forced-update');
  assert.deepEqual(await s.page.evaluate(() => ['.app-deck', '#settings-modal'].map((q) => document.querySelector(q).inert)), [true, true]);
  await s.emit('launcher://update-status', { current_version: '1.2.0', available_version: null, installing: false, auto_installing: false, finished: false, min_version_violation: false, bytes_done: 0, bytes_total: null, error: null });
  await s.page.keyboard.press('Escape');
  await s.page.waitForFunction(() => document.getElementById('settings-modal').hidden);

  // The launch overlay.
  await s.page.evaluate(() => { document.getElementById('launch-splash').hidden = false; });
  assert.equal(await topAt('#play-btn'), 'launch-splash');
  await buttonsWork('launch overlay');
  await s.page.evaluate(() => { document.getElementById('launch-splash').hidden = true; });

  // The outage overlay: the website gone.
  await s.emit('auth:server-down', { message: 'down', source: 'silent-refresh' });
  await s.page.waitForFunction(() => document.body.classList.contains('is-boot-error'));
  assert.equal(await topAt(), 'boot-splash');
  await buttonsWork('outage overlay');
  // The drag strip moves the window from over the overlay too.
  await s.page.mouse.move(300, 12);
  await s.page.mouse.down();
  await s.page.mouse.up();
  await s.page.waitForFunction(() => window.__fake.calls().some((c) => c.name === 'startDragging'));
  assert.equal((await windowCalls()).filter((n) => n === 'minimize').length, 5);
  await s.close();
});

test('render pause follows the window focus and the page visibility', async () => {
  const s = await openShell(browser, { reducedMotion: 'reduce' });
  await waitForBoot(s);
  const paused = () => s.page.evaluate(() => document.documentElement.classList.contains('is-render-paused'));
  assert.equal(await paused(), false);
  await s.focus(false);
  assert.equal(await paused(), true);
  // Every animation stops, those restated for reduced motion included.
  const states = await s.page.evaluate(() => ['.boot-splash__ring', '.boot-splash__halo', '.play-btn__sub--booting i']
    .map((sel) => getComputedStyle(document.querySelector(sel)).animationPlayState));
  assert.deepEqual(states, ['paused', 'paused', 'paused']);
  await s.focus(true);
  assert.equal(await paused(), false);
  // Reduced motion stills only the halo and the play button's dots; the ring keeps turning.
  const motion = await s.page.evaluate(() => ['.boot-splash__ring', '.boot-splash__halo', '.play-btn__sub--booting i']
    .map((sel) => getComputedStyle(document.querySelector(sel)).animationName));
  assert.deepEqual(motion, ['spin', 'none', 'none']);
  await s.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await paused(), true);
  // The page's own blur is not used while the window reports focus.
  await s.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('blur'));
  });
  assert.equal(await paused(), false);
  await s.close();
});

test('without the page-side API the page warns, ends on the sign-in screen, and the buttons do nothing', async () => {
  const s = await openShell(browser, { withoutApi: true });
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await s.page.click('[data-win-cmd="close"]');
  assert.deepEqual(s.consoleErrors, []);
  await s.close();
});

const texts = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  cta: document.querySelector('[data-i18n="login.cta"]').textContent,
  min: document.querySelector('[data-win-cmd="min"]').getAttribute('aria-label'),
  stored: localStorage.getItem('brivane.lang'),
}));

test('language: stored copy first, then the setting wins; the navigator when nothing is stored', async () => {
  const s = await openShell(browser, { storage: { 'brivane.lang': 'en' }, answers: { settings_get: { pending: true } } });
  await s.page.waitForFunction(() => window.__fake.invoked('settings_get').length === 1);
  assert.deepEqual(await texts(s.page), { lang: 'en', cta: 'Sign in', min: 'Minimize', stored: 'en' });
  await s.settle('settings_get', { ok: settingsWith('fr') });
  await s.page.waitForFunction(() => document.documentElement.lang === 'fr');
  assert.deepEqual(await texts(s.page), { lang: 'fr', cta: 'Se connecter', min: 'Réduire', stored: 'fr' });
  await s.close();

  const mx = await openShell(browser, { locale: 'es-MX', answers: { settings_get: { pending: true } } });
  await mx.page.waitForFunction(() => window.__fake.invoked('settings_get').length === 1);
  assert.deepEqual(await texts(mx.page), { lang: 'es', cta: 'Iniciar sesión', min: 'Minimizar', stored: null });
  await mx.settle('settings_get', { ok: settingsWith('en') });
  await mx.page.waitForFunction(() => document.documentElement.lang === 'en');
  await mx.close();

  const de = await openShell(browser, { locale: 'de-DE', answers: { settings_get: { err: 'boom' } } });
  await de.page.waitForFunction(() => window.__fake.invoked('settings_get').length === 1);
  assert.equal((await texts(de.page)).lang, 'fr');
  await de.close();
});

test('language: the switch on a settings change, with subscribers called once per real change', async () => {
  const s = await openShell(browser, { answers: { auth_status: { ok: { signed_in: true, user: USER } } } });
  await waitForBoot(s);
  await s.page.evaluate(() => {
    window.__changes = [];
    window.i18n.onChange((code) => window.__changes.push(code));
    window.i18n.onChange(() => { throw new Error('a failing subscriber'); });
    window.i18n.onChange((code) => window.__changes.push(`second:${code}`));
  });
  await s.emit('launcher://settings-changed', settingsWith('es'));
  assert.equal(await s.page.textContent('[data-i18n="menu.logout"]'), 'Cerrar sesión');
  await s.emit('launcher://settings-changed', settingsWith('ES-es'));
  await s.emit('launcher://settings-changed', settingsWith('de'));
  await s.emit('launcher://settings-changed', { general: {} });
  await s.page.evaluate(() => { window.i18n.setLanguage('EN-gb'); window.i18n.setLanguage('en-US'); });
  assert.deepEqual(await s.page.evaluate(() => window.__changes), ['es', 'second:es', 'en', 'second:en']);
  assert.equal(await s.page.evaluate(() => window.i18n.intlLocale()), 'en-US');
  // A status line written by script follows the change too.
  await s.emit('auth:needs-login', { reason: 'session-expired' });
  await s.emit('launcher://settings-changed', settingsWith('fr'));
  assert.equal(await s.page.textContent('#login-status'), 'Ta session a expiré. Reconnecte-toi.');
  // data-i18n-html: the table's text as markup, placeholder values escaped.
  const html = await s.page.evaluate(() => {
    const el = document.createElement('p');
    el.setAttribute('data-i18n-html', 'login.error.failed');
    el.setAttribute('data-i18n-vars', JSON.stringify({ message: '<img src=x>' }));
    document.body.append(el);
    window.i18n.applyTranslations(el);
    return [el.innerHTML, el.children.length];
  });
  assert.deepEqual(html, ['Connexion échouée : &lt;img src=x&gt;', 0]);
  await s.close();
});
