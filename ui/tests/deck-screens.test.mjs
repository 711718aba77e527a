// Every state of the play deck, the launch overlay, the chips' toast and the update modal at
// the window's minimum and default sizes: screenshots into tests/screenshots/ (looked at by a
// person), and checks that nothing overlaps, leaves the window or is cut off, and that every
// keyed text is the language's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, settingsWith, UPDATER_IDLE, LONG_NAMED_USER } from './support/harness.mjs';
import { checkScreen, LAYOUTS } from './support/layout.mjs';
import { openDeck, status, progress, MiB, GiB } from './support/deck.mjs';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// The check chip's pause before its toast (game.js).
const CHIP_SETTLE_MS = 450;

const GAME_STATES = {
  'not-installed': status('not-installed', {}, { progress: progress(0, 2.4 * GiB) }),
  downloading: status('downloading', { version: '1.4.2' }, { progress: progress(812 * MiB, 2.4 * GiB, 11.6 * MiB) }),
  'disk-full': status('error', { message: `insufficient-disk-space:${5 * GiB}:${GiB}` }),
  'cdn-offline': status('error', { message: 'manifest-unreachable' }, { manifestOffline: true }),
  update: status('update', { from: '1.4.2', to: '1.5.0', deltaBytes: 318 * MiB }, { progress: progress(0, 318 * MiB) }),
  verifying: status('verifying'),
  ready: status('ready', { version: '1.5.0' }),
  'ready-offline': status('ready', { version: '1.5.0' }, { manifestOffline: true }),
  running: status('running', { version: '1.5.0', instanceId: 1 }),
  error: status('error', { message: 'Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.' }),
  'beta-ready': status('ready', { version: '2.0.0-beta.3' }, { channel: 'beta' }),
};

const updater = (fields) => ({ ...UPDATER_IDLE, ...fields });
const MODAL_STATES = {
  found: updater({ available_version: '1.3.0', auto_installing: true }),
  installing: updater({ available_version: '1.3.0', auto_installing: true, installing: true, bytes_done: 23.4 * MiB, bytes_total: 61.9 * MiB }),
  'installing-unsized': updater({ available_version: '1.3.0', installing: true, bytes_done: 23.4 * MiB, bytes_total: null }),
  finished: updater({ available_version: '1.3.0', finished: true, bytes_done: 61.9 * MiB, bytes_total: 61.9 * MiB }),
  available: updater({ available_version: '1.3.0' }),
  'install-failed': updater({ available_version: '1.3.0', error: 'install failed: install: signature verification failed for the downloaded archive' }),
  'below-minimum': updater({ min_version_violation: true, error: 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.' }),
};

// Each size is photographed in one language (Spanish has the longest texts) and checked without
// photographs in the other two.
for (const [width, height, photographed] of [[900, 600, 'es'], [1100, 700, 'fr']]) {
  for (const lang of ['fr', 'en', 'es']) {
    const photo = lang === photographed;
    test(`${lang} at ${width} x ${height}: every state of the play deck, the launch overlay and the update modal${photo ? ', photographed' : ''}`, async () => {
      // On a paused clock: the chips' toast stays up until the clock moves, however slow the machine.
      const s = await openDeck(browser, {
        user: LONG_NAMED_USER,
        viewport: { width, height },
        clock: true,
        answers: { settings_get: { ok: settingsWith(lang) }, game_status: { ok: null }, game_play: { pending: true } },
      });
      const { page } = s;
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.waitForFunction(() => !document.body.classList.contains('is-booting'));
      const shot = (state, layout) => checkScreen(page, { lang, layout: LAYOUTS[layout], root: 'body', name: `${state}-${lang}-${width}x${height}`, photo });

      for (const [state, record] of Object.entries(GAME_STATES)) {
        if (record.channel === 'beta') await page.click('.channel-tab[data-channel="beta"]');
        await s.emit('game://status', record);
        await shot(`deck-${state}`, 'deck');
      }
      const asked = (await s.invoked('game_status')).length;
      await page.click('#check-updates-btn');
      await page.waitForFunction((n) => window.__fake.invoked('game_status').length > n, asked);
      await page.clock.runFor(CHIP_SETTLE_MS + 50);
      await page.waitForSelector('.check-toast.is-in');
      await shot('deck-toast', 'deck');

      await page.click('#play-btn');
      await shot('launch', 'launch');
      await s.settle('game_play', { err: 'launch refused' });
      await page.waitForFunction(() => document.getElementById('launch-splash').hidden);

      // The chips' toast lies above the modal; photograph the modal on its own.
      await page.evaluate(() => { for (const toast of document.querySelectorAll('.check-toast')) toast.remove(); });
      for (const [state, record] of Object.entries(MODAL_STATES)) {
        await s.emit('launcher://update-status', record);
        await shot(`update-${state}`, 'modal');
      }
      assert.deepEqual(s.consoleErrors, []);
      await s.close();
    });
  }
}
