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
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, openShell, waitForBoot, USER } from './harness.mjs';
import { status, progress } from './deck.mjs';

const isProgram = process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href;
const config = isProgram ? JSON.parse(readFileSync(process.argv[2], 'utf8')) : null;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` every `every` ms until it answers something true; answers that. */
export async function until(what, probe, ms, every = 250) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = probe();
    if (value) return value;
    await sleep(every);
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

/**
 * The ids of the screen's top-level windows that are mapped (a popup menu or a tooltip has no
 * name to search by), as xwininfo writes them (hexadecimal).
 */
export function viewableWindows() {
  const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).stdout ?? '';
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1])
    .filter((id) => (spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout ?? '').includes('IsViewable'));
}

/** Fails when a window other than `win` (the launcher's) is on the screen: a tooltip, there. */
export function noTooltip(win, where) {
  const others = viewableWindows().filter((id) => Number(id) !== Number(win.id));
  if (others.length > 0) throw new Error(`a tooltip stands ${where} (windows ${others.join(', ')})`);
}

/** The page processes among the children of `pid` (the launcher): WebKit's web processes. */
export function pageProcesses(pid) {
  const children = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch { /* a thread that has ended */ }
  }
  return children.filter((child) => {
    try {
      return readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
}

/** The time of the last press the window `id` has taken (its _NET_WM_USER_TIME), or null. */
export function userTime(id) {
  const out = spawnSync('xprop', ['-id', id, '_NET_WM_USER_TIME'], { encoding: 'utf8' }).stdout ?? '';
  const m = /= (\d+)/.exec(out);
  return m ? Number(m[1]) : null;
}

/**
 * Clicks at `x`, `y` on the screen the moment the pointer gets there, as a player does on a busy
 * machine, where the page has not yet told the window what lies under the pointer (its tooltip
 * among it) when the press comes: the page's processes (children of `launcher`) are held from
 * before the move until the window `win` has taken the press, so the page tells it only after.
 */
export async function clickAheadOfThePage(launcher, win, x, y) {
  const pages = pageProcesses(launcher.pid);
  if (pages.length === 0) throw new Error('no page process of the launcher to hold');
  const before = userTime(win.id);
  for (const pid of pages) process.kill(pid, 'SIGSTOP');
  try {
    pointTo(x, y);
    xdotool('click', '1');
    await until('the window to take the press', () => (userTime(win.id) ?? before) !== before, 10_000, 20);
  } finally {
    for (const pid of pages) process.kill(pid, 'SIGCONT');
  }
}

/**
 * After clickAheadOfThePage (`mark` taken before it): waits until the window has turned down
 * the tooltip the page told it late, and fails if one is shown meanwhile, `where` says where.
 */
export function noLateTooltip(log, mark, win, where) {
  return until(`the late tooltip turned down ${where}`, () => {
    noTooltip(win, where);
    return log.records().slice(mark.at).some((r) => r.message === 'page tooltip held back until the pointer moves');
  }, 15_000, 50);
}

/**
 * Moves the pointer to `x`, `y` on the screen and waits until it is there. xdotool's own wait
 * (--sync) is for a move: with the pointer there already it waits 15 s for one that never comes,
 * so a second click on the same spot is held up that long, or lost to a caller's time limit.
 */
export function pointTo(x, y) {
  const at = Object.fromEntries((xdotool('getmouselocation', '--shell') ?? '').split('\n').map((line) => line.split('=')));
  if (Number(at.X) === x && Number(at.Y) === y) return;
  xdotool('mousemove', '--sync', String(x), String(y));
}

export function click(win, at) {
  pointTo(win.x + at.x, win.y + at.y);
  xdotool('click', '1');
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
  await until('the keyring on the session bus', () => spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets'],
  { encoding: 'utf8' }).stdout.includes('true'), 30_000);
  return keyring;
}

/**
 * The launcher's log filter for a walk: the page's debug records pass too, among them the
 * "page settled" record (ui/app/page-api.js) that the walk waits for before each photograph,
 * and the window's, among them the tooltip it held back.
 */
export const WALK_LOG_FILTER = 'info,brivane_launcher_lib::commands=debug,brivane_launcher_lib::shell::window=debug';

/**
 * The launcher's log in `home`, read as it grows: a record is { message, page } with `page` the
 * fields a page record carries. A mark notes where the log stands and the page's counts then.
 */
export class LauncherLog {
  constructor(home) {
    this.dir = join(home, 'Library', 'Logs', 'Brivane');
    this.read = new Map(); // file name → { size read, records }
  }

  /** Every record so far; each file is read on from where the last call stopped. */
  records() {
    if (!existsSync(this.dir)) return [];
    const out = [];
    for (const name of readdirSync(this.dir).filter((n) => n.startsWith('launcher.log')).sort()) {
      const seen = this.read.get(name) ?? { size: 0, records: [] };
      const text = readFileSync(join(this.dir, name));
      // Only whole lines: the last one may be half written.
      const end = text.lastIndexOf(10) + 1;
      if (end > seen.size) {
        for (const line of text.subarray(seen.size, end).toString('utf8').split('\n')) {
          let record;
          try {
            record = JSON.parse(line);
          } catch {
            continue; // an empty line
          }
          const fields = record.fields ?? {};
          let page = {};
          try {
            if (typeof fields.fields === 'string') page = JSON.parse(fields.fields);
          } catch { /* a back-end record */ }
          seen.records.push({ message: fields.message, page });
        }
        seen.size = end;
        this.read.set(name, seen);
      }
      out.push(...seen.records);
    }
    return out;
  }

  /** Where the log stands now, or just after the last record saying `message` so far. */
  mark(message) {
    const records = this.records();
    let at = records.length;
    if (message) {
      at = records.findLastIndex((r) => r.message === message) + 1;
      if (at === 0) throw new Error(`no "${message}" in the launcher's log`);
    }
    const last = records.slice(0, at).findLast((r) => r.message === 'page settled');
    return { at, counts: last ? last.page : {} };
  }

  /** Waits for a record saying `message` after `mark` (from the start without one). */
  async seen(message, mark = { at: 0 }, ms = 30_000) {
    await until(`"${message}" in the launcher's log`, () => this.records().slice(mark.at).some((r) => r.message === message), ms);
    return this.mark(message);
  }

  /**
   * Waits until the page has settled after `mark` with its counts grown by `more` ({ inputs,
   * moves, events, replies }); with `idle`, no call of the page is waiting for its answer.
   */
  settled(what, mark, { idle = false, ms = 30_000, ...more } = {}) {
    return until(`the page to settle ${what}`, () => this.records().slice(mark.at).find((r) => r.message === 'page settled'
      && (!idle || r.page.calls === 0)
      && Object.entries(more).every(([k, n]) => (r.page[k] ?? 0) >= (mark.counts[k] ?? 0) + n)), ms);
  }
}

