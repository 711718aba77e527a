// Page test harness: Debian's chromium driven by playwright-core, the pages served from ui/
// through a route that answers like the window does (the real content-security policy on
// HTML), the page-side API stand-in installed before any page script, and helpers to drive it.
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeApi } from './fake-api.js';
import { holdEndlessAnimations } from './still.js';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ORIGIN = 'http://launcher.test';
const PAGE_FOLDERS = ['app/', 'styles/', 'assets/'];
const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.webp': 'image/webp',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.md': 'text/markdown; charset=utf-8',
};

const DEV_ORIGINS = ['http://localhost:3000', 'http://localhost', 'http://127.0.0.1'];

/** The inline scripts of index.html, as the build hashes them. */
export function inlineScripts(html = readFileSync(join(UI_DIR, 'index.html'), 'utf8')) {
  return [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)]
    .filter((m) => !/\ssrc=/.test(m[1] || ''))
    .map((m) => m[2]);
}

export function scriptHash(source) {
  return `'sha256-${createHash('sha256').update(source, 'utf8').digest('base64')}'`;
}

/** The pages' policy; `hashes` are added to script-src. */
export function contentSecurityPolicy(hashes = []) {
  return [
    "default-src 'self'",
    ['img-src', "'self'", 'data:', 'blob:', 'https:', ...DEV_ORIGINS].join(' '),
    ['media-src', "'self'", 'https:', ...DEV_ORIGINS].join(' '),
    "style-src 'self' 'unsafe-inline'",
    ['script-src', "'self'", ...hashes].join(' '),
    ['connect-src', "'self'", 'ipc:', 'http://ipc.localhost', ...DEV_ORIGINS].join(' '),
    "font-src 'self' data:",
  ].join('; ');
}

export const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** One browser per test file. Playwright gives each launch a new, empty profile folder
 *  (it passes its own --user-data-dir), and no browser is ever downloaded. */
// How long any wait of a page may take before the test fails as hung.
const WAIT_BOUND_MS = 180_000;

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS });
}

export const SETTINGS = {
  schemaVersion: 1,
  general: { language: 'fr', theme: 'dark', startWithSystem: false, minimizeToTray: false, minimizeOnGameStart: true, hardwareAcceleration: true, voteReminder: true },
  game: { installLocation: null, launchArgs: '', multiInstance: false, autoConnect: 'characterSelection' },
  updates: { autoUpdateGame: true, channel: 'stable' },
  network: { bandwidthMbps: 0, proxyMode: 'auto', proxyHost: '', proxyPort: 0, proxyUser: '' },
  logs: { showDebug: false, followTail: true },
};

export const USER = { id: 42, login: 'selene', nickname: 'Sélène', role: 3, betaAccess: true };
/** A player whose names are the longest the screens must hold; an admin, so that the user menu
 *  shows its every entry. */
export const LONG_NAMED_USER = { id: 42, login: 'maximilienne.delacroix', nickname: 'Maximilienne', role: 7, betaAccess: true };

/** The self-update status of a launcher that has found nothing (its start values). */
export const UPDATER_IDLE = {
  current_version: '1.2.0', available_version: null, notes: null, min_version_violation: false,
  auto_installing: false, installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null,
};

export function settingsWith(language) {
  return { ...SETTINGS, general: { ...SETTINGS.general, language } };
}

/** Answers of a launcher whose back end is healthy and where nobody is signed in. */
export function defaultAnswers() {
  return {
    log_from_webview: { ok: null },
    web_base_url: { ok: 'https://lunvar.test/' },
    about_info: {
      ok: {
        name: 'Lunvar', launcher_version: '1.2.0', shell_version: '2.42.0', os: 'macos', arch: 'x86_64',
        pubkey_fingerprint: '0123456789abcdef',
        links: { website: 'https://lunvar.test/', discord: 'https://lunvar.test/discord', support: 'mailto:support@lunvar.test', privacy: 'https://lunvar.test/privacy' },
      },
    },
    auth_status: { ok: { signed_in: false, user: null } },
    settings_get: { ok: settingsWith('fr') },
    auth_start_login: { ok: { auth_url: 'https://lunvar.test/launcher-auth?state=abc&port=40123' } },
    auth_logout: { ok: null },
    auth_retry_silent_refresh: { ok: null },
    updater_status: { ok: UPDATER_IDLE },
    // The website's panels wait on their first answers, so the connection watchdog stays quiet
    // in tests that are not about it.
    api_get: { pending: true },
  };
}

