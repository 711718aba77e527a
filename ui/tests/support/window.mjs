// What the tests of the real window share: where the built programs are, which tools a run
// needs, and the stand-in website on a loopback port.
import { spawn, spawnSync } from 'node:child_process';
import { createPrivateKey, randomBytes, sign } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { UI_DIR } from './harness.mjs';

export const ROOT = resolve(UI_DIR, '..');
const BUILD = join(ROOT, process.env.BUILD_DIR ?? 'build');
export const LAUNCHER = join(BUILD, 'brivane-launcher');
export const TROVEL = join(BUILD, 'packer', 'trovel');
/** Where the real-window walks keep their photographs of the screen. */
export const SCREENSHOTS = join(BUILD, 'test-screenshots');
export const SITE = join(ROOT, 'tests', 'fixtures', 'site', 'server.py');
export const DEV_SIGN_KEY = join(ROOT, 'tests', 'fixtures', 'keys', 'dev-manifest.seed.hex');

export const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

/** Why a run in the real window cannot happen here, or null when it can. */
export function windowSkipReason({ programs = [LAUNCHER], tools = ['xvfb-run', 'import'] } = {}) {
  for (const program of programs) {
    if (!existsSync(program)) return `${program} is not built yet: the run in the real window is skipped`;
  }
  for (const tool of tools) if (!have(tool)) return `${tool} is missing: the run in the real window is skipped`;
  return null;
}

/**
 * The page files changed since `program` was built, which embeds them (index.html, app/,
 * styles/, assets/): a walk of that build would compare the window with a twin showing other
 * pages. Empty when the build is current.
 */
export function pagesNewerThan(program = LAUNCHER) {
  const built = statSync(program).mtimeMs;
  const newer = [];
  const visit = (rel) => {
    const path = join(UI_DIR, rel);
    if (statSync(path).isDirectory()) {
      for (const name of readdirSync(path)) if (!name.startsWith('.')) visit(join(rel, name));
    } else if (statSync(path).mtimeMs > built) {
      newer.push(rel);
    }
  };
  for (const rel of ['index.html', 'app', 'styles', 'assets']) visit(rel);
  return newer;
}

/**
 * Starts the stand-in website with the scripted replies `script` (written to `dir`), serving
 * `root` for other GETs and logging every request to `log` when given. Answers { site, port }.
 */
export function startSite(dir, script, { root, log } = {}) {
  const scriptFile = join(dir, 'site.json');
  writeFileSync(scriptFile, JSON.stringify(script));
  const args = [SITE, '--port', '0', '--script', scriptFile];
  if (root) args.push('--root', root);
  if (log) args.push('--log', log);
  const site = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolvePort, reject) => {
    site.stdout.once('data', (chunk) => resolvePort({ site, port: Number(String(chunk).trim().split('\n')[0].match(/\d+/)[0]) }));
    site.once('error', reject);
  });
}

/** The stand-in website's routes of a sign-in: no minimum version, the code exchanged for a
 *  session of `user`, and every refresh refused. */
export function signInRoutes(user) {
  return {
    'GET /api/launcher/min-version': { status: 200, body: { minVersion: null } },
    'POST /api/launcher/exchange': {
      status: 200,
      body: { accessToken: 'e2e-access', refreshToken: 'e2e-refresh', accessExpiresAt: '2099-01-01T00:00:00+00:00', user },
    },
    'POST /api/launcher/refresh': { status: 401, body: { error: 'invalid refresh token' } },
  };
}

export const STUB_GAME = join(ROOT, 'tests', 'gamelink', 'stub_game.py');
export const DEV_UPDATER_KEY = join(ROOT, 'tests', 'fixtures', 'keys', 'dev-updater.key');

