// The sign-in screen, the main screen and the error overlay in the three languages at the
// window's minimum, default and a large size: screenshots into tests/screenshots/ (looked at
// by a person), and checks that nothing overlaps, leaves the window or is cut off, and that
// every text is the language's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, settingsWith, UI_DIR } from './support/harness.mjs';
import { TABLES } from '../app/i18n.js';

const SHOTS = join(UI_DIR, 'tests', 'screenshots');
mkdirSync(SHOTS, { recursive: true });

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// The wordmark image has transparent margins; this is the part that shows.
const WORDMARK_CONTENT = { left: 0.08, right: 0.92, top: 0.09, bottom: 0.94 };

const LAYOUTS = {
  login: {
    blocks: ['.auth-shell__brand', '.auth-shell__subtitle', '#login-btn', '#login-status', '.auth-shell__foot'],
    inside: ['.feed-section', '.titlebar__controls', '#chrome-version'],
  },
  main: {
    blocks: ['.deck__user-row', '.deck__brand-wrap', '.deck__status', '#channel-tabs', '#play-btn', '.deck__chips'],
    inside: ['.feed-section', '.titlebar__controls', '#chrome-version', '#user-menu'],
  },
  error: {
    blocks: ['.boot-splash__logo', '.boot-splash__error-glyph', '#boot-splash-error-title', '#boot-splash-error-hint', '#boot-splash-retry'],
    inside: ['.boot-splash__toast'],
  },
};

/** Runs in the page: boxes of the blocks, overlaps, boxes outside the window, cut texts. */
function measure({ blocks, inside, wordmark }) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const box = (sel) => {
    const el = document.querySelector(sel);
    if (!el || el.hidden || el.getClientRects().length === 0) return null;
    let r = el.getBoundingClientRect();
    r = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, sel };
    if (el.matches('.deck__brand-wrap, .auth-shell__brand, .boot-splash__logo')) {
      const w = r.right - r.left;
      const h = r.bottom - r.top;
      r = { left: r.left + w * wordmark.left, right: r.left + w * wordmark.right, top: r.top + h * wordmark.top, bottom: r.top + h * wordmark.bottom, sel };
    }
    return r;
  };
  const problems = [];
  const boxes = blocks.map(box).filter(Boolean);
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const a = boxes[i];
      const b = boxes[j];
      const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5
        && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      if (overlap) problems.push(`${a.sel} overlaps ${b.sel}`);
    }
  }
  for (const r of [...boxes, ...inside.map(box).filter(Boolean)]) {
    if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) problems.push(`${r.sel} leaves the window`);
  }
  const textual = 'button, a, p, h2, span, .server-chip';
  for (const el of document.querySelectorAll(textual)) {
    if (el.getClientRects().length === 0 || el.closest('[hidden]') || el.matches('.user-menu__name')) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'inline') continue;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
      if (style.overflow !== 'visible' || el.matches('button, .btn')) problems.push(`text cut in ${el.id || el.className}`);
    }
  }
  return problems;
}

/** Runs in the page: every shown text with a key, against the language's table. */
function shownTexts(root) {
  const scope = document.querySelector(root);
  return [...scope.querySelectorAll('[data-i18n]')]
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => ({ key: el.dataset.i18n, vars: el.dataset.i18nVars ? JSON.parse(el.dataset.i18nVars) : null, text: el.textContent }));
}

function expectedText(lang, key, vars) {
  let text = TABLES[lang][key];
  if (vars) text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (w, n) => (Object.hasOwn(vars, n) ? String(vars[n]) : w));
  return text;
}

async function check(s, lang, state, root, name) {
  const page = s.page;
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
  const problems = await page.evaluate(measure, { ...LAYOUTS[state], wordmark: WORDMARK_CONTENT });
  assert.deepEqual(problems, [], name);
  const shown = await page.evaluate(shownTexts, root);
  assert.ok(shown.length >= 3, `${name}: texts shown`);
  for (const { key, vars, text } of shown) {
    assert.ok(Object.hasOwn(TABLES[lang], key), `${name}: ${key} is a key`);
    assert.equal(text, expectedText(lang, key, vars), `${name}: ${key}`);
  }
}

const USER = { id: 42, login: 'maximilienne.delacroix', nickname: 'Maximilienne', role: 7, betaAccess: true };

for (const [width, height] of [[900, 600], [1100, 700]]) {
  for (const lang of ['fr', 'en', 'es']) {
    test(`${lang} at ${width} x ${height}: sign-in, main screen with the open user menu, error overlay`, async () => {
      const s = await openShell(browser, { viewport: { width, height }, answers: { settings_get: { ok: settingsWith(lang) } } });
      await waitForBoot(s);
      await s.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await s.page.waitForFunction(() => !document.body.classList.contains('is-booting'));
      await s.emit('auth:error', { message: 'state mismatch' });
      await check(s, lang, 'login', '#screen-login', `login-${lang}-${width}x${height}`);

      await s.emit('auth:ready', { user: USER });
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
  await s.emit('auth:ready', { user: USER });
  await s.page.waitForFunction(() => !document.getElementById('channel-tabs').hidden);
  await s.page.click('.channel-tab[data-channel="beta"]');
  await s.page.waitForTimeout(350);
  await check(s, 'fr', 'main', '#screen-main', 'main-fr-2000x1400');
  await s.close();
});
