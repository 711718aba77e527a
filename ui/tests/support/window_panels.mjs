// Walks brivane-launcher under Xvfb through the states of its website panels, settings dialog and
// log viewer in one run, beside a twin of the same pages in chromium at the window's size.
//
//     node window_panels.mjs CONFIG.json     (under xvfb-run and dbus-run-session)
//     node window_panels.mjs --browser URL   (the temporary HOME's default browser)
//
// Every step is done to both: a click lands at the centre that the element has in the twin,
// keys and typing go to the window through xdotool and to the twin through playwright. At each
// state the real screen is photographed and the twin gets the shared layout checks and the
// text checks in the language shown. The log viewer's steps are walked first in a WebKitGTK
// view, the window's engine, where a row of chips can wrap that fits in chromium: its clicks
// land where that engine draws the element, a twin that draws it elsewhere is a fault of the
// state photographed next, and the dialog's layout checks run there too. Prints one JSON line:
// {"geometry": {...}, "shots": [{"name", "problems": [TEXT]}], "error": TEXT | null, "launcherLog"}.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser, openShell, waitForBoot, settingsWith, SETTINGS } from './harness.mjs';
import { checkScreen, dialogOpened, settingsProblems, LAYOUTS, withInside } from './layout.mjs';
import { movedTo, siteAnswers, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './site.mjs';
import { settledWith, showInWebKit } from './webkit.mjs';
import { LauncherLog, WALK_LOG_FILTER, clickAheadOfThePage, noLateTooltip, pointTo, startKeyring, viewableWindows } from './window_drive.mjs';

const HERE = fileURLToPath(import.meta.url);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const PLAYER = { id: 42, login: 'selene', nickname: 'Sélène', role: 3, betaAccess: false };
export const SETTINGS_FILE = ['Library', 'Application Support', 'com.brivane.launcher', 'launcher-settings.json'];
const LOG_DIR = ['Library', 'Logs', 'Brivane'];

/**
 * The player's settings for a walk: hardware acceleration off, the player's own switch, which
 * keeps WebKitGTK's compositing away from Xvfb's software GL (there it sometimes stops
 * painting after a repaint of the whole page and the window shows black).
 */
export function walkSettings(lang) {
  const s = settingsWith(lang);
  return { ...s, general: { ...s.general, hardwareAcceleration: false } };
}

/** The panels' replies with their times around `now`, as the pollers read them. */
export function panelReplies(now) {
  return movedTo(now, { news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, statusBanner: BANNER });
}

/** The website's paths the panels poll, keyed as the stand-in site's script keys them. */
export const PANEL_ROUTES = {
  serverStatus: 'GET /api/server-status',
  statusBanner: 'GET /api/launcher/status',
  notices: 'GET /api/launcher/notices',
  news: 'GET /api/news',
  discord: 'GET /api/launcher/discord',
  streams: 'GET /api/launcher/streams',
  voteReminder: 'GET /api/launcher/vote-status',
};

/**
 * A temporary HOME for the launcher: settings in `lang`, and a default browser that follows
 * the sign-in address straight to the launcher's loopback callback.
 */
export function prepareHome(home, lang) {
  const put = (parts, text) => {
    const path = join(home, ...parts);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  };
  put(SETTINGS_FILE, JSON.stringify(walkSettings(lang), null, 2));
  put(['.local', 'share', 'applications', 'window-panels-browser.desktop'], [
    '[Desktop Entry]', 'Type=Application', 'Name=Sign-in follower', 'NoDisplay=true',
    `Exec=${process.execPath} ${HERE} --browser %u`, 'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  put(['.config', 'mimeapps.list'], ['[Default Applications]',
    'x-scheme-handler/http=window-panels-browser.desktop', 'x-scheme-handler/https=window-panels-browser.desktop', ''].join('\n'));
}

/** The browser's part of the sign-in: the website approves at once and calls the launcher back. */
async function followSignIn(address) {
  const query = new URL(address).searchParams;
  const port = Number(query.get('port'));
  if (!Number.isInteger(port) || port <= 0 || port > 65535) throw new Error(`no callback port in ${address}`);
  const back = new URL(`http://127.0.0.1:${port}/callback`);
  back.searchParams.set('code', 'window-code');
  back.searchParams.set('state', query.get('state') ?? '');
  await fetch(back);
}

function xdotool(...args) {
  const run = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 15_000 });
  return run.status === 0 ? run.stdout.trim() : null;
}

