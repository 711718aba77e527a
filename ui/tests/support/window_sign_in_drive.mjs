// Drives brivane-launcher inside Xvfb and a private D-Bus session through two sign-ins at once
// and the end of the older one: the player signs in, the page's process ends under the page
// (the launcher brings the page back, the first sign-in still waiting on its port), the player
// signs in again, and then the first port gets a request without a code (the first browser
// tab's icon), which ends the first sign-in with an error. The retry's callback, once the
// first sign-in has ended and closed its port, must still sign the player in. The walk plays
// the browser itself: the default browser only writes the addresses down.
//
//     node window_sign_in_drive.mjs CONFIG.json       (run under xvfb-run and dbus-run-session)
//     CONFIG: {"launcher", "windowName", "addresses", "shot"}
//
// Prints one JSON line: {"ok": true, "callback": STATUS} or {"error": TEXT, ...}.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { launchBrowser, openShell, waitForBoot } from './harness.mjs';
import { LauncherLog, WALK_LOG_FILTER, click, pageProcesses, startKeyring, stop, until, windowGeometry } from './window_drive.mjs';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));

/** The sign-ins the launcher has opened in the browser so far: [{ port, state }]. */
function signIns() {
  if (!existsSync(config.addresses)) return [];
  return readFileSync(config.addresses, 'utf8').split('\n').filter(Boolean).map((line) => {
    const query = new URL(line).searchParams;
    return { port: Number(query.get('port')), state: query.get('state') };
  });
}

/** The centre of the sign-in button, as the window shows it before anyone is signed in. */
async function signInCentre(width, height) {
  const browser = await launchBrowser();
  try {
    const s = await openShell(browser, { viewport: { width, height }, gameStub: false });
    await waitForBoot(s);
    await s.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'));
    const box = await s.page.locator('#login-btn').boundingBox();
    await s.close();
    return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
  } finally {
    await browser.close();
  }
}

/** The status of a GET of `target` on the sign-in port `port`. */
async function get(port, target) {
  const reply = await fetch(`http://127.0.0.1:${port}${target}`, { signal: AbortSignal.timeout(30_000) });
  await reply.arrayBuffer();
  return reply.status;
}

async function main() {
  const keyring = await startKeyring();
  let launcherLog = '';
  const log = new LauncherLog(process.env.HOME);
  const launcher = spawn(config.launcher, [], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, BRIVANE_LAUNCHER_LOG: WALK_LOG_FILTER } });
  launcher.stderr.on('data', (chunk) => { launcherLog = (launcherLog + chunk).slice(-4000); });
  try {
    const win = await until('the window', () => windowGeometry(config.windowName), 120_000);
    const at = await signInCentre(win.width, win.height);
    await log.settled('with the sign-in screen shown', await log.seen('splash faded out', undefined, 60_000));
    click(win, at);
    const first = await until('the first sign-in\'s address', () => signIns()[0], 30_000);

    // The page's process ends while the player is in the browser; the page comes back.
    const ended = log.mark();
    for (const pid of pageProcesses(launcher.pid)) process.kill(pid, 'SIGKILL');
    const back = await log.seen('the page\'s process ended; reloading', ended);
    await log.settled('with the sign-in screen back', await log.seen('splash faded out', back, 60_000));
    click(win, at);
    const retry = await until('the retry\'s address', () => signIns()[1], 30_000);

    // The first browser tab asks the first port for its icon: that sign-in ends in an error
    // ("missing code") and closes its port, the retry still waiting on its own.
    const failing = log.mark();
    const icon = await get(first.port, '/favicon.ico');
    if (icon !== 500) throw new Error(`the first port answered the icon's request ${icon}, not 500`);
    await log.seen('loopback flow ended with error', failing);

    const callback = await get(retry.port, `/callback?code=e2e-code&state=${encodeURIComponent(retry.state)}`);
    if (callback !== 200) return { error: `the retry's callback was answered ${callback}`, callback };
    await log.settled('signed in', await log.seen('auth complete', failing), { idle: true });
    return { ok: true, callback };
  } catch (error) {
    return { error: String(error && error.message ? error.message : error), launcherLog };
  } finally {
    spawnSync('import', ['-window', 'root', config.shot]);
    await stop(launcher, 10_000);
    await stop(keyring, 3000);
  }
}

main().then((result) => console.log(JSON.stringify(result)), (error) => console.log(JSON.stringify({ error: String(error) })));