function readPageFile(path) {
  const rel = path.replace(/^\/+/, '');
  if (rel !== 'index.html' && !PAGE_FOLDERS.some((f) => rel.startsWith(f))) return null;
  const file = resolve(UI_DIR, rel);
  if (!file.startsWith(UI_DIR + sep)) return null;
  try {
    if (!statSync(file).isFile()) return null;
    return readFileSync(file);
  } catch {
    return null;
  }
}

/**
 * Opens index.html in a new context. Options: viewport, answers (merged over the defaults),
 * storage (local storage entries), locale, clock (true: a paused fake clock), gameStub (serve
 * the play deck test double, default true), missing (page paths answered 404), reducedMotion,
 * withoutApi, platform (the navigator's platform string), remote (outside addresses answered
 * instead of refused: { url: { contentType, body, status } }), path (another page of the folder
 * than index.html), endless (true: the endless animations play on instead of being held at their
 * first frame, see still.js).
 */
export async function openShell(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1100, height: 700 },
    locale: options.locale ?? 'fr-FR',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  // Every wait of a test is for a state it expects; on a loaded machine the page can take far
  // longer than playwright's 30 s default to get there, so the bound is only against a hang.
  context.setDefaultTimeout(WAIT_BOUND_MS);
  context.setDefaultNavigationTimeout(WAIT_BOUND_MS);
  const outside = [];
  const overrides = {};
  if (options.gameStub !== false) overrides['/app/game.js'] = readFileSync(join(UI_DIR, 'tests', 'support', 'game-stub.js'));
  for (const path of options.missing ?? []) overrides[path] = null;
  const hashes = inlineScripts().map(scriptHash);
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      const remote = options.remote?.[url.href];
      if (remote) return route.fulfill({ status: remote.status ?? 200, contentType: remote.contentType, body: remote.body });
      outside.push(url.href);
      return route.abort('blockedbyclient');
    }
    const path = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const body = Object.hasOwn(overrides, path) ? overrides[path] : readPageFile(path);
    if (body === null) return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    const headers = { 'content-type': MIME[extname(path)] ?? 'application/octet-stream' };
    if (extname(path) === '.html') headers['content-security-policy'] = contentSecurityPolicy(hashes);
    return route.fulfill({ status: 200, headers, body });
  });
  if (!options.endless) await context.addInitScript(holdEndlessAnimations);
  if (!options.withoutApi) {
    await context.addInitScript(installFakeApi, {
      answers: { ...defaultAnswers(), ...(options.answers ?? {}) },
      storage: options.storage ?? null,
    });
  } else if (options.storage) {
    await context.addInitScript((storage) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.platform) {
    await context.addInitScript((platform) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform, configurable: true });
    }, options.platform);
  }
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  if (options.clock) {
    // The installed clock runs on until it is paused: it starts an hour early, so that however
    // long a loaded machine takes between the two calls, the pause is still ahead of it.
    await page.clock.install({ time: new Date('2026-01-05T09:00:01Z') });
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
  }
  const response = await page.goto(`${ORIGIN}${options.path ?? '/index.html'}`);
  return {
    page,
    context,
    headers: response.headers(),
    outside,
    consoleErrors,
    calls: () => page.evaluate(() => window.__fake.calls()),
    invoked: (name) => page.evaluate((n) => window.__fake.invoked(n), name),
    logs: () => page.evaluate(() => window.__fake.logs()),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    settle: (name, outcome) => page.evaluate(([n, o]) => window.__fake.settle(n, o), [name, outcome]),
    focus: (focused) => page.evaluate((f) => window.__fake.focus(f), focused),
    close: () => context.close(),
  };
}

/** Waits until the entry module has asked for the session state (its last start step). */
export async function waitForBoot(shell) {
  await shell.page.waitForFunction(() => window.__fake.invoked('auth_status').length > 0);
}

/** Lets promise callbacks that answers queued run (the fake clock does not hold them). */
export async function flush(page) {
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}
