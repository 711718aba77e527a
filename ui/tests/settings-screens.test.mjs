// The settings dialog's states at the window's minimum and default sizes, in French and
// English: screenshots into tests/screenshots/ (looked at by a person), and checks that the
// content area does not scroll sideways, the panel stays in the window and no row is cut.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, settingsWith, UI_DIR } from './support/harness.mjs';
import { animationsDone, dialogOpened, settingsProblems } from './support/layout.mjs';

const SHOTS = join(UI_DIR, 'tests', 'screenshots');
mkdirSync(SHOTS, { recursive: true });

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const SIZES = [[900, 600], [1100, 700]];
const PROBES = [
  { name: 'Site web', url: 'u', reachable: true, latency_ms: 84, status: 200, error: null },
  { name: 'État du serveur', url: 'u', reachable: true, latency_ms: 131, status: 503, error: null },
  { name: 'CDN des mises à jour', url: 'u', reachable: false, latency_ms: null, status: null, error: 'error sending request for url (https://updates.lunvar.test/launcher-updates/latest.json): operation timed out' },
  { name: 'CDN du jeu', url: 'u', reachable: true, latency_ms: 40, status: 200, error: null },
];
const RECORDS = Array.from({ length: 60 }, (_, i) => ({
  t: `2026-05-18T17:25:${String(i).padStart(2, '0')}.123456Z`,
  level: ['info', 'warn', 'error', 'debug'][i % 4],
  src: ['launcher', 'network', 'updater', 'gamelink', 'hyper::client::pool'][i % 5],
  msg: i % 7 === 0 ? 'download chunk finished after a long wait on a slow mirror with retries and a fallback' : `event number ${i}`,
  fields: i % 3 === 0 ? { chunk: `b3:${'ab'.repeat(32)}`, bytes: 1048576 * i } : {},
}));

const STATES = {
  general: async (s) => { await s.page.click('.flag-select__btn'); },
  game: async (s) => {
    await s.page.$eval('.settings__tab[data-tab="game"]', (b) => b.click());
    await s.page.evaluate(() => [...document.querySelectorAll('#settings-content .btn')][0].click());
    await s.page.waitForFunction(() => document.querySelectorAll('.settings__buttons .btn').length === 2);
  },
  updates: async (s) => {
    await s.page.$eval('.settings__tab[data-tab="updates"]', (b) => b.click());
    await s.page.evaluate(() => document.querySelector('#settings-content .btn').click());
    await s.page.waitForFunction(() => document.getElementById('settings-foot-status').classList.contains('is-ok'));
  },
  network: async (s) => {
    await s.page.$eval('.settings__tab[data-tab="network"]', (b) => b.click());
    await s.page.selectOption('.settings__select', 'manual');
    await s.page.evaluate(() => [...document.querySelectorAll('#settings-content .btn')].at(-1).click());
    await s.page.waitForFunction(() => document.querySelectorAll('.net-diag__row').length === 4);
    await s.page.$eval('#settings-content', (c) => { c.scrollTop = c.scrollHeight; });
  },
  logs: async (s) => {
    await s.page.$eval('.settings__tab[data-tab="logs"]', (b) => b.click());
    await s.page.waitForFunction(() => document.querySelectorAll('.logrow').length > 0);
    await s.page.evaluate(() => [...document.querySelectorAll('.logrow.has-fields')].at(-1).click());
    await s.page.evaluate(() => [...document.querySelectorAll('.logs__search-row .btn')][0].click());
    await s.page.waitForFunction(() => document.querySelector('.logs-toast.is-in'));
  },
  about: async (s) => {
    await s.page.$eval('.settings__tab[data-tab="about"]', (b) => b.click());
    await s.page.waitForFunction(() => document.querySelectorAll('.about__link-btn').length === 4);
  },
};

for (const lang of ['fr', 'en']) {
  for (const [width, height] of SIZES) {
    test(`settings dialog states in ${lang} at ${width} x ${height}`, async () => {
      for (const [name, drive] of Object.entries(STATES)) {
        // On a paused clock: the share notice stays up until the clock moves.
        const s = await openShell(browser, {
          viewport: { width, height },
          clock: true,
          storage: { 'brivane.lang': lang },
          answers: {
            settings_get: { ok: settingsWith(lang) },
            game_install_root: { ok: { root: '/home/selene/.local/share/Lunvar/game/live', installed: true } },
            'dialog.chooseFolder': { ok: '/mnt/data/Games/Lunvar' },
            'dialog.confirm': { ok: true },
            updater_check: { ok: null },
            network_test_connection: { ok: PROBES },
            log_recent: { ok: RECORDS },
          },
        });
        await waitForBoot(s);
        await s.page.clock.runFor(400);
        await s.page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => {} } }));
        await s.page.$eval('#settings-btn', (b) => b.click());
        await s.page.waitForFunction(() => !document.getElementById('settings-modal').hidden);
        await drive(s);
        await dialogOpened(s.page);
        await animationsDone(s.page);
        await s.page.screenshot({ path: join(SHOTS, `settings-${name}-${lang}-${width}x${height}.png`) });
        assert.deepEqual(await s.page.evaluate(settingsProblems), [], `${name}`);
        assert.equal(await s.page.$eval('html', (h) => h.lang), lang);
        assert.deepEqual(s.consoleErrors, []);
        await s.close();
      }
    });
  }
}
