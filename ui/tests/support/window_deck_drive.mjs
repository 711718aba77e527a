// Walks brivane-launcher through every state of the play deck and of the update modal inside
// Xvfb and a private D-Bus session, as a player and the website would, photographing the
// screen at each one:
//
//     node window_deck_drive.mjs CONFIG.json       (run under xvfb-run and dbus-run-session)
//
// CONFIG (written by window-deck.test.mjs): launcher, updateLauncher (a copy in an application
// folder of its own, which the self-update replaces), windowName, width, height, lang, sitePort,
// siteLog, installRoot, stubDir, shots (folder), and the replies the site switches between
// (manifests: { name: { body, sig } }, feed: { offer, none }, archive).
//
// The deck run (by a launcher that cannot update itself, a release offered all along) signs
// in, then the site's replies change between clicks: the beta manifest is
// unreachable, a signed manifest declares more than the disk holds, the store is served slowly,
// a file of the install is damaged before a verification, a newer release is published with
// a slow second manifest fetch (so "update" stands before the automatic update starts), the
// manifest goes away again, and a stub game client is launched. The update run starts the
// copy whose first check finds a release and installs it from a slow archive; the launcher
// restarts itself and finds its version below the website's minimum.
//
// The window is sized to the screen and moved to its corner whenever it (re)appears, and its
// geometry is recorded. Clicks land where the same pages in chromium, at the window's size,
// have the buttons. Prints one JSON line: {"shots": [...], "geometry": [...]} or with "error".
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShell, settingsWith, waitForBoot, USER } from './harness.mjs';
import { openDeck, status, progress } from './deck.mjs';
import { route } from './window.mjs';
import { LauncherLog, WALK_LOG_FILTER, click, clickAheadOfThePage, noLateTooltip, requests, startKeyring, stop, until, windowGeometry, xdotool } from './window_drive.mjs';

/** The page's record of a game that quit under the launch overlay: the window stays shown. */
const KEPT = 'game ended under the launch overlay — window kept';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const shots = [];
const geometry = [];
let behindLaunch = null;
const timeline = [];
const started = Date.now();
const launcherLogFile = new LauncherLog(process.env.HOME);
const walkEnv = { ...process.env, BRIVANE_LAUNCHER_LOG: WALK_LOG_FILTER };

/**
 * The same page in chromium at the window's size, signed in, shown the kind of record the
 * launcher shows before each click: the deck moves its parts with the state (a banner or a
 * chip more or less), so a button's centre is measured in the state it is pressed in.
 */
