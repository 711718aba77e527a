// Drives brivane-launcher inside Xvfb and a private D-Bus session, as a player would: signs in
// through the browser stand-in, presses the play button to install, and photographs the
// screen once the release is installed.
//
//     node window_drive.mjs CONFIG.json       (run under xvfb-run and dbus-run-session)
//     CONFIG: {"launcher", "windowName", "siteLog", "manifestUrl", "installedManifest", "shot"}
//
// The launcher gets this process's environment: the caller's variables plus the display and the
// session bus that xvfb-run and dbus-run-session set.
// Where to click is measured on the same pages in chromium at the window's size. Prints one
// JSON line: {"ok": true} or {"error": TEXT, "launcherLog": TEXT}.
//
// Its steps are exported for other drivers of the real window (import them; the run above
// happens only when this file is the program).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { launchBrowser, openShell, waitForBoot, USER } from './harness.mjs';
import { status, progress } from './deck.mjs';

const isProgram = process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href;
const config = isProgram ? JSON.parse(readFileSync(process.argv[2], 'utf8')) : null;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` every 250 ms until it answers something true; answers that. */
export async function until(what, probe, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = probe();
    if (value) return value;
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function xdotool(...args) {
  const run = spawnSync('xdotool', args, { encoding: 'utf8' });
  return run.status === 0 ? run.stdout.trim() : null;
}

/** The first visible window named `name` ({ id, x, y, width, height }), or null. */
export function windowGeometry(name = config.windowName) {
  const ids = xdotool('search', '--onlyvisible', '--name', name);
  if (!ids) return null;
  const out = xdotool('getwindowgeometry', '--shell', ids.split('\n')[0]);
  if (!out) return null;
  const g = Object.fromEntries(out.split('\n').map((line) => line.split('=')));
  return { id: ids.split('\n')[0], x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
}

/** Centres of the sign-in button and of the play button, in window pixels. */
async function buttonCentres(width, height) {
  const browser = await launchBrowser();
  try {
    const s = await openShell(browser, {
      viewport: { width, height },
      gameStub: false,
      answers: { game_status: { ok: status('not-installed', {}, { progress: progress(0, 5 * 1024 * 1024) }) } },
    });
    await waitForBoot(s);
    await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
    const centre = async (selector) => {
      const box = await s.page.locator(selector).boundingBox();
      return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    };
    const login = await centre('#login-btn');
    await s.emit('auth:ready', { user: USER });
    await s.page.waitForFunction(() => document.getElementById('play-btn').dataset.state === 'not-installed');
    const play = await centre('#play-btn');
    await s.close();
    return { login, play };
  } finally {
    await browser.close();
  }
}

export function click(win, at) {
  xdotool('mousemove', '--sync', String(win.x + at.x), String(win.y + at.y), 'click', '1');
}

/** The stand-in site's request log so far. */
export function requests(log = config.siteLog) {
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/** Ends a child: SIGTERM, then SIGKILL after `ms`. */
export function stop(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, ms);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

/** The Secret Service where the launcher keeps its refresh token: an empty, unlocked keyring. */
export async function startKeyring() {
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('\n');
  await sleep(800);
  return keyring;
}

async function main() {
  const keyring = await startKeyring();
  let launcherLog = '';
  const launcher = spawn(config.launcher, [], { stdio: ['ignore', 'ignore', 'pipe'] });
  launcher.stderr.on('data', (chunk) => { launcherLog = (launcherLog + chunk).slice(-4000); });
  try {
    const win = await until('the window', windowGeometry, 120_000);
    const at = await buttonCentres(win.width, win.height);
    await sleep(5000); // the page boots and shows the sign-in screen
    click(win, at.login);
    await until('the sign-in exchange', () => requests().some((r) => r.method === 'POST' && r.path === '/api/launcher/exchange'), 30_000);
    const manifest = new URL(config.manifestUrl).pathname;
    await until('the status check after sign-in', () => {
      const log = requests();
      const signedIn = log.findIndex((r) => r.path === '/api/launcher/exchange');
      return log.slice(signedIn).some((r) => r.path === manifest);
    }, 30_000);
    await sleep(2000); // the deck paints "not installed"
    click(win, at.play);
    await until('the installed release', () => existsSync(config.installedManifest), 120_000);
    await sleep(3000); // "verifying", then "ready"
    return { ok: true };
  } catch (error) {
    return { error: String(error && error.message ? error.message : error), launcherLog };
  } finally {
    spawnSync('import', ['-window', 'root', config.shot]);
    await stop(launcher, 10_000);
    await stop(keyring, 3000);
  }
}

if (isProgram) main().then((result) => console.log(JSON.stringify(result)), (error) => console.log(JSON.stringify({ error: String(error) })));
