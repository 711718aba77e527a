// The website panels in every state, in the three languages, at the window's minimum and
// default sizes: screenshots into tests/screenshots/ (looked at by a person), and checks that
// nothing overlaps, leaves the window or its panel, or is cut where it is not meant to be, and
// that every text is the chosen language's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, settingsWith, UI_DIR } from './support/harness.mjs';
import { siteAnswers, REMOTE, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './support/site.mjs';
import { TABLES } from '../app/i18n.js';

const SHOTS = join(UI_DIR, 'tests', 'screenshots');
mkdirSync(SHOTS, { recursive: true });

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const USER = { id: 42, login: 'maximilienne.delacroix', nickname: 'Maximilienne', role: 3, betaAccess: true };
const REMOTE_ALL = { ...REMOTE, 'https://cdn.discordapp.com/emojis/1234567.png': REMOTE['https://cdn.chat.test/embeds/thumb.png'] };
const MORE_HINT = { fr: 'Cliquer pour lire la suite', en: 'Click to read more', es: 'Haz clic para leer más' };
// The wordmark's own box overlaps its neighbours by design (its image has clear margins);
// the screens test measures it, these are the blocks the panels add to or sit between.
const MAIN_BLOCKS = ['.deck__user-row', '.deck__status', '#channel-tabs', '#play-btn', '#status-banner', '.deck__chips'];

/** Runs in the page: overlaps between blocks, boxes outside the window or their panel, and
 *  text cut where no clamp or ellipsis is meant. */
function measure({ blocks, inside }) {
  const shown = (el) => el && !el.closest('[hidden]') && el.getClientRects().length > 0;
  const rect = (el) => el.getBoundingClientRect();
  const problems = [];
  const boxes = blocks.map((sel) => [sel, document.querySelector(sel)]).filter(([, el]) => shown(el)).map(([sel, el]) => [sel, rect(el)]);
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const [a, ra] = boxes[i];
      const [b, rb] = boxes[j];
      if (Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left) > 0.5 && Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > 0.5) problems.push(`${a} overlaps ${b}`);
    }
  }
  for (const sel of inside) {
    const el = document.querySelector(sel);
    if (!shown(el)) continue;
    const r = rect(el);
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) problems.push(`${sel} leaves the window`);
  }
  // Inside the panels: nothing wider than its card, nothing cut that is not clamped on purpose.
  const panels = ['.feed-section', '#notices-panel', '.message-modal__panel'].map((s) => document.querySelector(s)).filter(shown);
  for (const panel of panels) {
    const edge = rect(panel);
    for (const el of panel.querySelectorAll('*')) {
      if (!shown(el) || el.closest('svg')) continue;
      const r = rect(el);
      const style = getComputedStyle(el);
      const scrolled = el.closest('.feed-section__scroll, .message-modal__content, .notices__list');
      if (r.width > 0 && (r.left < edge.left - 0.5 || r.right > edge.right + 0.5)) problems.push(`${el.className || el.localName} sticks out of ${panel.className}`);
      if (!scrolled && (r.top < edge.top - 0.5 || r.bottom > edge.bottom + 0.5)) problems.push(`${el.className || el.localName} sticks out below ${panel.className}`);
      const clipped = style.overflow !== 'visible' || style.overflowX !== 'visible';
      const meant = style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none' || el.matches('.discord-msg__content.is-overflowing, .discord-spoiler, .news-card, .feed-section__scroll, .message-modal__content, .notices__list');
      if (clipped && !meant && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) problems.push(`text cut in ${el.className || el.localName}`);
    }
  }
  return problems;
}

/** Runs in the page: every text written by key, and the panels' texts, for the checks. */
function texts() {
  const all = (sel) => [...document.querySelectorAll(sel)].filter((el) => !el.closest('[hidden]') && el.getClientRects().length > 0).map((el) => el.textContent);
  return {
    keyed: [...document.querySelectorAll('[data-i18n]')].filter((el) => !el.closest('[hidden]') && el.getClientRects().length > 0)
      .map((el) => ({ key: el.dataset.i18n, vars: el.dataset.i18nVars ? JSON.parse(el.dataset.i18nVars) : null, text: el.textContent })),
    newsTags: all('.news-card__tag'),
    live: all('.stream-card__live'),
    viewers: all('.stream-card__viewers'),
    mentions: all('.discord-list__mention'),
    spoilers: all('.discord-spoiler__tag'),
    noticeTags: all('.notices__tag'),
    noticeTitles: all('.notices__item-title'),
    noticeWhen: all('.notices__item-when'),
    noticeEta: all('.notices__item-eta'),
    noticeCount: all('.notices__item-count'),
    banner: all('#status-banner'),
    empty: all('.feed-list .panel__empty'),
    more: [...document.querySelectorAll('.discord-msg__body')].filter((b) => b.querySelector(':scope > .is-overflowing')).map((b) => getComputedStyle(b, '::after').content),
    spoilerLabel: [...document.querySelectorAll('.discord-spoiler[aria-label]')].map((w) => w.getAttribute('aria-label')),
  };
}

