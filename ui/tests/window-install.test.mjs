// End to end in the real window: brivane-launcher under Xvfb against the stand-in website, which
// serves a release packed by trovel. The player signs in through a browser stand-in (which
// first floods the sign-in port with a thousand connections, opened and closed), presses the
// play button, and the release is installed; the screen then shows "ready"
// (tests/screenshots/window-ready.png). Skipped until the launcher and trovel are built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR, USER } from './support/harness.mjs';
import { LAUNCHER, TROVEL, callbackStatuses, installBrowserStandIn, packRelease, signInRoutes, startSite, windowSkipReason } from './support/window.mjs';

const DRIVER = join(UI_DIR, 'tests', 'support', 'window_drive.mjs');
const VERSION = '1.0.0';

const skip = windowSkipReason({
  programs: [LAUNCHER, TROVEL],
  tools: ['xvfb-run', 'import', 'xdotool', 'dbus-run-session', 'gnome-keyring-daemon'],
});

const SITE_SCRIPT = signInRoutes({ ...USER, betaAccess: false });

test('install a packed release from the play button in the real window and see "ready"', { skip: skip ?? false, timeout: 300_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-window-install-'));
  const home = join(dir, 'home');
  const www = join(dir, 'www');
  mkdirSync(home);
  mkdirSync(www);
  const siteLog = join(dir, 'requests.log');
  const { site, port } = await startSite(dir, SITE_SCRIPT, { root: www, log: siteLog });
  try {
    const base = `http://127.0.0.1:${port}`;
    const published = packRelease(dir, www, `${base}/store/`, { version: VERSION });
    installBrowserStandIn(home, { flood: 1000 });
    const shot = join(dir, 'window-ready.png');
    const installedManifest = join(home, 'Library', 'Application Support', 'Brivane', 'game', 'installed-manifest.json');
    const env = {
      ...process.env, HOME: home, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      BRIVANE_WEBSITE_BASE: base,
      BRIVANE_GAME_MANIFEST_URL: `${base}/manifest-${VERSION}.json`,
      BRIVANE_UPDATER_URL: `${base}/launcher-updates/latest.json`,
    };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'BRIVANE_GAME_INSTALL_DIR', 'BROWSER']) delete env[name];
    const config = join(dir, 'drive.json');
    writeFileSync(config, JSON.stringify({
      launcher: LAUNCHER, windowName: 'Lunvar', siteLog, manifestUrl: env.BRIVANE_GAME_MANIFEST_URL, installedManifest, shot,
    }));
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', process.execPath, DRIVER, config], {
      env, encoding: 'utf8', timeout: 280_000,
    });
    if (existsSync(shot)) {
      mkdirSync(join(UI_DIR, 'tests', 'screenshots'), { recursive: true });
      copyFileSync(shot, join(UI_DIR, 'tests', 'screenshots', 'window-ready.png'));
    }
    const line = run.stdout.trim().split('\n').pop();
    assert.ok(line && line.startsWith('{'), `no result from the driver: ${run.stderr}`);
    // The callback after the flood signed the player in.
    assert.equal(existsSync(callbackStatuses(home)) ? readFileSync(callbackStatuses(home), 'utf8') : 'none', '200\n');
    assert.deepEqual(JSON.parse(line), { ok: true });

    assert.deepEqual(JSON.parse(readFileSync(installedManifest, 'utf8')), JSON.parse(readFileSync(published, 'utf8')));
    const paths = readFileSync(siteLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).path);
    assert.ok(paths.some((p) => p.startsWith('/store/')), 'store objects were downloaded');
  } finally {
    site.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
