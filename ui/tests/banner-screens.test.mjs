// The main screen under the website's status banner, whatever it holds: a long message, one
// unbroken token and an empty one, in the three languages at the window's minimum and default
// sizes. The play button keeps its height, the chips stay in the window, the banner's text
// stays inside the banner, and the whole message can still be read by scrolling the banner.
// Screenshots into tests/screenshots/.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openShell, waitForBoot, settingsWith, USER } from './support/harness.mjs';
import { checkScreen, LAYOUTS, withInside } from './support/layout.mjs';
import { siteAnswers, PATHS } from './support/site.mjs';
import { openDeck, status } from './support/deck.mjs';
import { TABLES } from '../app/i18n.js';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const MAIN = withInside(LAYOUTS.main, '#check-updates-btn', '#verify-files-btn');

const SENTENCE = 'Les serveurs de jeu redémarrent pour une maintenance prévue; les parties en cours seront sauvegardées avant l\'arrêt. ';
const LONG = (SENTENCE.repeat(Math.ceil(1000 / SENTENCE.length)).slice(0, 999)).trimEnd() + '.';
const TOKEN = `https://lunvar.test/status/${'a7F3k9Qz'.repeat(40)}`.slice(0, 300);
const BANNERS = [
  ['empty', { kind: 'info', message: '' }],
  ['long', { kind: 'maintenance', message: LONG }],
  ['token', { kind: 'warning', message: TOKEN }],
];

/** Runs in the page: the banner's box, how far its text reaches, and the play button. */
function bannerView() {
  const banner = document.getElementById('status-banner');
  const box = banner.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(banner);
  const rects = [...range.getClientRects()];
  const style = getComputedStyle(banner);
  const lineHeight = parseFloat(style.lineHeight);
  return {
    shown: !banner.hidden,
    text: banner.textContent,
    play: document.getElementById('play-btn').getBoundingClientRect().height,
    lines: Math.round((banner.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / lineHeight),
    sideways: banner.scrollWidth - banner.clientWidth,
    // Text beyond the left or right edge of the box (below it, the box scrolls).
    outside: rects.filter((r) => r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5)).length,
    scrolls: banner.scrollHeight > banner.clientHeight + 1,
    overflowY: style.overflowY,
    focusable: banner.tabIndex === 0,
  };
}

/** Runs in the page: scrolls the banner to its end; is the message's last line then inside? */
function lastLineShownAtEnd() {
  const banner = document.getElementById('status-banner');
  banner.scrollTop = banner.scrollHeight;
  const range = document.createRange();
  range.selectNodeContents(banner);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  const last = rects[rects.length - 1];
  const box = banner.getBoundingClientRect();
  return last.bottom <= box.bottom + 0.5 && last.top >= box.top - 0.5;
}

