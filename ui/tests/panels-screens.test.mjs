// The website panels in every state, in the three languages, at the window's minimum and
// default sizes: screenshots into tests/screenshots/ (looked at by a person), and checks that
// nothing overlaps, leaves the window or its panel, or is cut where it is not meant to be, and
// that every text is the chosen language's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, settingsWith, LONG_NAMED_USER } from './support/harness.mjs';
import { SHOTS, checkScreen, LAYOUTS, withInside } from './support/layout.mjs';
import { siteAnswers, REMOTE, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './support/site.mjs';
import { TABLES } from '../app/i18n.js';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const USER = { ...LONG_NAMED_USER, role: 3 };
const REMOTE_ALL = { ...REMOTE, 'https://cdn.discordapp.com/emojis/1234567.png': REMOTE['https://cdn.chat.test/embeds/thumb.png'] };
const MORE_HINT = { fr: 'Cliquer pour lire la suite', en: 'Click to read more', es: 'Haz clic para leer más' };
const { login: LOGIN, main: MAIN } = LAYOUTS;

/** Runs in the page: inside the panels, nothing wider than its card, nothing below a panel
 *  that does not scroll, and no text cut where no clamp or ellipsis is meant. */
function panelProblems() {
  const shown = (el) => el && !el.closest('[hidden]') && el.getClientRects().length > 0;
  const rect = (el) => el.getBoundingClientRect();
  const problems = [];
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

/** Runs in the page: the panels' texts that no key names on the element, for the checks. */
function panelTexts() {
  const all = (sel) => [...document.querySelectorAll(sel)].filter((el) => !el.closest('[hidden]') && el.getClientRects().length > 0).map((el) => el.textContent);
  return {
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

// A filled text: its numbers may carry the language's group separators.
const pattern = (text) => new RegExp(`^${text.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[a-z]+\}/g, '\\d[\\d,.\u00a0\u202f]*')}$`);

function checkTexts(lang, got, name) {
  const table = TABLES[lang];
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

/** Photographs the page and checks the whole of it (layout, keyed texts), then the panels. */
async function shot(s, lang, name, layout) {
  await checkScreen(s.page, { lang, layout, root: 'body', name });
  assert.deepEqual(await s.page.evaluate(panelProblems), [], name);
  checkTexts(lang, await s.page.evaluate(panelTexts), name);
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
    await shot(s, lang, `panels-login-${size}`, LOGIN);
    await s.page.$eval('.feed-section__scroll', (el) => { el.scrollTop = el.scrollHeight; });
    await shot(s, lang, `panels-news-${size}`, LOGIN);

    await s.emit('auth:ready', { user: USER });
    await s.page.clock.runFor(20);
    await s.page.$eval('.feed-section__scroll', (el) => { el.scrollTop = 0; });
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await shot(s, lang, `panels-main-${size}`, MAIN);
    await s.page.$eval('#notices-btn', (b) => b.click());
    await shot(s, lang, `panels-notices-${size}`, withInside(MAIN, '#notices-panel'));
    await s.page.keyboard.press('Escape');

    await s.page.click('#feed-list > li:nth-child(2) .discord-msg__author');
    await s.page.clock.runFor(20);
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await shot(s, lang, `panels-message-${size}`, { blocks: [], inside: ['.message-modal__panel'] });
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
    await shot(s, 'fr', `panels-offline-fr-${width}x${height}`, MAIN);
    await s.page.clock.runFor(60_000);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains('is-boot-error')), true);
    await s.page.screenshot({ path: join(SHOTS, `panels-watchdog-fr-${width}x${height}.png`), animations: 'disabled' });
    await s.close();
  }
});
