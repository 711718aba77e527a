// The website panels, the settings dialog and the log viewer in the real window: brivane-launcher
// under Xvfb against the stand-in website, at 900 x 600 and 1100 x 700, one launcher run per
// size walking through every state as a player would (tests/support/window_panels.mjs): the
// sign-in screen's feed, the main screen's panels, the notice centre, the message view, each
// settings tab with its footer statuses, the log viewer, then the website gone quiet and the
// watchdog's overlay. Each state is photographed into tests/screenshots/window-WxH-NAME.png,
// the window's geometry is checked, and the same state in chromium at that size gets the
// shared layout and text checks. Skipped until the launcher has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { SHOTS } from './support/layout.mjs';
import { LAUNCHER, pagesNewerThan, startSite, windowSkipReason } from './support/window.mjs';
import { PANEL_ROUTES, PLAYER, panelReplies, prepareHome } from './support/window_panels.mjs';

const DRIVER = join(UI_DIR, 'tests', 'support', 'window_panels.mjs');
const skip = windowSkipReason({ tools: ['xvfb-run', 'import', 'xdotool', 'dbus-run-session', 'gnome-keyring-daemon'] });

/** The stand-in website: the sign-in, every endpoint the panels read, no launcher update. */
function siteScript() {
  const replies = panelReplies(Date.now());
  const ok = (body) => ({ status: 200, body });
  return {
    'GET /api/launcher/min-version': ok({ minVersion: null }),
    'POST /api/launcher/exchange': ok({ accessToken: 'window-access', refreshToken: 'window-refresh', accessExpiresAt: '@now+3600', user: PLAYER }),
    'POST /api/launcher/refresh': { status: 401, body: { error: 'invalid refresh token' } },
    'GET /launcher-updates/latest.json': { status: 204 },
    [PANEL_ROUTES.serverStatus]: ok({ online: true, players: 128 }),
    [PANEL_ROUTES.statusBanner]: ok(replies.statusBanner),
    [PANEL_ROUTES.notices]: ok(replies.notices),
    [PANEL_ROUTES.news]: ok(replies.news),
    [PANEL_ROUTES.discord]: ok(replies.discord),
    [PANEL_ROUTES.streams]: ok(replies.streams),
    [PANEL_ROUTES.voteReminder]: ok({ canVote: false }),
  };
}

const STATES = [
  'login', 'main', 'notices', 'message',
  'settings-general-languages', 'settings-dirty', 'settings-saved', 'settings-game', 'settings-updates-checked',
  'settings-network-testing', 'settings-network-results',
  'logs-first-load', 'logs-filtered', 'logs-search', 'logs-row-open', 'logs-copied', 'logs-empty',
  'settings-about', 'settings-reset-done', 'settings-save-error', 'settings-saved-again', 'offline', 'watchdog',
];

/** Runs a program to its end (killed past `timeout` ms); answers its output, as spawnSync does, without holding up the other walk. */
function run(command, args, { env, timeout }) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.once('close', () => { clearTimeout(timer); resolve({ stdout, stderr }); });
  });
}

// French and English first, then the language picked in the settings dialog for the rest. The
// two walks run at the same time where the cores allow it: each spends most of its time
// waiting on the window and the website's pollers.
const SIZES = [[900, 600, 'fr', 'es'], [1100, 700, 'en', 'fr']];
const together = availableParallelism() >= 4 ? SIZES.length : 1;
test('every panel, settings and log viewer state in the real window', { skip: skip ?? false, concurrency: together, timeout: 1_200_000 }, async (t) => {
  await Promise.all(SIZES.map(([width, height, lang, switchTo]) => t.test(`at ${width} x ${height}`, { timeout: 600_000 }, async () => {
    assert.deepEqual(pagesNewerThan(LAUNCHER), [], `${LAUNCHER} embeds older pages than its twins show: build it again`);
    const dir = mkdtempSync(join(tmpdir(), 'brivane-window-panels-'));
    const home = join(dir, 'home');
    const siteLog = join(dir, 'requests.log');
    prepareHome(home, lang);
    const { site, port } = await startSite(dir, siteScript(), { log: siteLog });
    try {
      const base = `http://127.0.0.1:${port}`;
      const config = {
        launcher: LAUNCHER, windowName: 'Lunvar', width, height, lang, switchTo, home, siteLog, site: base,
        manifestUrl: `${base}/manifest-live.json`, shots: SHOTS, prefix: `window-${width}x${height}`,
      };
      const configFile = join(dir, 'walk.json');
      writeFileSync(configFile, JSON.stringify(config));
      const env = {
        ...process.env, HOME: home, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1',
        BRIVANE_WEBSITE_BASE: base, BRIVANE_GAME_MANIFEST_URL: config.manifestUrl,
        BRIVANE_UPDATER_URL: `${base}/launcher-updates/latest.json`,
      };
      for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'BRIVANE_GAME_INSTALL_DIR', 'BROWSER']) delete env[name];
      mkdirSync(SHOTS, { recursive: true });
      const walk = await run('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, 'dbus-run-session', '--', process.execPath, DRIVER, configFile], {
        env, timeout: 580_000,
      });
      const line = walk.stdout.trim().split('\n').pop();
      assert.ok(line && line.startsWith('{'), `no result from the walk: ${walk.stderr}`);
      const result = JSON.parse(line);
      assert.equal(result.error, null, `${result.error}\n${result.launcherLog}`);
      // The whole window is on the screen, and so in every shot, at the size asked for.
      assert.deepEqual(result.geometry, { x: 0, y: 0, width, height });
      const faults = result.shots.filter((s) => s.problems.length > 0).map((s) => `${s.name} (${s.lang}): ${s.problems.join('; ')}`);
      assert.equal(result.launcherExit, null, `the launcher ended during the walk: ${JSON.stringify(result.launcherExit)}\n${result.launcherLog}`);
      assert.deepEqual(result.shots.map((s) => s.name), STATES);
      assert.deepEqual(faults, []);
      assert.deepEqual([...new Set(result.shots.map((s) => s.lang))].sort(), [...new Set([lang, switchTo, 'fr'])].sort(), 'the languages shown');
    } finally {
      site.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  })));
});
