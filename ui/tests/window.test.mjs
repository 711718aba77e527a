// The pages in the real window: brivane-launcher under Xvfb against the stand-in website, with
// a screenshot of the sign-in screen. Skipped until the launcher has been built.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { UI_DIR } from './support/harness.mjs';

const ROOT = resolve(UI_DIR, '..');
const LAUNCHER = join(ROOT, process.env.BUILD_DIR ?? 'build', 'brivane-launcher');
const SITE = join(ROOT, 'tests', 'fixtures', 'site', 'server.py');
const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;

function skipReason() {
  if (!existsSync(LAUNCHER)) return `${LAUNCHER} is not built yet: the run in the real window is skipped`;
  for (const tool of ['xvfb-run', 'import']) if (!have(tool)) return `${tool} is missing: the run in the real window is skipped`;
  return null;
}

function startSite(dir) {
  const script = join(dir, 'site.json');
  writeFileSync(script, JSON.stringify({ 'GET /api/launcher/min-version': { status: 200, body: { minVersion: null } } }));
  const site = spawn('/usr/bin/python3', [SITE, '--port', '0', '--script', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolvePort, reject) => {
    site.stdout.once('data', (chunk) => resolvePort({ site, port: Number(String(chunk).trim().split('\n')[0].match(/\d+/)[0]) }));
    site.once('error', reject);
  });
}

test('sign-in screen in the real window under Xvfb', { skip: skipReason() ?? false, timeout: 120_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-window-'));
  const { site, port } = await startSite(dir);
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
