// The pages in the real window: brivane-launcher under Xvfb against the stand-in website, with
// a screenshot of the sign-in screen. Skipped until the launcher has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, copyFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { LAUNCHER, startSite, windowSkipReason } from './support/window.mjs';

test('sign-in screen in the real window under Xvfb', { skip: windowSkipReason() ?? false, timeout: 120_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-window-'));
  const { site, port } = await startSite(dir, { 'GET /api/launcher/min-version': { status: 200, body: { minVersion: null } } });
  const shot = join(dir, 'window-signin.png');
  try {
    // The launcher runs hidden-then-shown; give its page time to boot, then photograph the screen.
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c',
      `"$LAUNCHER" & pid=$!; sleep 10; import -window root "$SHOT"; kill $pid; wait $pid`], {
      env: { ...process.env, LAUNCHER, SHOT: shot, HOME: dir, BRIVANE_WEBSITE_BASE: `http://127.0.0.1:${port}`, NO_AT_BRIDGE: '1',
        WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
      encoding: 'utf8',
      timeout: 90_000,
    });
    assert.ok(existsSync(shot), `no screenshot: ${run.stderr}`);
    assert.equal(readFileSync(shot).subarray(1, 4).toString(), 'PNG');
    mkdirSync(join(UI_DIR, 'tests', 'screenshots'), { recursive: true });
    copyFileSync(shot, join(UI_DIR, 'tests', 'screenshots', 'window-signin.png'));
  } finally {
    site.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