async function main() {
  const keyring = await startKeyring();
  let launcherLog = '';
  const log = new LauncherLog(process.env.HOME);
  const launcher = spawn(config.launcher, [], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, BRIVANE_LAUNCHER_LOG: WALK_LOG_FILTER } });
  launcher.stderr.on('data', (chunk) => { launcherLog = (launcherLog + chunk).slice(-4000); });
  try {
    const win = await until('the window', windowGeometry, 120_000);
    const at = await buttonCentres(win.width, win.height);
    // The sign-in screen takes the click once the splash over it has faded out.
    await log.settled('with the sign-in screen shown', await log.seen('splash faded out', undefined, 60_000));
    click(win, at.login);
    await until('the sign-in exchange', () => requests().some((r) => r.method === 'POST' && r.path === '/api/launcher/exchange'), 30_000);
    const manifest = new URL(config.manifestUrl).pathname;
    await until('the status check after sign-in', () => {
      const log = requests();
      const signedIn = log.findIndex((r) => r.path === '/api/launcher/exchange');
      return log.slice(signedIn).some((r) => r.path === manifest);
    }, 30_000);
    // Both channels' status calls answered after the sign-in, the deck painted.
    await log.settled('showing "not installed"', await log.seen('auth ready'), { replies: 2, idle: true });
    const pressed = log.mark();
    click(win, at.play);
    await log.settled('after the press on play', pressed, { inputs: 1 });
    await until('the installed release', () => existsSync(config.installedManifest), 120_000);
    // "verifying", then "ready": the last status of the install painted.
    await log.settled('showing "ready"', await log.seen('install complete', pressed, 60_000), { events: 1, idle: true });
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