async function until(what, probe, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

function geometryOf(id) {
  const out = xdotool('getwindowgeometry', '--shell', id);
  if (!out) return null;
  const g = Object.fromEntries(out.split('\n').map((line) => line.split('=')));
  return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
}

const PLAYWRIGHT_KEYS = { Escape: 'Escape', Return: 'Enter', Down: 'ArrowDown', Up: 'ArrowUp', Tab: 'Tab' };

/** Where the twin's "page settled" records stand (ui/app/page-api.js), or just after its last `message`. */
function twinMark(page, message) {
  return page.evaluate((said) => {
    const logs = window.__fake.logs();
    const at = said ? logs.findLastIndex((l) => l.message === said) + 1 : logs.length;
    const last = logs.slice(0, at).findLast((l) => l.message === 'page settled');
    return { at, counts: last ? last.fields : {} };
  }, message);
}

/** The twin's side of LauncherLog.settled: its page has settled after `mark`, its counts grown by `more`. */
async function twinSettled(page, what, mark, { idle = false, ms = 30_000, ...more } = {}) {
  try {
    await page.waitForFunction(({ at, counts, idle: calm, grown }) => window.__fake.logs().slice(at).some((l) => l.message === 'page settled'
      && (!calm || l.fields.calls === 0) && Object.entries(grown).every(([k, n]) => (l.fields[k] ?? 0) >= (counts[k] ?? 0) + n)),
    { at: mark.at, counts: mark.counts, idle, grown: more }, { timeout: ms });
  } catch {
    throw new Error(`timed out waiting for the twin to settle ${what}`);
  }
}

/** The desktop's own dialog over the window (a folder chooser, a question), or null. */
function desktopDialog(pair) {
  return (xdotool('search', '--onlyvisible', '--name', '.') ?? '').split('\n')
    .find((id) => id && id !== pair.win.id && (geometryOf(id)?.width ?? 0) > 200) ?? null;
}

/** The window and its twin, driven together. */
class Pair {
  constructor(config, win, twin, log) {
    this.config = config;
    this.win = win;
    this.twin = twin;
    this.log = log;
    this.lang = config.lang;
    this.shots = [];
    // Where the twin and the window's engine disagree, reported with the next state.
    this.mismatches = [];
  }

  get page() { return this.twin.page; }

  async centre(selector) {
    const box = await this.page.locator(selector).first().boundingBox();
    if (!box) throw new Error(`${selector} is not shown in the twin`);
    return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  }

  /** Where the window's log and the twin's records stand. */
  async mark() {
    return { window: this.log.mark(), twin: await twinMark(this.page) };
  }

  /** Waits for both to settle after `mark`: the window with `more`, the twin with `twinMore`. */
  settled(what, mark, more = {}, twinMore = more) {
    return Promise.all([
      this.log.settled(`in the window ${what}`, mark.window, more),
      twinSettled(this.page, what, mark.twin, twinMore),
    ]);
  }

  /**
   * Clicks `selector` in both, where the twin shows it, and waits for both to settle after the
   * click (`more` adds to what settling asks, e.g. { idle: true }: the calls it made answered).
   * With `drawn`, the element's box in the window's engine (or null: not shown there), the
   * window is clicked at that box's centre instead, and a twin whose centre falls outside it is
   * noted.
   */
  async click(selector, more = {}, drawn) {
    const at = await this.centre(selector);
    let where = at;
    if (drawn === null) this.mismatches.push(`${selector} is not shown in the window's engine`);
    if (drawn) {
      where = { x: Math.round((drawn.left + drawn.right) / 2), y: Math.round((drawn.top + drawn.bottom) / 2) };
      if (at.x < drawn.left || at.x > drawn.right || at.y < drawn.top || at.y > drawn.bottom) {
        const box = [drawn.left, drawn.top, drawn.right, drawn.bottom].map(Math.round).join(', ');
        this.mismatches.push(`${selector}: the twin's centre ${at.x}, ${at.y} is outside its box in the window's engine (${box})`);
      }
    }
    const mark = await this.mark();
    pointTo(this.win.x + where.x, this.win.y + where.y);
    xdotool('click', '1');
    await this.page.mouse.click(at.x, at.y);
    await this.settled(`after a click on ${selector}`, mark, { inputs: 1, ...more });
  }

  /**
   * Clicks `selector` in both as click() does, the window's ahead of its page
   * (clickAheadOfThePage), and waits until the window has turned down the tooltip the page
   * told it late; one shown fails, as standing `where`.
   */
  async clickAhead(selector, more, where) {
    const at = await this.centre(selector);
    const mark = await this.mark();
    await clickAheadOfThePage(this.launcher, this.win, this.win.x + at.x, this.win.y + at.y);
    await this.page.mouse.click(at.x, at.y);
    await this.settled(`after a click on ${selector}`, mark, { inputs: 1, ...more });
    await noLateTooltip(this.log, mark.window, this.win, where);
  }

  /** Moves the pointer onto `selector` in both. */
  async hover(selector) {
    const at = await this.centre(selector);
    const mark = await this.mark();
    pointTo(this.win.x + at.x, this.win.y + at.y);
    await this.page.mouse.move(at.x, at.y);
    await this.settled(`with the pointer on ${selector}`, mark, { moves: 1 });
  }

  /** What the back end does after a save or a reset: the saved record goes to every page. */
  async saved(record) {
    const mark = await twinMark(this.page);
    await this.twin.emit('launcher://settings-changed', record);
    await twinSettled(this.page, 'after the saved settings', mark, { events: 1 });
  }

  async key(name, more = {}) {
    const mark = await this.mark();
    xdotool('key', name);
    await this.page.keyboard.press(PLAYWRIGHT_KEYS[name] ?? name);
    await this.settled(`after the key ${name}`, mark, { inputs: 1, ...more });
  }

  /** Types into the focused field of both; the window shows the last keys once it has settled. */
  async type(text) {
    const mark = await this.mark();
    xdotool('type', '--delay', '40', text);
    await this.page.keyboard.type(text);
    await this.settled(`after typing "${text}"`, mark, { inputs: text.length });
  }

  /** Selects all of the focused field and types `text` over it. */
  async retype(text) {
    const mark = await this.mark();
    xdotool('key', 'ctrl+a', 'BackSpace');
    await this.page.keyboard.press('Control+A');
    await this.page.keyboard.press('Backspace');
    await this.settled('after the field was emptied', mark, { inputs: 2 });
    if (text) await this.type(text);
  }

  /** Photographs the real screen as `name` and checks the twin's same state. */
  async shot(name, checks) {
    const file = join(this.config.shots, `${this.config.prefix}-${name}.png`);
    spawnSync('import', ['-window', 'root', file]);
    const problems = this.mismatches.splice(0);
    if (!existsSync(file)) problems.push('no screenshot');
    if (this.launcher.exitCode !== null || this.launcher.signalCode !== null) {
      throw new Error(`the launcher ended before "${name}" (code ${this.launcher.exitCode}, signal ${this.launcher.signalCode})`);
    }
    try {
      await checks();
    } catch (error) {
      problems.push(String(error && error.message ? error.message : error));
    }
    this.shots.push({ name, file, lang: this.lang, problems });
  }

  /** The whole page's layout and texts at this size, with `layout` = { blocks, inside }. */
  screen(name, layout) {
    return this.shot(name, () => checkScreen(this.page, { lang: this.lang, layout, root: 'body', name, photo: false }));
  }

  /**
   * The settings dialog: opened fully, nothing leaves its panel, its texts in the language.
   * `drawn` is the same state in the window's engine ({ problems, shows }), when measured.
   */
  dialog(name, drawn) {
    return this.shot(name, async () => {
      await dialogOpened(this.page);
      const problems = [...await this.page.evaluate(settingsProblems), ...await this.page.evaluate(toolkitDrawn)];
      if (drawn) {
        problems.push(...drawn.problems.map((p) => `in the window's engine: ${p}`));
        const shows = await this.page.evaluate(logViewShows);
        if (JSON.stringify(shows) !== JSON.stringify(drawn.shows)) problems.push(`the twin shows ${JSON.stringify(shows)}, the window's engine ${JSON.stringify(drawn.shows)}`);
      }
      if (problems.length) throw new Error(problems.join('; '));
      await checkScreen(this.page, { lang: this.lang, layout: { blocks: [], inside: ['#settings-modal .modal__panel'] }, root: '#settings-modal', name, photo: false });
    });
  }
}

/** Runs in the page: controls of the dialog left to the toolkit's own look (WebKitGTK draws a
 *  select of its own, grey and taller than the fields beside it, unless the page draws it). */
function toolkitDrawn() {
  return [...document.querySelectorAll('#settings-modal select')]
    .filter((el) => getComputedStyle(el).appearance !== 'none')
    .map((el) => `${el.className} keeps the toolkit's look`);
}

/** Scrolls the dialog's content to its end: the wheel in the window, the same in the twin. */
async function scrollContentToEnd(pair) {
  const at = await pair.centre('#settings-content');
  pointTo(pair.win.x + at.x, pair.win.y + at.y);
  const mark = await pair.mark();
  for (let i = 0; i < 12; i += 1) xdotool('click', '5');
  await pair.page.$eval('#settings-content', (c) => { c.scrollTop = c.scrollHeight; });
  await pair.settled('after the scroll to the end', mark, { moves: 1 }, {});
}


// What the connection test finds in the window: the website slow, the game store closed.
const PROBES = [
  { name: 'Site web', url: 'u', reachable: true, latency_ms: 3012, status: 200, error: null },
  { name: 'État du serveur', url: 'u', reachable: true, latency_ms: 3, status: 200, error: null },
  { name: 'CDN des mises à jour', url: 'u', reachable: true, latency_ms: 2, status: 204, error: null },
  { name: 'CDN du jeu', url: 'u', reachable: false, latency_ms: null, status: null, error: 'connection closed before the answer' },
];
// Records of the kinds the window's own log holds by then; "webview boot" appears once in both.
const RECORDS = Array.from({ length: 40 }, (_, i) => ({
  t: `2026-05-18T17:25:${String(i).padStart(2, '0')}.123456Z`,
  level: ['info', 'warn', 'error', 'debug'][i % 4],
  src: ['shell', 'webview', 'updater', 'settings'][i % 4],
  msg: i % 4 === 1 ? 'polling api_get failed' : `event number ${i} after a long wait on a slow mirror with retries`,
  fields: i % 4 === 1 ? { fields: '{"error":"network error: Empty reply from server","path":"/api/news"}' } : {},
}));
RECORDS[5] = { ...RECORDS[5], level: 'info', msg: 'webview boot', fields: { fields: '{}' } };

// The log viewer's walk, from its tab to the empty list. Its clicks depend on how the chip rows
// wrap, which differs between engines when a row only just fits, so it is walked first in the
// window's engine (drawLogsInWebKit) and each click is checked against the twin.
const SOURCE_CHIPS = ['launcher', 'auth', 'updater', 'download', 'network', 'webview', 'game', 'gamelink', 'settings'];
const ALL_SOURCES = '.logs__chips:first-child > .chip:nth-child(2)'; // after the row's label
const sourceChip = (name) => `.logs__chips:first-child > .chip:nth-child(${SOURCE_CHIPS.indexOf(name) + 3})`;
const LOG_WALK = [
  { click: '.settings__tab[data-tab="logs"]', wait: 2000, idle: true },
  { shot: 'logs-first-load', loaded: true },
  { click: ALL_SOURCES, wait: 500 }, // every source off
  { click: sourceChip('webview'), wait: 500 },
  { click: '.logs__chips .chip--lvl-info', wait: 800 }, // info off
  { shot: 'logs-filtered' },
  { click: ALL_SOURCES, wait: 500 }, // every source on
  { click: '.logs__chips .chip--lvl-info', wait: 500 },
  { click: '.logs__search' },
  { type: 'webview boot' },
  { shot: 'logs-search' },
  { click: '#logs-list .logrow.has-fields', wait: 800 },
  { shot: 'logs-row-open' },
  { click: '.logs__search' },
  { retype: '' },
  { click: '.logs__search-row .btn', wait: 700 }, // copy
  { shot: 'logs-copied' },
  { click: '.logs__search' },
  { type: 'zzqx-nothing' },
  { shot: 'logs-empty' },
];

/**
 * Runs in the page: what a state of the log viewer shows, the same in any engine (the share
 * notice is left out: it lasts a fixed time, which the two walks spend differently).
 */
function logViewShows() {
  return {
    rows: document.querySelectorAll('#logs-list .logrow').length > 0,
    open: document.querySelector('#logs-list .logrow.is-expanded') !== null,
    empty: document.querySelector('#logs-list .logs__empty') !== null,
    search: document.querySelector('.logs__search')?.value ?? null,
  };
}

/**
 * Runs in the page: clicks the element `selector` at its centre, as the pointer would, and
 * answers its box in window pixels and whether the centre reaches it; null when it is not
 * shown. Under the page's zoom WebKitGTK gives boxes in units before the zoom, and takes the
 * point to look up in window pixels.
 */
function clickAtCentre(selector) {
  const el = document.querySelector(selector);
  if (!el || el.getClientRects().length === 0) return null;
  const k = window.innerWidth / document.documentElement.getBoundingClientRect().width;
  const r = el.getBoundingClientRect();
  const box = { left: r.left * k, top: r.top * k, right: r.right * k, bottom: r.bottom * k };
  const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
  const reached = Boolean(hit && el.contains(hit));
  if (hit) {
    hit.click();
    if (hit.matches('input')) hit.focus();
  }
  return { ...box, reached };
}

// The WebKitGTK view draws without the GPU and shows the last keys a second or two after they
// were sent.
const TYPING_SETTLE = 2500;

/** Runs in the page: `text` typed into the focused field, or over its whole text with `replace`. */
function typeInto([text, replace]) {
  const field = document.activeElement;
  field.value = replace ? text : field.value + text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return 0;
}

const inPage = (fn, arg) => `JSON.stringify((${fn})(${JSON.stringify(arg)}))`;

/**
 * The log viewer's walk in WebKitGTK at the window's size and in the language it is walked in:
 * the box of every element clicked (by step) and, for every state, the dialog's layout problems
 * there and what it shows.
 */
function drawLogsInWebKit(config) {
  const steps = [{
    // The page has booted (its handlers are in place) before the first click, however long a
    // loaded machine takes for it.
    until: "window.__fake.invoked('auth_status').length > 0",
    wait: 0,
  }, {
    js: "Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => {} } }); document.getElementById('settings-btn').click(); 0",
    until: settledWith("!document.getElementById('settings-modal').hidden && document.querySelector('.settings__tab[data-tab=\"logs\"]')"),
    wait: 300,
  }];
  LOG_WALK.forEach((step, i) => {
    // Before a photograph of the first load, the rows are in, however long that takes.
    const until = LOG_WALK[i + 1]?.loaded ? settledWith("document.querySelectorAll('.logrow').length > 0") : undefined;
    if (step.click) steps.push({ js: inPage(clickAtCentre, step.click), collect: `click ${i}`, until, wait: step.wait ?? 900 });
    else if ('type' in step) steps.push({ js: inPage(typeInto, [step.type, false]), wait: TYPING_SETTLE });
    else if ('retype' in step) steps.push({ js: inPage(typeInto, [step.retype, true]), wait: 700 });
    else steps.push({ js: `JSON.stringify({ problems: (${settingsProblems})(), shows: (${logViewShows})() })`, collect: step.shot, wait: 0 });
  });
  const result = showInWebKit({
    width: config.width,
    height: config.height,
    hardwareAcceleration: walkSettings(config.switchTo).general.hardwareAcceleration,
    prefix: `${config.prefix}-webkit-`,
    answers: { settings_get: { ok: walkSettings(config.switchTo) }, log_recent: { ok: RECORDS } },
    steps,
  });
  if (result.errors.length || result.violations.length) throw new Error(`the log viewer in WebKitGTK: ${JSON.stringify([result.errors, result.violations])}`);
  return LOG_WALK.map((step, i) => result.collected[step.shot ?? `click ${i}`]);
}

/** Walks the log viewer in the window and its twin; `drawn[i]` is step i in the window's engine. */
async function walkLogs(pair, drawn) {
  for (const [i, step] of LOG_WALK.entries()) {
    if (step.click) {
      await pair.click(step.click, { idle: Boolean(step.idle) }, drawn[i]);
      if (drawn[i] && !drawn[i].reached) pair.mismatches.push(`${step.click} is covered at its centre in the window's engine`);
    } else if ('type' in step) {
      await pair.type(step.type);
    } else if ('retype' in step) {
      await pair.retype(step.retype);
    } else {
      if (step.loaded) await pair.page.waitForFunction(() => document.querySelectorAll('.logrow').length > 0);
      await pair.dialog(step.shot, drawn[i]);
    }
  }
}

async function openTwin(browser, config) {
  const s = await openShell(browser, {
    viewport: { width: config.width, height: config.height },
    storage: { 'brivane.lang': config.lang },
    answers: {
      settings_get: { ok: walkSettings(config.lang) },
      settings_save: { ok: walkSettings(config.switchTo) },
      settings_reset: { ok: SETTINGS },
      game_install_root: { ok: { root: join(config.home, 'Library', 'Application Support', 'Brivane', 'game'), installed: false } },
      'dialog.chooseFolder': { ok: null },
      'dialog.confirm': { ok: true },
      updater_check: { ok: null },
      network_test_connection: { pending: true },
      log_recent: { ok: RECORDS },
      ...siteAnswers(panelReplies(Date.now())),
    },
  });
  await waitForBoot(s);
  await s.page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => {} } }));
  return s;
}

