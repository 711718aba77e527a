// The play deck and the update modal in the real window: brivane-launcher under Xvfb against
// the stand-in website, driven into every state by the site's replies and by clicks, at
// 900 x 600 (Spanish, the longest texts) and 1100 x 700 (French). One deck run and one update
// run per size (tests/support/window_deck_drive.mjs); the shots are
// tests/screenshots/window-deck-*.png and window-update-*.png. For each size the window's
// geometry is checked at every (re)appearance, and the same states at that size get the
// shared layout and text checks in chromium. Skipped until the launcher and trovel are built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, settingsWith, UI_DIR, UPDATER_IDLE, USER, LONG_NAMED_USER } from './support/harness.mjs';
import { checkScreen, SHOTS, LAYOUTS } from './support/layout.mjs';
import { openDeck, status, progress } from './support/deck.mjs';
import { movedTo, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './support/site.mjs';
import {
  DEV_UPDATER_KEY, LAUNCHER, STUB_GAME, TROVEL, installBrowserStandIn, launcherEnv, packRelease, signInRoutes, signManifest, startSite,
  windowSkipReason, writeFile,
} from './support/window.mjs';

const DRIVER = join(UI_DIR, 'tests', 'support', 'window_deck_drive.mjs');
const skip = windowSkipReason({
  programs: [LAUNCHER, TROVEL],
  tools: ['xvfb-run', 'import', 'convert', 'xdotool', 'dbus-run-session', 'gnome-keyring-daemon', 'minisign', 'tar'],
});

/** The website's answers: the panels' endpoints (so that the connection watchdog stays calm) and the session. */
function siteScript() {
  const replies = movedTo(Date.now(), { news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, banner: BANNER });
  // No status banner: it would stand between the play button and the chips, where the
  // clicks are measured without it.
  const ok = (body) => ({ status: 200, body });
  return {
    'GET /api/launcher/notices': ok(replies.notices),
    'GET /api/news': ok(replies.news),
    'GET /api/launcher/discord': ok(replies.discord),
    'GET /api/launcher/streams': ok(replies.streams),
    ...SITE_SCRIPT,
  };
}

const SITE_SCRIPT = {
  ...signInRoutes({ ...LONG_NAMED_USER, role: 3 }),
  'GET /api/launcher/vote-status': { status: 401, body: 'unauthorized' },
  'GET /api/server-status': { status: 200, body: { online: true, players: 128 } },
};

/** The two releases of the game (1.1.0 changes one small file) and a signed manifest that
 *  declares a petabyte bundle, the closest real stand-in for a full disk. */
function publishGame(dir, www, storeBase) {
  const shared = { 'DofusInvoker.swf': randomBytes(200_000), 'data/maps.d2p': randomBytes(1024 * 1024), 'ui/theme.xml': "<theme name='e2e'/>" };
  const v1 = readFileSync(packRelease(dir, www, storeBase, { version: '1.0.0', game: STUB_GAME, extra: shared }), 'utf8');
  const v2 = readFileSync(packRelease(dir, www, storeBase, { version: '1.1.0', game: STUB_GAME, extra: { ...shared, 'ui/theme.xml': "<theme name='e2e 1.1'/>" } }), 'utf8');
  const huge = JSON.parse(v1);
  const bundle = `b3:${'ab'.repeat(32)}`;
  huge.bundles.push({ hash: bundle, size: 10 ** 15, members: [{ name: 'huge.bin', size: 10 ** 15, offset: 0 }] });
  huge.blobs.push({ hash: `b3:${'cd'.repeat(32)}`, size: 10 ** 15, bundle, destinations: [{ platform: 'macos', path: 'Dofus.app/Contents/Resources/huge.bin', mode: 33188 }] });
  const hugeText = JSON.stringify(huge, null, 2);
  const entry = (text) => ({ body: text, sig: signManifest(text) });
  return { v1: entry(v1), v2: entry(v2), huge: entry(hugeText) };
}

/** Release 1.3.0's program: it starts the real launcher that the update carried over. */
const NEW_PROGRAM = '#!/bin/sh\nexec "$(dirname "$0")/launcher-1.2.0" "$@"\n';

/** The launcher copied into an application folder of its own, and a signed release 1.3.0 of it. */
function publishLauncher(dir, www) {
  const app = join(dir, 'app', 'Lunvar');
  mkdirSync(app, { recursive: true });
  // The installed release: the real launcher, under a second name that the new release does not
  // list, so that it is carried over and the new release's program can start it.
  copyFileSync(LAUNCHER, join(app, 'brivane-launcher'));
  spawnSync('chmod', ['755', join(app, 'brivane-launcher')]);
  linkSync(join(app, 'brivane-launcher'), join(app, 'launcher-1.2.0'));
  writeFile(join(app, 'release-files.txt'), 'brivane-launcher\n');
  const release = join(dir, 'release');
  writeFile(join(release, 'Lunvar', 'brivane-launcher'), NEW_PROGRAM);
  spawnSync('chmod', ['755', join(release, 'Lunvar', 'brivane-launcher')]);
  writeFile(join(release, 'Lunvar', 'share', 'data.bin'), randomBytes(320 * 1024));
  writeFile(join(release, 'Lunvar', 'release-files.txt'), 'brivane-launcher\nshare\nshare/data.bin\n');
  const archive = 'Lunvar-1.3.0.tar.gz';
  const path = join(www, 'launcher-updates', archive);
  mkdirSync(join(www, 'launcher-updates'), { recursive: true });
  assert.equal(spawnSync('tar', ['-czf', path, '-C', release, 'Lunvar']).status, 0);
  const signed = spawnSync('minisign', ['-S', '-s', DEV_UPDATER_KEY, '-m', path, '-x', `${path}.minisig`, '-t', 'version:1.3.0'], { encoding: 'utf8', input: '' });
  assert.equal(signed.status, 0, signed.stderr);
  const feed = (version, base) => ({
    version, notes: 'Nouveautés', pub_date: '2026-12-01T12:00:00Z',
    platforms: { 'macos-x86_64': { url: `${base}/launcher-updates/${archive}`, signature: readFileSync(`${path}.minisig`, 'utf8') } },
  });
  return { launcher: join(app, 'brivane-launcher'), archive, feed };
}

const SIZES = [[900, 600, 'es'], [1100, 700, 'fr']];
const DECK_SHOTS = ['not-installed', 'cdn-offline', 'disk-full', 'downloading', 'ready', 'error', 'update', 'ready-offline', 'launch', 'running', 'quit-at-once'];
const UPDATE_SHOTS = ['found', 'installing', 'below-minimum'];

/** The shared layout and text checks on the states of the run, in chromium at the window's size. */
async function checkStatesInChromium(width, height, lang, total) {
  const MiB = 1024 * 1024;
  const deck = {
    'not-installed': status('not-installed', {}, { progress: progress(0, total) }),
    'cdn-offline': status('error', { message: 'manifest-unreachable' }, { manifestOffline: true, channel: 'beta' }),
    'disk-full': status('error', { message: `insufficient-disk-space:${2 * 10 ** 15 + 268435456}:${40 * 1024 * MiB}` }),
    downloading: status('downloading', { version: '1.0.0' }, { progress: progress(total / 3, total, 290 * 1024) }),
    ready: status('ready', { version: '1.0.0' }),
    error: status('error', { message: '1 file(s) tampered. Click Repair to redownload.' }),
    update: status('update', { from: '1.0.0', to: '1.1.0', deltaBytes: 40 }, { progress: progress(0, 40) }),
    'ready-offline': status('ready', { version: '1.1.0' }, { manifestOffline: true }),
    running: status('running', { version: '1.1.0', instanceId: 1 }),
  };
  const updater = (fields) => ({ ...UPDATER_IDLE, ...fields });
  const modal = {
    found: updater({ available_version: '1.3.0', auto_installing: true, installing: true }),
    installing: updater({ available_version: '1.3.0', auto_installing: true, installing: true, bytes_done: 160 * 1024, bytes_total: 321 * 1024 }),
    'below-minimum': updater({ min_version_violation: true, error: 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.' }),
  };
  const browser = await launchBrowser();
  try {
    const s = await openDeck(browser, {
      user: { ...USER, betaAccess: true },
      viewport: { width, height },
      answers: { settings_get: { ok: settingsWith(lang) }, game_status: { ok: null }, game_play: { pending: true } },
    });
    const { page } = s;
    await page.waitForFunction((l) => document.documentElement.lang === l && !document.body.classList.contains('is-booting'), lang);
    const check = (name, layout) => checkScreen(page, { lang, layout: LAYOUTS[layout], root: 'body', name: `window-${name}-${width}x${height}`, photo: false });
    for (const [state, record] of Object.entries(deck)) {
      const channel = record.channel === 'beta' ? 'beta' : 'live';
      await page.click(`.channel-tab[data-channel="${channel}"]`);
      await s.emit('game://status', record);
      await check(`deck-${state}`, 'deck');
    }
    await s.emit('game://status', status('ready', { version: '1.1.0' }));
    await page.click('#play-btn');
    await check('deck-launch', 'launch');
    await s.settle('game_play', { err: 'stopped' });
    await page.waitForFunction(() => document.getElementById('launch-splash').hidden);
    for (const toast of await page.$$('.check-toast')) await toast.evaluate((el) => el.remove());
    for (const [state, record] of Object.entries(modal)) {
      await s.emit('launcher://update-status', record);
      await check(`update-${state}`, 'modal');
    }
    await s.close();
  } finally {
    await browser.close();
  }
}

for (const [width, height, lang] of SIZES) {
  test(`play deck and update modal in the real window under Xvfb at ${width} x ${height} (${lang})`, { skip: skip ?? false, timeout: 420_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'brivane-window-deck-'));
    const home = join(dir, 'home');
    const www = join(dir, 'www');
    const shots = join(dir, 'shots');
    const stubDir = join(dir, 'stub');
    for (const d of [home, www, shots, stubDir]) mkdirSync(d, { recursive: true });
    const siteLog = join(dir, 'requests.log');
    const { site, port } = await startSite(dir, siteScript(), { root: www, log: siteLog });
    try {
      const base = `http://127.0.0.1:${port}`;
      const manifests = publishGame(dir, www, `${base}/store/`);
      const update = publishLauncher(dir, www);
      installBrowserStandIn(home);
      writeFile(join(home, 'Library', 'Application Support', 'com.brivane.launcher', 'launcher-settings.json'), JSON.stringify(settingsWith(lang)));
      const env = launcherEnv(home, base, {
        BRIVANE_GAME_MANIFEST_URL: `${base}/live/manifest.json`,
        BRIVANE_GAME_BETA_MANIFEST_URL: `${base}/beta/manifest.json`,
        BRIVANE_STUB_DIR: stubDir,
      });
      const storeBytes = readdirSync(join(www, 'store'), { recursive: true })
        .map((rel) => statSync(join(www, 'store', rel))).filter((st) => st.isFile()).reduce((sum, st) => sum + st.size, 0);
      const config = join(dir, 'drive.json');
      writeFileSync(config, JSON.stringify({
        launcher: LAUNCHER, updateLauncher: update.launcher, windowName: 'Lunvar', width, height, lang, sitePort: port, siteLog,
        installRoot: join(home, 'Library', 'Application Support', 'Brivane', 'game'), stubDir, shots, manifests,
        storeRate: 160 * 1024, archiveRate: 16 * 1024, archive: update.archive, minVersion: '9.0.0',
        feed: { offer: update.feed('1.3.0', base), none: update.feed('1.2.0', base) },
      }));
      const run = spawnSync('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, 'dbus-run-session', '--', process.execPath, DRIVER, config], {
        env, encoding: 'utf8', timeout: 400_000,
      });
      for (const name of readdirSync(shots)) {
        const [kind, ...rest] = name.replace(/\.png$/, '').split('-');
        copyFileSync(join(shots, name), join(SHOTS, `window-${kind}-${rest.join('-') || 'shot'}-${width}x${height}.png`));
      }
      const line = run.stdout.trim().split('\n').pop();
      assert.ok(line && line.startsWith('{'), `no result from the driver: ${run.stderr}`);
      const result = JSON.parse(line);
      if (process.env.WINDOW_TIMELINE) console.log((result.timeline ?? []).join('\n'));
      assert.equal(result.error, undefined, `${result.error}\n${result.launcherLog}`);
      assert.deepEqual(result.shots, [...DECK_SHOTS.map((s) => `deck-${s}`), ...UPDATE_SHOTS.map((s) => `update-${s}`)]);
      // The launch overlay hides the deck under it: the play button's label stays dark.
      assert.ok(result.behindLaunch < 0.12, `the deck shows through the launch overlay (brightest ${result.behindLaunch})`);
      for (const g of result.geometry) assert.deepEqual([g.x, g.y, g.width, g.height], [0, 0, width, height], g.what);
      // Each shot shows the window drawn: not one flat colour (no window, or a page not painted).
      for (const name of result.shots) {
        const spread = spawnSync('convert', [join(shots, `${name}.png`), '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:'], { encoding: 'utf8' });
        assert.ok(Number(spread.stdout) > 0.02, `${name} shows no window (${spread.stdout})`);
      }
      // The update run ended in the restarted launcher: the release replaced the application folder.
      assert.equal(readFileSync(update.launcher, 'utf8'), NEW_PROGRAM);
      assert.ok(readdirSync(stubDir).some((n) => n.startsWith('instance-')), 'the game client was started');

      await checkStatesInChromium(width, height, lang, storeBytes);
    } finally {
      site.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