for (const [width, height] of [[900, 600], [1100, 700]]) {
  for (const lang of ['fr', 'en', 'es']) {
    test(`${lang} at ${width} x ${height}: a long banner, an unbroken token and an empty one leave the main screen whole`, async () => {
      const first = BANNERS[0][1];
      const s = await openShell(browser, {
        viewport: { width, height },
        clock: true,
        answers: { auth_status: { ok: { signed_in: true, user: USER } }, settings_get: { ok: settingsWith(lang) }, ...siteAnswers({ statusBanner: { banner: first } }) },
      });
      await waitForBoot(s);
      await s.page.clock.runFor(600);
      await s.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await s.page.waitForFunction(() => !document.getElementById('channel-tabs').hidden);
      let fullHeight = null;
      for (const [name, banner] of BANNERS) {
        await s.page.evaluate(([key, reply]) => window.__fake.setAnswer(key, { ok: reply }), [`api_get ${PATHS.statusBanner}`, { banner }]);
        await s.page.clock.runFor(60_000);
        await s.page.waitForFunction((want) => document.getElementById('status-banner').hidden === want, banner.message === '');
        const shot = `banner-${name}-${lang}-${width}x${height}`;
        await checkScreen(s.page, { lang, layout: MAIN, root: '#screen-main', name: shot });
        const v = await s.page.evaluate(bannerView);
        if (banner.message === '') {
          assert.equal(v.shown, false, shot);
          fullHeight = v.play;
          continue;
        }
        assert.equal(v.text, `${TABLES[lang][`status.kind.${banner.kind}`]} — ${banner.message}`, shot);
        assert.ok(Math.abs(v.play - fullHeight) < 0.5, `${shot}: play button ${v.play} px high, ${fullHeight} px without a banner`);
        assert.ok(v.lines <= 3, `${shot}: the banner stands ${v.lines} lines high`);
        assert.equal(v.sideways, 0, `${shot}: the banner scrolls sideways`);
        assert.equal(v.outside, 0, `${shot}: text beside the banner`);
        assert.equal(v.focusable, true, `${shot}: the banner takes keyboard focus`);
        if (v.scrolls) {
          assert.equal(v.overflowY, 'auto', `${shot}: a banner taller than its box scrolls`);
          assert.equal(await s.page.evaluate(lastLineShownAtEnd), true, `${shot}: the end of the message can be scrolled into view`);
          await s.page.$eval('#status-banner', (b) => { b.scrollTop = 0; });
        }
      }
      // The button's own height (112 px at the page's scale of 1), in the page's zoom.
      const zoom = Number(await s.page.evaluate(() => document.documentElement.style.zoom));
      assert.ok(fullHeight >= 100 * zoom, `the play button is ${fullHeight} px high at zoom ${zoom}`);
      assert.deepEqual(s.consoleErrors, []);
      await s.close();
    });
  }
}

test('the banner scrolls from the keyboard once focused', async () => {
  const s = await openShell(browser, {
    clock: true,
    answers: { auth_status: { ok: { signed_in: true, user: USER } }, ...siteAnswers({ statusBanner: { banner: { kind: 'maintenance', message: LONG } } }) },
  });
  await waitForBoot(s);
  await s.page.clock.runFor(600);
  await s.page.waitForFunction(() => !document.getElementById('status-banner').hidden);
  await s.page.focus('#status-banner');
  await s.page.keyboard.press('End');
  await s.page.waitForFunction(() => {
    const b = document.getElementById('status-banner');
    return b.scrollTop > 0 && b.scrollTop + b.clientHeight >= b.scrollHeight - 1;
  });
  await s.close();
});

test('es at both sizes: beside the play deck\'s longest texts, the banner alone gives up height', async () => {
  const worst = status('error', { message: 'Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre. '.repeat(2).trim() }, { manifestOffline: true });
  for (const [width, height] of [[900, 600], [1100, 700]]) {
    const s = await openDeck(browser, {
      viewport: { width, height },
      clock: true,
      answers: { settings_get: { ok: settingsWith('es') }, game_status: { ok: null }, ...siteAnswers({ statusBanner: { banner: { kind: 'maintenance', message: LONG } } }) },
    });
    await s.page.clock.runFor(600);
    await s.page.waitForFunction(() => document.documentElement.lang === 'es' && !document.getElementById('status-banner').hidden);
    await s.emit('game://status', worst);
    await s.page.waitForFunction(() => document.querySelector('.play-btn__cdn-banner') && !document.querySelector('.play-btn__cdn-banner').hidden);
    const name = `banner-deck-error-es-${width}x${height}`;
    await checkScreen(s.page, { lang: 'es', layout: { ...MAIN, blocks: [...MAIN.blocks, '.play-btn__cdn-banner'] }, root: '#screen-main', name });
    const heights = await s.page.evaluate(() => {
      const banner = document.getElementById('status-banner');
      const play = () => document.getElementById('play-btn').getBoundingClientRect().height;
      const style = getComputedStyle(banner);
      const lines = (banner.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / parseFloat(style.lineHeight);
      const withBanner = play();
      banner.hidden = true;
      const without = play();
      banner.hidden = false;
      return { withBanner, without, lines };
    });
    assert.ok(Math.abs(heights.withBanner - heights.without) < 0.5, `${name}: play button ${heights.withBanner} px high, ${heights.without} px without the banner`);
    assert.ok(heights.lines >= 0.95 && heights.lines <= 3.05, `${name}: the banner shows ${heights.lines} lines`);
    assert.deepEqual(s.consoleErrors, []);
    await s.close();
  }
});
