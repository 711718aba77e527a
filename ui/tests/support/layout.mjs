// Layout checks shared by the screenshot tests: blocks that must not overlap or leave the
// window, texts that must not be cut, and every keyed text against the language's table. The
// checks run once the page is at rest: no part is measured halfway through its animation.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { UI_DIR } from './harness.mjs';
import { TABLES } from '../../app/i18n.js';

export const SHOTS = join(UI_DIR, 'tests', 'screenshots');
mkdirSync(SHOTS, { recursive: true });

// The wordmark image has transparent margins; this is the part that shows.
export const WORDMARK_CONTENT = { left: 0.08, right: 0.92, top: 0.09, bottom: 0.94 };

// The screens' blocks (which must not overlap one another or leave the window) and what else must
// stay inside the window, for `checkScreen`'s `layout`; a block that is not shown is passed over.
const INSIDE = ['.feed-section', '.titlebar__controls', '#chrome-version'];
export const LAYOUTS = {
  login: { blocks: ['.auth-shell__brand', '.auth-shell__subtitle', '#login-btn', '#login-status', '.auth-shell__foot'], inside: INSIDE },
  main: { blocks: ['.deck__user-row', '.deck__brand-wrap', '.deck__status', '#channel-tabs', '#play-btn', '#status-banner', '.deck__chips'], inside: INSIDE },
  error: {
    blocks: ['.boot-splash__logo', '.boot-splash__error-glyph', '#boot-splash-error-title', '#boot-splash-error-hint', '#boot-splash-retry'],
    inside: ['.boot-splash__toast'],
  },
  deck: {
    blocks: ['.deck__user-row', '.deck__brand-wrap', '.deck__status', '#channel-tabs', '#play-btn', '.play-btn__cdn-banner', '.deck__chips'],
    inside: [...INSIDE, '.check-toast', '.play-btn__sub'],
  },
  launch: {
    blocks: ['.launch-splash__mark', '.launch-splash__title', '.launch-splash__sub', '.launch-splash__bar'],
    inside: ['.launch-splash__panel'],
  },
  modal: {
    blocks: ['.forced-update__glyph', '#forced-update-title', '#forced-update-lead', '#forced-update-progress', '#forced-update-btn', '#forced-update-hint'],
    inside: ['.forced-update__panel', '.titlebar__controls'],
  },
};
/** `layout` with more that must stay inside the window. */
export const withInside = (layout, ...more) => ({ ...layout, inside: [...layout.inside, ...more] });

/** Runs in the page: boxes of the blocks, overlaps, boxes outside the window, cut texts. */
export function measure({ blocks, inside, wordmark }) {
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
    // A decoration without text (the play button's progress strip, whose shimmer moves across
    // and beyond it) has no text to cut.
    const decoration = el.getAttribute('aria-hidden') === 'true' && el.textContent.trim() === '';
    if (el.getClientRects().length === 0 || el.closest('[hidden]') || el.matches('.user-menu__name') || decoration) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'inline') continue;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
      if (style.overflow !== 'visible' || el.matches('button, .btn')) problems.push(`text cut in ${el.id || el.className}`);
    }
  }
  return problems;
}

/** Runs in the page: every shown text with a key, against the language's table. */
export function shownTexts(root) {
  const scope = document.querySelector(root);
  return [...scope.querySelectorAll('[data-i18n]')]
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => ({ key: el.dataset.i18n, vars: el.dataset.i18nVars ? JSON.parse(el.dataset.i18nVars) : null, text: el.textContent }));
}

export function expectedText(lang, key, vars) {
  let text = TABLES[lang][key];
  if (vars) text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (w, n) => (Object.hasOwn(vars, n) ? String(vars[n]) : w));
  return text;
}

/**
 * Photographs the page into SHOTS/`name`.png (unless `photo` is false) and checks it: `layout`
 * is { blocks, inside } (selectors), `root` the part of the page whose keyed texts must be the
 * language's own.
 */