async function openMirror(browser) {
  const s = await openDeck(browser, {
    viewport: { width: config.width, height: config.height },
    user: { ...USER, betaAccess: true },
    answers: { settings_get: { ok: settingsWith(config.lang) }, game_status: { ok: null } },
  });
  let channel = 'live';
  return {
    async box(selector) {
      const b = await s.page.locator(selector).boundingBox();
      return { x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
    },
    async centre(selector, record) {
      if (record) {
        const wanted = record.channel === 'beta' ? 'beta' : 'live';
        if (wanted !== channel) await s.page.click(`.channel-tab[data-channel="${wanted}"]`);
        channel = wanted;
        await s.emit('game://status', record);
        await s.page.waitForFunction((kind) => document.getElementById('play-btn').dataset.state === kind, record.state.kind);
      }
      const box = await s.page.locator(selector).boundingBox();
      return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    },
  };
}

/** The centre of the sign-in button, as the window shows it before anyone is signed in. */
async function signInCentre(browser) {
  const s = await openShell(browser, {
    viewport: { width: config.width, height: config.height },
    gameStub: false,
    answers: { settings_get: { ok: settingsWith(config.lang) } },
  });
  await waitForBoot(s);
  await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
  const box = await s.page.locator('#login-btn').boundingBox();
  await s.close();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

/** Waits for the launcher's window, sizes it to the screen at its corner, records its geometry. */
async function placeWindow(what) {
  const first = await until(`the window (${what})`, () => windowGeometry(config.windowName), 30_000);
  xdotool('windowsize', '--sync', first.id, String(config.width), String(config.height));
  xdotool('windowmove', '--sync', first.id, '0', '0');
  // The X server reports the new place a moment after the request; a window that never gets
  // there is recorded where it is, and the caller's check names it.
  const placed = (g) => g && g.x === 0 && g.y === 0 && g.width === config.width && g.height === config.height;
  const win = await until(`the window at 0, 0 (${what})`, () => {
    const g = windowGeometry(config.windowName);
    return placed(g) && g;
  }, 10_000).catch(() => windowGeometry(config.windowName) ?? first);
  geometry.push({ what, x: win.x, y: win.y, width: win.width, height: win.height });
  return win;
}

function shoot(name) {
  const file = join(config.shots, `${name}.png`);
  spawnSync('import', ['-window', 'root', file]);
  shots.push(name);
  timeline.push(`${name} ${((Date.now() - started) / 1000).toFixed(1)} s`);
  // Also as it happens: a run cut off by the caller's time limit still shows how far it got.
  process.stderr.write(`window-deck: ${timeline.at(-1)}\n`);
}

const NOT_INSTALLED = status('not-installed', {}, { progress: progress(0, 3.2 * 1024 * 1024) });
const READY = status('ready', { version: '1.0.0' });
const log = () => requests(config.siteLog);
const count = (path) => log().filter((r) => r.path === path).length;

/** Waits until `path` has been requested more than `before` times. */
function requested(path, before, ms = 30_000) {
  return until(`a request of ${path}`, () => count(path) > before, ms);
}

/** Lets the site's replies held under `name` go on. */
async function release(port, name) {
  const res = await fetch(`http://127.0.0.1:${port}/__control/release`, { method: 'POST', body: JSON.stringify({ name }) });
  if (res.status !== 204) throw new Error(`release ${name}: ${res.status}`);
}

const bytes = (text) => ({ status: 200, body_base64: Buffer.from(text).toString('base64') });

async function publish(name, { delaySecond } = {}) {
  const { body, sig } = config.manifests[name];
  const manifest = delaySecond ? { sequence: [bytes(body), { ...bytes(body), delay: delaySecond }] } : bytes(body);
  const signature = delaySecond ? { sequence: [bytes(sig), { ...bytes(sig), delay: delaySecond }] } : bytes(sig);
  await route(config.sitePort, 'GET /live/manifest.json', manifest);
  await route(config.sitePort, 'GET /live/manifest.json.sig', signature);
}

async function unpublish() {
  await route(config.sitePort, 'GET /live/manifest.json', { status: 503, body: 'down' });
  await route(config.sitePort, 'GET /live/manifest.json.sig', { status: 503, body: 'down' });
}

const installedVersion = () => {
  const file = join(config.installRoot, 'installed-manifest.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).version : null;
};

async function deckRun(browser) {
  let launcherLog = '';
  const start = () => {
    const child = spawn(config.launcher, [], { stdio: ['ignore', 'ignore', 'pipe'], env: walkEnv });
    child.stderr.on('data', (chunk) => { launcherLog = (launcherLog + chunk).slice(-20000); });
    return child;
  };
  await publish('v1');
  // A new launcher is offered all along: this launcher, outside an application folder of its
  // own, cannot install it, and the pages stay open to the player.
  await route(config.sitePort, 'GET /launcher-updates/latest.json', { status: 200, body: config.feed.offer });
  const page = launcherLogFile;
  const began = page.mark();
  const launcher = start();
  /** Clicks at `at` and waits for the page to settle after it, with `more` as log.settled takes it. */
  const press = async (at, what, more = {}) => {
    const before = page.mark();
    click(win, at);
    await page.settled(what, before, { inputs: 1, ...more });
    return before;
  };
  let win;
  try {
    // Measured while the launcher boots.
    const login = await signInCentre(browser);
    const mirror = await openMirror(browser);
    win = await placeWindow('deck: start');
    // The sign-in screen takes the click once the splash over it has faded out: one click then.
    await page.settled('with the sign-in screen shown', await page.seen('splash faded out', began, 60_000));
    click(win, login);
    await until('the sign-in exchange', () => count('/api/launcher/exchange') > 0, 30_000);
    await until('the status checks of both channels', () => {
      const after = log().slice(log().findIndex((r) => r.path === '/api/launcher/exchange'));
      return after.some((r) => r.path === '/live/manifest.json.sig') && after.some((r) => r.path === '/beta/manifest.json');
    }, 30_000);
    // Both channels' status calls answered, the deck painted.
    await page.settled('showing "not installed"', await page.seen('auth ready', began), { replies: 2, idle: true });
    shoot('deck-not-installed');

    await press(await mirror.centre('.channel-tab[data-channel="beta"]', NOT_INSTALLED), 'on the beta channel', { idle: true });
    shoot('deck-cdn-offline');
    await press(await mirror.centre('.channel-tab[data-channel="live"]', status('error', { message: 'manifest-unreachable' }, { manifestOffline: true, channel: 'beta' })),
      'back on the live channel', { idle: true });

    // A validly signed release that needs far more room than the disk has.
    await publish('huge');
    let before = count('/live/manifest.json.sig');
    let pressed = await press(await mirror.centre('#play-btn', NOT_INSTALLED), 'after the press on install');
    await requested('/live/manifest.json.sig', before);
    await page.settled('showing the full disk', await page.seen('insufficient disk space — aborting install', pressed), { events: 1 });
    shoot('deck-disk-full');

    // The real release, its store served slowly.
    await publish('v1');
    await route(config.sitePort, 'GET /store/*', { static: true, rate: config.storeRate });
    pressed = await press(await mirror.centre('#play-btn', status('error', { message: 'insufficient-disk-space:2000000268435456:42949672960' })), 'after the press on retry');
    await until('the first store object', () => log().some((r) => r.path.startsWith('/store/')), 30_000);
    // Past the first progress reports of the download.
    await page.settled('showing the download', page.mark(), { events: 2 });
    shoot('deck-downloading');
    await until('the installed release', () => installedVersion() === '1.0.0', 120_000);
    await route(config.sitePort, 'GET /store/*', { static: true });
    await page.settled('showing "ready"', await page.seen('install complete', pressed), { events: 1 });
    shoot('deck-ready');

    // A damaged file found by the verification; the retry repairs it.
    writeFileSync(join(config.installRoot, 'Dofus.app', 'Contents', 'Resources', 'ui', 'theme.xml'), 'damaged');
    pressed = await press(await mirror.centre('#verify-files-btn', READY), 'after the press on verify');
    await page.settled('showing the damaged file', await page.seen('verify complete', pressed), { events: 1 });
    shoot('deck-error');
    // The repair is pressed on the error's line, whose tooltip holds the whole message, the
    // moment the pointer gets there: the page tells the window of that tooltip only once the
    // press is in, and the window turns it down, over the repair and the ready deck after it.
    const repair = await mirror.centre('#play-btn .play-btn__sub', status('error', { message: '1 file(s) tampered. Click Repair to redownload.' }));
    pressed = page.mark();
    await clickAheadOfThePage(launcher, win, win.x + repair.x, win.y + repair.y);
    await page.settled('after the press on repair', pressed, { inputs: 1 });
    await noLateTooltip(page, pressed, win, 'over the repair');
    await page.settled('showing the repaired release', await page.seen('install complete', pressed), { events: 1 });

    // A newer release: the check shows "update"; the automatic update's own manifest fetch
    // is slow, so the label stands until that run starts downloading.
    await publish('v2', { delaySecond: 3 });
    before = count('/live/manifest.json.sig');
    pressed = await press(await mirror.centre('#check-updates-btn', READY), 'after the press on check');
    await requested('/live/manifest.json.sig', before);
    await page.settled('showing "update"', pressed, { inputs: 1, replies: 1, idle: true });
    shoot('deck-update');
    await until('the updated release', () => installedVersion() === '1.1.0', 120_000);
    // At rest, its status calls answered, before the next press: the check button takes it.
    await page.settled('showing the updated release', await page.seen('install complete', pressed), { events: 1, idle: true });

    // The manifest is unreachable again: the installed game stays playable under the banner.
    await unpublish();
    before = count('/live/manifest.json');
    pressed = await press(await mirror.centre('#check-updates-btn', READY), 'after the press on check');
    await requested('/live/manifest.json', before);
    await page.settled('showing the manifest offline', pressed, { inputs: 1, replies: 1, idle: true });
    shoot('deck-ready-offline');

    // The launch: the overlay, then the window hides; a second start of the launcher shows it
    // again over the running game. The overlay has faded in once the page has settled (its
    // five-second bar runs on); the window hides 5 s after the press.
    await press(await mirror.centre('#play-btn', status('ready', { version: '1.1.0' }, { manifestOffline: true })), 'with the launch overlay');
    shoot('deck-launch');
    // What of the play button's label shows through the overlay: the brightest pixel inside it.
    const button = await mirror.box('#play-btn .play-btn__label');
    behindLaunch = Number(spawnSync('convert', [join(config.shots, 'deck-launch.png'), '-crop', `${button.width}x${button.height}+${button.x}+${button.y}`,
      '-colorspace', 'Gray', '-format', '%[fx:maxima]', 'info:'], { encoding: 'utf8' }).stdout);
    const instance = await until('the game client', () => readdirSync(config.stubDir).find((n) => /^instance-\d+\.json$/.test(n)), 30_000);
    await until('the window hidden after the launch', () => windowGeometry(config.windowName) === null, 15_000);
    const hidden = page.mark();
    const second = start();
    await until('the second start handing over', () => second.exitCode !== null, 30_000);
    win = await placeWindow('deck: shown again by a second start');
    await page.settled('shown again over the running game', hidden);
    shoot('deck-running');
    // The game quits; the next one quits at once, under the launch overlay: the window the
    // back end has shown again stays shown once the overlay is over.
    const quitFile = join(config.stubDir, instance.replace('instance-', 'quit-').replace('.json', ''));
    let quitting = page.mark();
    writeFileSync(quitFile, '0');
    await page.settled('after the game quit', await page.seen('game exited', quitting), { events: 1, idle: true });
    quitting = await press(await mirror.centre('#play-btn', status('ready', { version: '1.1.0' }, { manifestOffline: true })), 'with the second launch overlay');
    await page.seen('game exited', quitting);
    // Where the launch itself outlasts the overlay (a loaded machine), the overlay ends while
    // the game still runs: the page hides the window then, and the back end shows it again
    // once the game has quit. Either way the window is shown at the end.
    const overlayEnds = [KEPT, 'launch overlay over — window hidden while the game runs'];
    const ended = await until('the end of the launch overlay', () => page.records().slice(quitting.at).find((r) => overlayEnds.includes(r.message)), 15_000);
    await page.settled('with the overlay over', page.mark(ended.message));
    await until('the window shown once the game has quit', () => windowGeometry(config.windowName), 15_000);
    shoot('deck-quit-at-once');
    return { launcherLog };
  } catch (error) {
    error.launcherLog = `${launcherLog}\n(launcher exit: ${launcher.exitCode ?? launcher.signalCode ?? 'running'})`;
    throw error;
  } finally {
    await stop(launcher, 10_000);
  }
}

async function updateRun() {
  let launcherLog = '';
  await route(config.sitePort, 'GET /launcher-updates/latest.json', {
    sequence: [{ status: 200, body: config.feed.offer }, { status: 200, body: config.feed.offer }, { status: 200, body: config.feed.none }],
  });
  await route(config.sitePort, 'GET /api/launcher/min-version', {
    sequence: [{ status: 200, body: { minVersion: null } }, { status: 200, body: { minVersion: config.minVersion } }],
  });
  await route(config.sitePort, `GET /launcher-updates/${config.archive}`, { static: true, hold: 'archive', rate: config.archiveRate });
  let boots = 0;
  const page = launcherLogFile;
  const began = page.mark();
  const launcher = spawn(config.updateLauncher, [], { stdio: ['ignore', 'ignore', 'pipe'], env: walkEnv });
  launcher.stderr.on('data', (chunk) => {
    boots += String(chunk).split('webview boot').length - 1;
    launcherLog = (launcherLog + chunk).slice(-20000);
  });
  try {
    await placeWindow('update: start');
    await until('the page', () => boots >= 1, 30_000);
    await requested('/launcher-updates/latest.json', 0);
    // The boot splash, which lies above the modal, gives way.
    await page.settled('with the update found', await page.seen('splash faded out', began, 60_000), { idle: true });
    shoot('update-found');
    // The site holds the archive back until then, then sends it slowly: the modal shows a part
    // of it. Its pieces come faster than the bar's step, so the page is never still while they
    // come and settles only at its bound on waiting for changes, a few seconds in. The boot
    // check's two records and the install's start, all sent before the archive was asked for,
    // may be painted after the mark: a fourth event is a piece of the archive shown.
    await requested(`/launcher-updates/${config.archive}`, 0);
    const sending = page.mark();
    await release(config.sitePort, 'archive');
    await page.settled('showing a part of the archive', sending, { events: 4 });
    shoot('update-installing');
    // The install ends with a restart: the new image asks again and is below the minimum.
    const restarting = page.mark();
    await until('the restarted page', () => boots >= 2, 60_000);
    await placeWindow('update: after the restart');
    await requested('/launcher-updates/latest.json', 2, 30_000);
    await until('the second minimum version check', () => count('/api/launcher/min-version') >= 2, 30_000);
    await page.settled('below the minimum', await page.seen('splash faded out', restarting, 60_000), { idle: true });
    shoot('update-below-minimum');
    return { launcherLog };
  } catch (error) {
    error.launcherLog = launcherLog;
    throw error;
  } finally {
    await stop(launcher, 10_000);
  }
}

async function main() {
  const keyring = await startKeyring();
  try {
    const browser = await launchBrowser();
    try {
      await deckRun(browser);
    } finally {
      await browser.close();
    }
    await updateRun();
    return { shots, geometry, behindLaunch, timeline };
  } catch (error) {
    spawnSync('import', ['-window', 'root', join(config.shots, 'failure.png')]);
    return { error: String(error && error.message ? error.message : error), launcherLog: error.launcherLog ?? '', shots, geometry, timeline };
  } finally {
    await stop(keyring, 3000);
  }
}

main().then((result) => console.log(JSON.stringify(result)), (error) => console.log(JSON.stringify({ error: String(error) })));
