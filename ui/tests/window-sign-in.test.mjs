// End to end in the real window: brivane-launcher under Xvfb against the stand-in website. Two
// sign-ins wait at once (the page's process ended during the first, the player signed in again
// on the page brought back); the first then ends in an error and closes its port, and the
// retry's callback still signs the player in (build/test-screenshots/window-sign-in-retry.png).
// The walk plays the browser (tests/support/window_sign_in_drive.mjs). Skipped until the
// launcher is built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { LAUNCHER, SCREENSHOTS, installAddressRecorder, launcherEnv, openedAddresses, startSite, windowSkipReason } from './support/window.mjs';

const DRIVER = join(UI_DIR, 'tests', 'support', 'window_sign_in_drive.mjs');

const skip = windowSkipReason({ tools: ['xvfb-run', 'import', 'xdotool', 'dbus-run-session', 'gnome-keyring-daemon'] });

const SITE_SCRIPT = {
  'GET /api/launcher/min-version': { status: 200, body: { minVersion: null } },
  'POST /api/launcher/exchange': {
    status: 200,
    body: {
      accessToken: 'e2e-access', refreshToken: 'e2e-refresh', accessExpiresAt: '2099-01-01T00:00:00+00:00',
      user: { id: 42, login: 'selene', nickname: 'Sélène', role: 3, betaAccess: false },
    },
  },
};

test('the end of an older sign-in leaves the retry its callback', { skip: skip ?? false, timeout: 240_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-window-sign-in-'));
  const home = join(dir, 'home');
  mkdirSync(home);
  const { site, port } = await startSite(dir, SITE_SCRIPT);
  try {
    const base = `http://127.0.0.1:${port}`;
    installAddressRecorder(home);
    const shot = join(dir, 'window-sign-in-retry.png');
    const config = join(dir, 'drive.json');
    writeFileSync(config, JSON.stringify({ launcher: LAUNCHER, windowName: 'Lunvar', addresses: openedAddresses(home), shot }));
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', process.execPath, DRIVER, config], {
      env: launcherEnv(home, base, { BRIVANE_GAME_MANIFEST_URL: `${base}/manifest.json` }), encoding: 'utf8', timeout: 220_000,
    });
    if (existsSync(shot)) {
      mkdirSync(SCREENSHOTS, { recursive: true });
      copyFileSync(shot, join(SCREENSHOTS, 'window-sign-in-retry.png'));
    }
    const line = run.stdout.trim().split('\n').pop();
    assert.ok(line && line.startsWith('{'), `no result from the driver: ${run.stderr}`);
    const result = JSON.parse(line);
    // 400, "no pending state": the older sign-in's end cleared the retry's state.
    assert.equal(result.callback, 200, `the retry's callback: ${line}`);
    assert.equal(result.ok, true, line);
  } finally {
    site.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