async function control(config, path, body) {
  const reply = await fetch(`${config.site}/__control/${path}`, { method: 'POST', body: JSON.stringify(body) });
  if (!reply.ok) throw new Error(`site control ${path}: ${reply.status}`);
}

function requests(config) {
  if (!existsSync(config.siteLog)) return [];
  return readFileSync(config.siteLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/** The launcher's own log (the page's records reach it through the back end). */
function launcherLogHas(config, text) {
  const dir = join(config.home, ...LOG_DIR);
  if (!existsSync(dir)) return false;
  return readdirSync(dir).some((name) => readFileSync(join(dir, name), 'utf8').includes(text));
}

async function signedInWalk(pair, config) {
  const { page } = pair;
  await pair.screen('login', LAYOUTS.login);

  await pair.click('#login-btn');
  await until('the sign-in exchange', () => requests(config).some((r) => r.path === '/api/launcher/exchange'), 30_000);
  const twinSignedIn = await twinMark(page);
  await pair.twin.emit('auth:ready', { user: PLAYER });
  // The main screen's first batch of panel requests answered, their images in.
  await Promise.all([
    pair.log.settled('in the window with the main screen', await pair.log.seen('auth ready'), { idle: true }),
    twinSettled(page, 'with the main screen', twinSignedIn, { events: 1, idle: true }),
  ]);
  await pair.screen('main', LAYOUTS.main);

  // The bell opens its popover under the pointer (a click then would close it again).
  await pair.hover('#notices-btn');
  await page.waitForSelector('#notices-panel:not([hidden])');
  await pair.screen('notices', withInside(LAYOUTS.main, '#notices-panel'));
  await pair.key('Escape');

  await pair.click('#feed-list > li:nth-child(2) .discord-msg__author');
  await pair.screen('message', { blocks: [], inside: ['.message-modal__panel'] });
  await pair.key('Escape');

}

/** From here on the website answers none of the panels' requests, in the window and in the twin. */
async function websiteGoesDown(pair, config) {
  const down = { close: true };
  for (const key of Object.values(PANEL_ROUTES)) await control(config, 'route', { key, reply: down });
  await pair.page.evaluate((answers) => { for (const [name, a] of Object.entries(answers)) window.__fake.setAnswer(name, a); },
    siteAnswers(Object.fromEntries(Object.keys(PANEL_ROUTES).map((name) => [name, { err: 'network error: connection closed' }]))));
}

async function settingsWalk(pair, config, drawnLogs) {
  const { page } = pair;
  // Pressed the moment the pointer reached it, before the page could tell the window of the
  // gear's tooltip: that tooltip does not stand over the dialog.
  await pair.clickAhead('#settings-btn', { idle: true }, 'over the settings dialog');
  await pair.click('.flag-select__btn');
  await pair.dialog('settings-general-languages');
  // Choosing another language previews it at once and makes the draft dirty.
  await pair.click(`.flag-select__opt[data-value="${config.switchTo}"]`, { idle: true });
  pair.lang = config.switchTo;
  await pair.dialog('settings-dirty');
  await pair.click('#settings-save', { idle: true });
  await pair.saved(walkSettings(config.switchTo));
  await pair.dialog('settings-saved');

  await pair.click('.settings__tab[data-tab="game"]', { idle: true });
  await pair.dialog('settings-game');
  // The folder chooser is the desktop's own dialog, over the window.
  await pair.click('#settings-content .settings__buttons .btn');
  const chooser = await until('the folder chooser', () => desktopDialog(pair), 30_000);
  const place = { x: 40, y: 40, width: config.width - 80, height: config.height - 80 };
  xdotool('windowsize', '--sync', chooser, String(place.width), String(place.height));
  xdotool('windowmove', '--sync', chooser, String(place.x), String(place.y));
  await until('the folder chooser in its place', () => JSON.stringify(geometryOf(chooser)) === JSON.stringify(place), 10_000);
  spawnSync('import', ['-window', 'root', join(config.shots, `${config.prefix}-settings-game-chooser.png`)]);
  xdotool('key', 'Escape');
  await until('the folder chooser closed', () => !desktopDialog(pair), 30_000);

  await pair.click('.settings__tab[data-tab="updates"]');
  await pair.click('#settings-content .btn', { idle: true });
  await page.waitForFunction(() => document.getElementById('settings-foot-status').classList.contains('is-ok'));
  await pair.dialog('settings-updates-checked');

  await pair.click('.settings__tab[data-tab="network"]');
  // The proxy mode is a native select: its menu is the desktop's, worked with the keyboard.
  const modes = await page.$$eval('#settings-content .settings__select option', (o) => o.map((x) => x.value));
  const selected = await page.$eval('#settings-content .settings__select', (sel) => sel.selectedIndex);
  const select = await pair.centre('#settings-content .settings__select');
  const before = viewableWindows();
  pointTo(pair.win.x + select.x, pair.win.y + select.y);
  xdotool('click', '1');
  await until('the proxy modes\' menu', () => viewableWindows().some((id) => !before.includes(id)), 30_000);
  const chosen = await pair.mark();
  for (let i = selected; i < modes.indexOf('manual'); i += 1) xdotool('key', 'Down');
  xdotool('key', 'Return');
  await page.selectOption('#settings-content .settings__select', 'manual');
  await until('the proxy modes\' menu closed', () => viewableWindows().every((id) => before.includes(id)), 30_000);
  await pair.settled('with the manual proxy', chosen, { inputs: 1 });
  await control(config, 'route', { key: 'GET /api/launcher/min-version', reply: { status: 200, body: { minVersion: null }, delay: 3 } });
  await control(config, 'route', { key: `GET ${new URL(config.manifestUrl).pathname}`, reply: { close: true } });
  // From the proxy host field the keyboard reaches the test button, which scrolls into view.
  await pair.click('#settings-content .settings__input');
  for (let i = 0; i < 3; i += 1) await pair.key('Tab');
  const testing = await pair.mark();
  await pair.key('Return');
  await pair.dialog('settings-network-testing');
  const answered = await twinMark(page);
  await pair.twin.settle('network_test_connection', { ok: PROBES });
  // The window's own test has its answers: the slow website's among them.
  await Promise.all([
    pair.log.settled('in the window with the test\'s results', testing.window, { inputs: 1, idle: true, ms: 60_000 }),
    twinSettled(page, 'with the test\'s results', answered, { replies: 1 }),
  ]);
  await scrollContentToEnd(pair);
  await pair.dialog('settings-network-results');
  await control(config, 'route', { key: 'GET /api/launcher/min-version', reply: { status: 200, body: { minVersion: null } } });

  await walkLogs(pair, drawnLogs);

  await pair.click('.settings__tab[data-tab="about"]', { idle: true });
  await pair.dialog('settings-about');

  // Resetting asks first, in the desktop's own box.
  const asked = await twinMark(page);
  await pair.click('#settings-reset');
  await until('the question before the reset', () => desktopDialog(pair), 30_000);
  spawnSync('import', ['-window', 'root', join(config.shots, `${config.prefix}-settings-reset-question.png`)]);
  const answer = pair.log.mark();
  xdotool('key', 'Return');
  await until('the question answered', () => !desktopDialog(pair), 30_000);
  await Promise.all([
    pair.log.settled('in the window after the reset', answer, { replies: 1, idle: true }),
    twinSettled(page, 'after the reset', asked, { replies: 1, idle: true }),
  ]);
  await pair.saved(SETTINGS);
  pair.lang = 'fr';
  await pair.dialog('settings-reset-done');

  // A settings file that cannot be replaced: saving reports the error in the footer. The
  // draft differs from the reset's French (picking the language shown changes nothing, and a
  // save button left disabled takes no click).
  const other = config.switchTo !== 'fr' ? config.switchTo : config.lang;
  const file = join(config.home, ...SETTINGS_FILE);
  rmSync(file, { force: true });
  mkdirSync(file);
  await page.evaluate(() => window.__fake.setAnswer('settings_save', { err: 'rename: Is a directory' }));
  await pair.click('.settings__tab[data-tab="general"]');
  await pair.click('.flag-select__btn');
  await pair.click(`.flag-select__opt[data-value="${other}"]`, { idle: true });
  pair.lang = other;
  await pair.click('#settings-save', { idle: true });
  await pair.dialog('settings-save-error');
  rmSync(file, { recursive: true, force: true });
  await page.evaluate((record) => window.__fake.setAnswer('settings_save', { ok: record }), walkSettings(other));
  await pair.click('#settings-save', { idle: true });
  await pair.saved(walkSettings(other));
  await pair.dialog('settings-saved-again');
}

async function main(config) {
  const result = { geometry: null, shots: [], error: null, launcherExit: null, launcherLog: '' };
  // Measured before the launcher starts, so the walk's timing is the same as without it.
  let drawnLogs;
  try {
    drawnLogs = drawLogsInWebKit(config);
  } catch (error) {
    return { ...result, error: String(error && error.stack ? error.stack : error) };
  }
  const keyring = await startKeyring();
  const log = new LauncherLog(config.home);
  const launcher = spawn(config.launcher, [], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, BRIVANE_LAUNCHER_LOG: WALK_LOG_FILTER } });
  launcher.stderr.on('data', (chunk) => { result.launcherLog = (result.launcherLog + chunk).slice(-4000); });
  let stopping = false;
  launcher.once('exit', (code, signal) => { if (!stopping) result.launcherExit = { code, signal, at: new Date().toISOString() }; });
  const browser = await launchBrowser();
  let pair;
  try {
    const id = await until('the window', () => xdotool('search', '--onlyvisible', '--name', config.windowName)?.split('\n')[0], 120_000);
    xdotool('windowsize', '--sync', id, String(config.width), String(config.height));
    xdotool('windowmove', '--sync', id, '0', '0');
    result.geometry = geometryOf(id);
    const twin = await openTwin(browser, config);
    pair = new Pair(config, { ...result.geometry, id }, twin, log);
    pair.launcher = launcher;
    // The page has booted, the splash is gone, the sign-in screen's feed is in: in both.
    await Promise.all([
      log.settled('in the window with the sign-in screen', await log.seen('splash faded out', undefined, 60_000), { idle: true }),
      twinSettled(twin.page, 'with the sign-in screen', { at: 0, counts: {} }, { idle: true }),
    ]);
    await signedInWalk(pair, config);
    await settingsWalk(pair, config, drawnLogs);
    await pair.key('Escape');
    // Only once the walk is over, so that however long a loaded machine takes for it, the
    // watchdog cannot cover a dialog the walk still has to show.
    await websiteGoesDown(pair, config);
    // The server chip has seen its first failure in both (its poller runs once a minute).
    await until('the server chip\'s failure', () => launcherLogHas(config, '"path\\":\\"/api/server-status\\"'), 150_000);
    await pair.page.waitForFunction(() => document.getElementById('server-chip').dataset.state === 'offline', null, { timeout: 150_000 });
    await pair.screen('offline', LAYOUTS.main);
    // Both lose the website at the same moment; the window's page says so in the launcher's log.
    await until('the watchdog', () => launcherLogHas(config, 'runtime watchdog: API down'), 150_000);
    await pair.page.waitForFunction(() => document.body.classList.contains('is-boot-error'), null, { timeout: 30_000 });
    // The overlay has come up in both.
    await Promise.all([
      log.settled('in the window with the overlay', await log.seen('connection-lost surfaced from watchdog')),
      twinSettled(pair.page, 'with the overlay', await twinMark(pair.page, 'connection-lost surfaced from watchdog')),
    ]);
    await pair.screen('watchdog', { blocks: ['.boot-splash__logo', '#boot-splash-error-title', '#boot-splash-error-hint', '#boot-splash-retry'], inside: ['.boot-splash__panel'] });
  } catch (error) {
    result.error = String(error && error.stack ? error.stack : error);
  } finally {
    if (pair) result.shots = pair.shots;
    await browser.close();
    stopping = true;
    launcher.kill('SIGTERM');
    await Promise.race([new Promise((r) => launcher.once('exit', r)), sleep(8000)]);
    launcher.kill('SIGKILL');
    keyring.kill('SIGTERM');
  }
  return result;
}

if (process.argv[1] && pathToFileURL(process.argv[1]).href === import.meta.url) {
  if (process.argv[2] === '--browser') {
    followSignIn(process.argv[3]).catch((error) => { console.error(String(error)); process.exitCode = 1; });
  } else {
    const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
    main(config).then((r) => console.log(JSON.stringify(r)), (error) => console.log(JSON.stringify({ error: String(error), shots: [] })));
  }
}
