// The website panels in the real window: brivane-launcher under Xvfb against the stand-in
// website, which answers every endpoint the pollers read, photographed on the sign-in screen
// (news, chat feed and live streams) at 900 x 600 and 1100 x 700. The launcher opens at its
// default size, so the window is sized to the screen and moved to its corner before the
// shot; its geometry is checked, and the same page at that size gets the shared layout
// checks in chromium. Skipped until the launcher has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openShell, waitForBoot, settingsWith, UI_DIR } from './support/harness.mjs';
import { checkScreen } from './support/layout.mjs';
import { LAUNCHER, startSite, windowSkipReason } from './support/window.mjs';
import { movedTo, siteAnswers, NEWS, CHAT, STREAMS, NOTICES, BANNER, REMOTE } from './support/site.mjs';

const LOGIN = {
  blocks: ['.auth-shell__brand', '.auth-shell__subtitle', '#login-btn', '#login-status', '.auth-shell__foot'],
  inside: ['.feed-section', '.titlebar__controls', '#chrome-version'],
};

/** The shared layout checks on the sign-in screen and its panels at the window's size. */
async function checkSignInScreen(width, height) {
  const browser = await launchBrowser();
  try {
    const s = await openShell(browser, {
      viewport: { width, height },
      clock: true,
      remote: REMOTE,
      answers: { settings_get: { ok: settingsWith('fr') }, ...siteAnswers({ news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, statusBanner: BANNER }) },
    });
    await waitForBoot(s);
    await s.page.clock.runFor(600);
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await checkScreen(s.page, { lang: 'fr', layout: LOGIN, root: 'body', name: `window-panels-${width}x${height}`, photo: false });
    await s.close();
  } finally {
    await browser.close();
  }
}

/** The stand-in website's script: every endpoint the panels read (keys carry no query). */
function siteScript() {
  const replies = movedTo(Date.now(), { news: NEWS, discord: CHAT, streams: STREAMS, notices: NOTICES, banner: BANNER });
  const ok = (body) => ({ status: 200, body });
  return {
    'GET /api/launcher/min-version': ok({ minVersion: null }),
    'GET /api/server-status': ok({ online: true, players: 128 }),
    'GET /api/launcher/status': ok(replies.banner),
    'GET /api/launcher/notices': ok(replies.notices),
    'GET /api/news': ok(replies.news),
    'GET /api/launcher/discord': ok(replies.discord),
    'GET /api/launcher/streams': ok(replies.streams),
    'GET /api/launcher/vote-status': { status: 401, body: 'unauthorized' },
  };
}

for (const [width, height] of [[900, 600], [1100, 700]]) {
  test(`panels in the real window under Xvfb at ${width} x ${height}`, { skip: windowSkipReason({ tools: ['xvfb-run', 'import', 'xdotool'] }) ?? false, timeout: 120_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'brivane-window-panels-'));
    const { site, port } = await startSite(dir, siteScript());
    const shot = join(dir, 'panels.png');
    const geometry = join(dir, 'geometry');
    try {
      // The window is sized to the screen as soon as it shows; the page boots, signs nobody in
      // and runs its feed pollers; then the window's geometry is read and the screen photographed.
      const run = spawnSync('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, 'sh', '-c',
        `"$LAUNCHER" & pid=$!
        wid=$(timeout 30 xdotool search --sync --onlyvisible --name Lunvar | head -n 1)
        timeout 10 xdotool windowsize --sync "$wid" "$WIDTH" "$HEIGHT"
        timeout 10 xdotool windowmove --sync "$wid" 0 0
        sleep 12
        xdotool getwindowgeometry --shell "$wid" > "$GEOMETRY"
        import -window root "$SHOT"; kill $pid; wait $pid`], {
        env: { ...process.env, LAUNCHER, SHOT: shot, GEOMETRY: geometry, WIDTH: String(width), HEIGHT: String(height), HOME: dir,
          BRIVANE_WEBSITE_BASE: `http://127.0.0.1:${port}`, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
        encoding: 'utf8',
        timeout: 90_000,
      });
      assert.ok(existsSync(shot), `no screenshot: ${run.stderr}`);
      assert.equal(readFileSync(shot).subarray(1, 4).toString(), 'PNG');
      // The whole window is on the screen, and so in the shot, at the size asked for.
      const g = Object.fromEntries(readFileSync(geometry, 'utf8').trim().split('\n').map((line) => line.split('=')));
      assert.deepEqual([g.X, g.Y, g.WIDTH, g.HEIGHT].map(Number), [0, 0, width, height], `window geometry: ${run.stderr}`);
      mkdirSync(join(UI_DIR, 'tests', 'screenshots'), { recursive: true });
      copyFileSync(shot, join(UI_DIR, 'tests', 'screenshots', `window-panels-${width}x${height}.png`));
      await checkSignInScreen(width, height);
    } finally {
      site.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