export async function checkScreen(page, { lang, layout, root, name, photo = true }) {
  await animationsDone(page);
  if (photo) await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
  const problems = await page.evaluate(measure, { ...layout, wordmark: WORDMARK_CONTENT });
  assert.deepEqual(problems, [], name);
  const shown = await page.evaluate(shownTexts, root);
  assert.ok(shown.length >= 1, `${name}: texts shown`);
  for (const { key, vars, text } of shown) {
    assert.ok(Object.hasOwn(TABLES[lang], key), `${name}: ${key} is a key`);
    assert.equal(text, expectedText(lang, key, vars), `${name}: ${key}`);
  }
  return shown;
}

/**
 * Brings every running animation and transition that ends, on the element `selector` names and
 * inside it, to its end (the background's endless ones go on, a paused one is left), so that a
 * check or a photograph sees the page at rest: where it would be once they had played out, without
 * waiting the real seconds they take (the fake clock does not drive them).
 */
export async function animationsDone(page, selector = 'body') {
  await page.$eval(selector, (root) => Promise.all(root.getAnimations({ subtree: true })
    .filter((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => {
      a.finish();
      return a.finished.catch(() => {});
    })));
}

/**
 * Brings the settings dialog to the end of its opening, its fade and its panel's rise played
 * to their ends as animationsDone does, so a screenshot shows it opaque and in place. A paused
 * animation (the window's render pause) would never end, so it fails at once instead.
 */
export async function dialogOpened(page, selector = '#settings-modal') {
  const state = await page.evaluate(async (sel) => {
    const modal = document.querySelector(sel);
    const parts = [modal, modal.querySelector('.modal__panel')];
    const animations = parts.flatMap((el) => el.getAnimations());
    if (animations.some((a) => a.playState === 'paused')) return 'paused';
    for (const a of animations) if (a.playState === 'running') a.finish();
    await Promise.all(animations.map((a) => a.finished));
    return parts.map((el) => getComputedStyle(el).opacity).join(' ');
  }, selector);
  assert.equal(state, '1 1', `${selector} opens opaque`);
}

/** Runs in the page: what of the settings dialog leaves its panel, scrolls sideways or is cut. */
export function settingsProblems() {
  const problems = [];
  const panel = document.querySelector('#settings-modal .modal__panel').getBoundingClientRect();
  // The dialog covers the window; its box is in the same units as the panel's under the
  // page's zoom in either engine, where the window's inner size is not.
  const view = document.getElementById('settings-modal').getBoundingClientRect();
  if (panel.left < view.left - 0.5 || panel.top < view.top - 0.5 || panel.right > view.right + 0.5 || panel.bottom > view.bottom + 0.5) problems.push('panel leaves the window');
  const content = document.getElementById('settings-content');
  if (content.scrollWidth > content.clientWidth + 1) problems.push(`content scrolls sideways (${content.scrollWidth} > ${content.clientWidth})`);
  const c = content.getBoundingClientRect();
  for (const el of content.querySelectorAll('.settings__row, .settings__control > *, .net-diag__row, .logs__toolbar, .logs__foot, .about__identity')) {
    const r = el.getBoundingClientRect();
    if (r.left < c.left - 0.5 || r.right > c.right + 0.5) problems.push(`${el.className} leaves the content area`);
  }
  for (const el of document.querySelectorAll('#settings-modal .btn, .settings__tab, .chip')) {
    if (el.scrollWidth > el.clientWidth + 1) problems.push(`text cut: ${el.textContent}`);
  }
  // A notice shown over the dialog stays inside it and covers no control or status.
  const covers = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5
    && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  for (const toast of document.querySelectorAll('.logs-toast.is-in')) {
    const r = toast.getBoundingClientRect();
    if (r.left < panel.left || r.top < panel.top || r.right > panel.right || r.bottom > panel.bottom) problems.push('the share notice crosses the dialog\'s edge');
    for (const el of document.querySelectorAll('.settings__foot > *, .logs__toolbar, .logs__foot > :not(.logs__foot-spacer)')) {
      if (covers(r, el.getBoundingClientRect())) problems.push(`the share notice covers ${el.id || el.className}`);
    }
  }
  return problems;
}
