// The pages in WebKitGTK, the engine of the launcher's window: served from a URL scheme of
// their own under the pages' policy, with the page-side API stand-in, photographed under Xvfb
// (tests/screenshots/webkit-*.png). Skipped where Xvfb or WebKitGTK's Python bindings are missing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { settingsWith, USER } from './support/harness.mjs';
import { settingsProblems } from './support/layout.mjs';
import { GAME_STUB, SHOTS, SETTLED, settledWith, showInWebKit, webkitSkipReason } from './support/webkit.mjs';

const emit = (event, payload) => `window.__fake.emit(${JSON.stringify(event)}, ${JSON.stringify(payload)}); 0`;

const shown = (id) => `!document.getElementById('${id}').hidden`;
const MAIN_SHOWN = "document.getElementById('screen-main').classList.contains('is-visible') && !document.body.classList.contains('is-booting')";

const SHELL_STEPS = [
  { until: SETTLED, shot: 'login' },
  { js: emit('auth:ready', { user: { ...USER, role: 7 } }), until: settledWith(MAIN_SHOWN), shot: 'main' },
  { js: "document.getElementById('user-menu-toggle').click(); 0", until: settledWith(shown('user-menu')), shot: 'menu' },
  { js: emit('auth:server-down', { message: 'down', source: 'silent-refresh' }), until: settledWith("document.body.classList.contains('is-boot-error')"), shot: 'error' },
  { js: "JSON.stringify([document.documentElement.style.zoom, document.documentElement.lang])" },
];

function show({ width, height, lang, steps = SHELL_STEPS, overrides = GAME_STUB, answers = {}, prefix = 'webkit' }) {
  return showInWebKit({
    width, height, steps, overrides, prefix: `${prefix}-${lang}-${width}x${height}-`,
    answers: { settings_get: { ok: settingsWith(lang) }, ...answers },
  });
}

const skip = webkitSkipReason();
mkdirSync(SHOTS, { recursive: true });

for (const [width, height, lang] of [[900, 600, 'fr'], [1100, 700, 'es']]) {
  test(`WebKitGTK: ${lang} at ${width} x ${height}`, { skip, timeout: 320_000 }, () => {
    const result = show({ width, height, lang });
    assert.deepEqual(result.errors, []);
    assert.deepEqual(result.violations, []);
    assert.equal(result.shots.length, 4);
    for (const shot of result.shots) assert.ok(existsSync(shot), shot);
  });
}

