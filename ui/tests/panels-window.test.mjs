// The website panels in the real window: brivane-launcher under Xvfb against the stand-in
// website, which answers every endpoint the pollers read, photographed on the sign-in screen
// (news, chat feed and live streams) at 900 x 600 and 1100 x 700. Skipped until the launcher
// has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { LAUNCHER, startSite, windowSkipReason } from './support/window.mjs';
import { movedTo, NEWS, CHAT, STREAMS, NOTICES, BANNER } from './support/site.mjs';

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
  test(`panels in the real window under Xvfb at ${width} x ${height}`, { skip: windowSkipReason() ?? false, timeout: 120_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'brivane-window-panels-'));
    const { site, port } = await startSite(dir, siteScript());
    const shot = join(dir, 'panels.png');
    try {
      // The page boots, signs nobody in and runs its feed pollers; then the screen is photographed.
      const run = spawnSync('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, 'sh', '-c',
        `"$LAUNCHER" & pid=$!; sleep 12; import -window root "$SHOT"; kill $pid; wait $pid`], {
        env: { ...process.env, LAUNCHER, SHOT: shot, HOME: dir, BRIVANE_WEBSITE_BASE: `http://127.0.0.1:${port}`, NO_AT_BRIDGE: '1',
          WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
        encoding: 'utf8',
        timeout: 90_000,
      });
      assert.ok(existsSync(shot), `no screenshot: ${run.stderr}`);
      assert.equal(readFileSync(shot).subarray(1, 4).toString(), 'PNG');
      mkdirSync(join(UI_DIR, 'tests', 'screenshots'), { recursive: true });
      copyFileSync(shot, join(UI_DIR, 'tests', 'screenshots', `window-panels-${width}x${height}.png`));
    } finally {
      site.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}
