// What the tests of the real window share: where the built programs are, which tools a run
// needs, and the stand-in website on a loopback port.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { UI_DIR } from './harness.mjs';

export const ROOT = resolve(UI_DIR, '..');
const BUILD = join(ROOT, process.env.BUILD_DIR ?? 'build');
export const LAUNCHER = join(BUILD, 'brivane-launcher');
export const TROVEL = join(BUILD, 'packer', 'trovel');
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