export function writeFile(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

/**
 * A small game build packed by trovel into `www` for the store at `storeBase`: answers the
 * published manifest's path. `game` (optional) is the file installed as the game client;
 * `extra` adds or replaces shared files ({ relative path: data }).
 */
export function packRelease(dir, www, storeBase, { version = '1.0.0', game, extra = {} } = {}) {
  const build = join(dir, `build-${version}`);
  const shared = { 'DofusInvoker.swf': randomBytes(200_000), 'data/maps.d2p': randomBytes(3 * 1024 * 1024), 'ui/theme.xml': "<theme name='e2e'/>", ...extra };
  for (const [rel, data] of Object.entries(shared)) writeFile(join(build, 'shared', rel), data);
  writeFile(join(build, 'windows', 'Dofus.exe'), 'MZ e2e');
  writeFile(join(build, 'macos', 'Contents', 'MacOS', 'Dofus'), game ? readFileSync(game) : '\xcf\xfa\xed\xfe e2e');
  writeFile(join(build, 'macos', 'Contents', 'Info.plist'), '<plist/>');
  const run = spawnSync(TROVEL, ['--shared', join(build, 'shared'), '--windows-overlay', join(build, 'windows'),
    '--macos-overlay', join(build, 'macos'), '--output', www, '--version', version, '--chunk-store-base', storeBase,
    '--sign-key', DEV_SIGN_KEY], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`trovel failed: ${run.stderr}`);
  return join(www, `manifest-${version}.json`);
}

/** The development key's Ed25519 signature of `data`, as the manifest's ".sig" file holds it. */
export function signManifest(data) {
  const seed = Buffer.from(readFileSync(DEV_SIGN_KEY, 'utf8').trim(), 'hex');
  const key = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8' });
  return sign(null, Buffer.from(data), key).toString('hex');
}

/** Where the browser stand-in writes the status of each callback it made, one a line. */
export const callbackStatuses = (home) => join(home, 'callback-statuses.txt');

/**
 * The default browser of the temporary HOME: it follows the sign-in address to the loopback
 * callback, as a player's browser does once the website has signed them in. With `flood`, it
 * first opens and closes that many connections to the sign-in port, as a local program
 * probing the port might, and makes the callback as soon as the last has closed: the launcher
 * may still be closing its side of them, the hardest moment for the callback to come.
 */
export function installBrowserStandIn(home, { flood = 0 } = {}) {
  const script = join(home, 'browser-stand-in.py');
  writeFile(script, [
    'import socket, sys, urllib.error, urllib.parse, urllib.request',
    'query = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)',
    'state = urllib.parse.quote(query["state"][0], safe="")',
    'port = int(query["port"][0])',
    `for _ in range(${Number(flood)}):`,
    '    socket.create_connection(("127.0.0.1", port), timeout=30).close()',
    'try:',
    '    with urllib.request.urlopen(f"http://127.0.0.1:{port}/callback?code=e2e-code&state={state}", timeout=30) as reply:',
    '        reply.read()',
    '        status = reply.status',
    'except urllib.error.HTTPError as e:',
    '    status = e.code',
    `with open(${JSON.stringify(callbackStatuses(home))}, "a") as f:`,
    '    f.write(f"{status}\\n")',
    '',
  ].join('\n'));
  makeDefaultBrowser(home, script);
}

/** Where the address recorder writes each address it is given, one a line. */
export const openedAddresses = (home) => join(home, 'opened-addresses.txt');

/**
 * A default browser for the temporary HOME that only writes down each address it is given
 * (openedAddresses): the walk itself then plays the browser, at the moments it chooses.
 */
export function installAddressRecorder(home) {
  const script = join(home, 'address-recorder.py');
  writeFile(script, [
    'import sys',
    `with open(${JSON.stringify(openedAddresses(home))}, "a") as f:`,
    '    f.write(sys.argv[1] + "\\n")',
    '',
  ].join('\n'));
  makeDefaultBrowser(home, script);
}

function makeDefaultBrowser(home, script) {
  chmodSync(script, 0o755);
  writeFile(join(home, '.local', 'share', 'applications', 'brivane-browser-stand-in.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Browser stand-in', `Exec=/usr/bin/python3 ${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  writeFile(join(home, '.config', 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=brivane-browser-stand-in.desktop',
    'x-scheme-handler/https=brivane-browser-stand-in.desktop', '',
  ].join('\n'));
}

/** The launcher's environment for a temporary HOME against the stand-in site at `base`. */
export function launcherEnv(home, base, extra = {}) {
  const env = {
    ...process.env, HOME: home, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    BRIVANE_WEBSITE_BASE: base, BRIVANE_UPDATER_URL: `${base}/launcher-updates/latest.json`, ...extra,
  };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'BRIVANE_GAME_INSTALL_DIR', 'BROWSER']) if (!(name in extra)) delete env[name];
  return env;
}

/** Adds or replaces one scripted reply of a running stand-in site ("GET /path" → reply). */
export async function route(port, key, reply) {
  const res = await fetch(`http://127.0.0.1:${port}/__control/route`, { method: 'POST', body: JSON.stringify({ key, reply }) });
  if (res.status !== 204) throw new Error(`route ${key}: ${res.status}`);
}
