// The pages in the real window: brivane-launcher under Xvfb against the stand-in website, with
// a screenshot of the sign-in screen: the launcher still runs, its window is mapped and the
// picture is not blank. Skipped until the launcher has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, copyFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR } from './support/harness.mjs';
import { LAUNCHER, startSite, windowSkipReason } from './support/window.mjs';

// A blank screen, or one filled with a single colour, has a handful of colours; the drawn
// sign-in screen (gradients, text, the logo) has thousands.
const MIN_COLOURS = 64;

test('sign-in screen in the real window under Xvfb', { skip: windowSkipReason({ tools: ['xvfb-run', 'import', 'identify', 'xdotool'] }) ?? false, timeout: 300_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-window-'));
  const { site, port } = await startSite(dir, { 'GET /api/launcher/min-version': { status: 200, body: { minVersion: null } } });
  const shot = join(dir, 'window-signin.png');
  try {
    // Waits for the state each check needs (the window mapped, then a drawn picture) instead of
    // a fixed time, then asks whether the launcher still runs.
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', `
      "$LAUNCHER" & pid=$!
      mapped=0; i=0
      while [ $i -lt 240 ] && kill -0 $pid 2>/dev/null; do
        if xdotool search --onlyvisible --name '^Lunvar$' >/dev/null 2>&1; then mapped=1; break; fi
        i=$((i + 1)); sleep 0.5
      done
      colours=0; i=0
      while [ $mapped = 1 ] && [ $i -lt 240 ] && kill -0 $pid 2>/dev/null; do
        if import -window root "$SHOT" 2>/dev/null; then
          colours=$(identify -format %k "$SHOT")
          [ "$colours" -gt "$MIN_COLOURS" ] && break
        fi
        i=$((i + 1)); sleep 0.5
      done
      if kill -0 $pid 2>/dev/null; then alive=1; else alive=0; fi
      echo "mapped=$mapped colours=$colours alive=$alive"
      kill $pid 2>/dev/null; wait $pid`], {
      env: { ...process.env, LAUNCHER, SHOT: shot, MIN_COLOURS: String(MIN_COLOURS), HOME: dir,
        BRIVANE_WEBSITE_BASE: `http://127.0.0.1:${port}`, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
      encoding: 'utf8',
      timeout: 280_000,
    });
    const seen = run.stdout.match(/mapped=(\d) colours=(\d+) alive=(\d)/);
    assert.ok(seen, `the run reported nothing: ${run.stdout}\n${run.stderr}`);
    const [, mapped, colours, alive] = seen;
    assert.equal(alive, '1', `the launcher ended: ${run.stderr}`);
    assert.equal(mapped, '1', `no viewable window named Lunvar: ${run.stderr}`);
    assert.ok(Number(colours) > MIN_COLOURS, `the screen is blank (${colours} colours): ${run.stderr}`);
    assert.equal(readFileSync(shot).subarray(1, 4).toString(), 'PNG');
    mkdirSync(join(UI_DIR, 'tests', 'screenshots'), { recursive: true });
    copyFileSync(shot, join(UI_DIR, 'tests', 'screenshots', 'window-signin.png'));
  } finally {
    site.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