// The play deck, the launch overlay and the update modal with the real modules.
const MiB = 1024 * 1024;
const game = (state, extra = {}) => emit('game://status', { state, progress: null, manifestOffline: false, channel: 'live', ...extra });
const update = (fields) => emit('launcher://update-status', {
  current_version: '1.2.0', available_version: null, notes: null, min_version_violation: false, auto_installing: false,
  installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null, ...fields,
});
const deckIs = (state) => settledWith(`document.getElementById('play-btn').dataset.state === '${state}'`);
const DECK_STEPS = [
  { js: emit('auth:ready', { user: USER }), until: settledWith(`${MAIN_SHOWN} && window.__fake.invoked('game_status').length > 0`) },
  { js: game({ kind: 'downloading', version: '1.4.2' }, { progress: { bytesDone: 812 * MiB, bytesTotal: 2400 * MiB, bytesPerSec: 11.6 * MiB, chunksDone: 1, chunksTotal: 3 } }), until: deckIs('downloading'), shot: 'deck-downloading' },
  { js: game({ kind: 'error', message: 'game executable not found at /home/player/Library/Application Support/Brivane/game/Dofus.app/Contents/MacOS/Dofus; '.repeat(4) }, { manifestOffline: true }), until: deckIs('error'), shot: 'deck-error' },
  { js: `${game({ kind: 'ready', version: '1.5.0' })}; document.getElementById('play-btn').click(); 0`, until: settledWith(shown('launch-splash')), shot: 'launch' },
  { js: "window.__fake.settle('game_play', { err: 'refused' }); 0", until: settledWith("document.getElementById('launch-splash').hidden") },
  { js: update({ available_version: '1.3.0', installing: true, bytes_done: 23.4 * MiB, bytes_total: 61.9 * MiB }), until: settledWith(shown('forced-update')), shot: 'update-installing' },
  { js: update({ min_version_violation: true, error: 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.' }), until: settledWith("document.getElementById('forced-update-title').dataset.i18n === 'update.forced.title.required'"), shot: 'update-below-minimum' },
];

for (const [width, height, lang] of [[900, 600, 'es'], [1100, 700, 'fr']]) {
  test(`WebKitGTK: play deck, launch overlay and update modal, ${lang} at ${width} x ${height}`, { skip, timeout: 320_000 }, () => {
    const result = show({
      width, height, lang, steps: DECK_STEPS, overrides: {}, prefix: 'webkit-deck',
      answers: { game_status: { ok: null }, game_play: { pending: true } },
    });
    assert.deepEqual(result.errors, []);
    assert.deepEqual(result.violations, []);
    assert.equal(result.shots.length, 5);
    for (const shot of result.shots) assert.ok(existsSync(shot), shot);
  });
}

// The settings dialog in the window's engine: General, the Logs tab with its share notice up
// and About, each photographed once the dialog is opaque, with the dialog's layout checks.
const RECORDS = Array.from({ length: 40 }, (_, i) => ({
  t: `2026-05-18T17:25:${String(i).padStart(2, '0')}.123456Z`, level: ['info', 'warn', 'error'][i % 3], src: 'launcher', msg: `event number ${i}`, fields: {},
}));
const tab = (name) => `document.querySelector('.settings__tab[data-tab="${name}"]').click(); 0`;
const check = (name) => ({
  js: `JSON.stringify({ opacity: [...document.querySelectorAll('#settings-modal, #settings-modal .modal__panel')].map((el) => getComputedStyle(el).opacity), problems: (${settingsProblems})() })`,
  collect: name,
});
const SETTINGS_STEPS = [
  { js: "Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => {} } }); document.getElementById('settings-btn').click(); 0", until: settledWith("document.querySelector('.settings__tab.is-active[data-tab=\"general\"]') && document.querySelector('#settings-content .settings__group')"), shot: 'general' },
  check('general'),
  { js: tab('logs'), until: "document.querySelectorAll('.logrow').length > 0" },
  { js: "document.querySelector('.logs__search-row .btn').click(); 0", until: settledWith("document.querySelector('.logs-toast.is-in')"), shot: 'logs' },
  check('logs'),
  { until: "!document.querySelector('.logs-toast')" }, // the notice has gone
  { js: tab('about'), until: settledWith("document.querySelectorAll('.about__link-btn').length === 4"), shot: 'about' },
  check('about'),
];

for (const [width, height, lang] of [[900, 600, 'fr'], [1100, 700, 'en']]) {
  test(`WebKitGTK: settings dialog, ${lang} at ${width} x ${height}`, { skip, timeout: 320_000 }, () => {
    const result = show({
      width, height, lang, steps: SETTINGS_STEPS, prefix: 'webkit-settings',
      answers: { log_recent: { ok: RECORDS }, game_install_root: { ok: { root: '/home/selene/.local/share/Lunvar/game/live', installed: true } } },
    });
    assert.deepEqual(result.errors, []);
    assert.deepEqual(result.violations, []);
    assert.deepEqual(Object.keys(result.collected ?? {}), ['general', 'logs', 'about']);
    for (const [name, { opacity, problems }] of Object.entries(result.collected)) {
      assert.deepEqual(opacity, ['1', '1'], `${name}: the dialog is opaque`);
      assert.deepEqual(problems, [], name);
    }
    for (const shot of result.shots) assert.ok(existsSync(shot), shot);
  });
}