const fill = (text, vars) => (vars ? text.replace(/\{([A-Za-z0-9_]+)\}/g, (w, n) => (Object.hasOwn(vars, n) ? String(vars[n]) : w)) : text);
// A filled text: its numbers may carry the language's group separators.
const pattern = (text) => new RegExp(`^${text.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[a-z]+\}/g, '\\d[\\d,.\u00a0\u202f]*')}$`);

function checkTexts(lang, got, name) {
  const table = TABLES[lang];
  for (const { key, vars, text } of got.keyed) assert.equal(text, fill(table[key], vars), `${name}: ${key}`);
  for (const tag of got.newsTags) assert.equal(tag, table['feed.tag.news'], name);
  for (const live of got.live) assert.equal(live, table['streams.live'], name);
  for (const v of got.viewers) assert.match(v, pattern(table['streams.viewers'].replace('{count}', '{n}')), name);
  for (const tag of got.spoilers) assert.equal(tag, table['feed.discord.spoiler'], name);
  for (const label of got.spoilerLabel) assert.equal(label, table['feed.discord.spoilerReveal'], name);
  for (const tag of got.noticeTags) assert.equal(tag, table['notices.tag'], name);
  for (const when of got.noticeWhen) assert.match(when, pattern(table['notices.at']), name);
  for (const eta of got.noticeEta) assert.match(eta, pattern(table['notices.until']), name);
  for (const count of got.noticeCount) assert.match(count, pattern(table['notices.count']), name);
  for (const empty of got.empty) assert.equal(empty, table['feed.empty'], name);
  for (const more of got.more) assert.equal(more, `"${MORE_HINT[lang]}"`, name);
  if (got.noticeTitles.length) assert.ok(got.noticeTitles.includes(table['notices.untitled']), name);
  if (got.mentions.length) assert.ok(got.mentions.includes(table['feed.discord.role']), name);
  for (const b of got.banner) assert.ok(b.startsWith(`${table['status.kind.maintenance']} — `), name);
}

async function shot(s, lang, name, blocks, inside = []) {
  await s.page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
  assert.deepEqual(await s.page.evaluate(measure, { blocks, inside: ['.feed-section', '.titlebar__controls', ...inside] }), [], name);
  checkTexts(lang, await s.page.evaluate(texts), name);
}

const LIVE_SITE = { news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, statusBanner: BANNER };

// The page scales as a whole, so the two sizes lay out alike; the minimum size is shown in
// French and in Spanish, whose texts run longest.
const RUNS = [[900, 600, 'fr'], [900, 600, 'es'], [1100, 700, 'fr'], [1100, 700, 'en'], [1100, 700, 'es']];
for (const [width, height, lang] of RUNS) {
  test(`${lang} at ${width} x ${height}: feed on the sign-in screen, main screen panels, notices, message view`, async () => {
    const s = await openShell(browser, { viewport: { width, height }, clock: true, remote: REMOTE_ALL, answers: { settings_get: { ok: settingsWith(lang) }, ...siteAnswers(LIVE_SITE) } });
    await waitForBoot(s);
    await s.page.clock.runFor(600);
    await s.page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    const size = `${lang}-${width}x${height}`;
    await shot(s, lang, `panels-login-${size}`, ['.auth-shell'], ['.auth-shell']);
    await s.page.$eval('.feed-section__scroll', (el) => { el.scrollTop = el.scrollHeight; });
    await shot(s, lang, `panels-news-${size}`, ['.auth-shell']);

    await s.emit('auth:ready', { user: USER });
    await s.page.clock.runFor(20);
    await s.page.$eval('.feed-section__scroll', (el) => { el.scrollTop = 0; });
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await shot(s, lang, `panels-main-${size}`, MAIN_BLOCKS);
    await s.page.$eval('#notices-btn', (b) => b.click());
    await shot(s, lang, `panels-notices-${size}`, MAIN_BLOCKS, ['#notices-panel']);
    await s.page.keyboard.press('Escape');

    await s.page.click('#feed-list > li:nth-child(2) .discord-msg__author');
    await s.page.clock.runFor(20);
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await shot(s, lang, `panels-message-${size}`, [], ['.message-modal__panel']);
    assert.deepEqual(s.consoleErrors, []);
    assert.deepEqual(await s.page.evaluate(() => window.__fake.violations()), []);
    await s.close();
  });
}

test('fr at both sizes: the website answering nothing, then the watchdog overlay over the main screen', async () => {
  for (const [width, height] of [[900, 600], [1100, 700]]) {
    const down = { err: 'network error: Could not connect to server' };
    const replies = { serverStatus: down, statusBanner: down, notices: down, news: down, discord: down, streams: down, voteReminder: down };
    const s = await openShell(browser, { viewport: { width, height }, clock: true, answers: { auth_status: { ok: { signed_in: true, user: USER } }, ...siteAnswers(replies) } });
    await waitForBoot(s);
    await s.page.clock.runFor(600);
    await shot(s, 'fr', `panels-offline-fr-${width}x${height}`, MAIN_BLOCKS);
    await s.page.clock.runFor(60_000);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains('is-boot-error')), true);
    await s.page.screenshot({ path: join(SHOTS, `panels-watchdog-fr-${width}x${height}.png`), animations: 'disabled' });
    await s.close();
  }
});
