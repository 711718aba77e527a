// The pages in WebKitGTK, the engine of the launcher's window: one run of webkit_view.py under
// its own Xvfb screen of the window's size, with the page-side API stand-in answering.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR, contentSecurityPolicy, defaultAnswers, inlineScripts, scriptHash } from './harness.mjs';

export const SHOTS = join(UI_DIR, 'tests', 'screenshots');
const VIEW = join(UI_DIR, 'tests', 'support', 'webkit_view.py');
export const GAME_STUB = { '/app/game.js': join(UI_DIR, 'tests', 'support', 'game-stub.js') };

/** A step's "until": the fonts are in and no animation that ends is still running (the
 *  background's endless ones go on). */
export const SETTLED = "document.fonts.status === 'loaded' && document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().endTime === Infinity)";

/** `condition` (page source) and the page settled. */
export const settledWith = (condition) => `(${condition}) && ${SETTLED}`;

/** Where a run's steps start: the entry module has asked for the session state (its handlers
 *  are in place) and the boot splash has gone, however long a loaded machine takes. */
export const BOOTED = settledWith("window.__fake.invoked('auth_status').length > 0 && !document.body.classList.contains('is-booting')");

/** Why the pages cannot be shown in WebKitGTK here, or false when they can. */
export function webkitSkipReason() {
  if (spawnSync('sh', ['-c', 'command -v xvfb-run']).status !== 0) return 'xvfb-run missing';
  const gi = spawnSync('/usr/bin/python3', ['-c', "import gi; gi.require_version('WebKit2', '4.1'); from gi.repository import WebKit2"]);
  if (gi.status !== 0) return 'WebKitGTK Python bindings missing';
  return false;
}

/**
 * Shows index.html at `width` x `height` with `answers` over the default ones and, once `start`
 * holds, runs `steps` (see webkit_view.py); shots land in SHOTS as `prefix`NAME.png. A shot is
 * taken once its state is on the screen, so a step needs no pause. `hardwareAcceleration: false`
 * draws as the window does when the player has turned it off. Answers the view's result:
 * { errors, violations, shots, collected }.
 */
export function showInWebKit({ width, height, answers = {}, overrides = GAME_STUB, start = BOOTED, steps, prefix, hardwareAcceleration = true }) {
  const dir = mkdtempSync(join(tmpdir(), 'brivane-webkit-'));
  try {
    const config = {
      ui: UI_DIR,
      csp: contentSecurityPolicy(inlineScripts().map(scriptHash)),
      fake: readFileSync(join(UI_DIR, 'tests', 'support', 'fake-api.js'), 'utf8'),
      still: readFileSync(join(UI_DIR, 'tests', 'support', 'still.js'), 'utf8'),
      answers: { ...defaultAnswers(), ...answers },
      overrides,
      width,
      height,
      out: SHOTS,
      prefix,
      start,
      steps,
      hardwareAcceleration,
    };
    writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
    // Under Xvfb WebKitGTK draws nothing through its DMA-BUF renderer.
    const run = spawnSync('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, '/usr/bin/python3', VIEW, join(dir, 'config.json')],
      { encoding: 'utf8', timeout: 300_000, env: { ...process.env, NO_AT_BRIDGE: '1', HOME: dir, WEBKIT_DISABLE_DMABUF_RENDERER: '1' } });
    const line = (run.stdout ?? '').trim().split('\n').pop();
    assert.ok(line && line.startsWith('{'), `no result from the view: ${run.stderr}`);
    return JSON.parse(line);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
