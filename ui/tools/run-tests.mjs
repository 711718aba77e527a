#!/usr/bin/env node
// Runs page test files through node's own test runner, a given number of files at a time:
//   node tools/run-tests.mjs [--concurrency=N|auto|auto/K] FILE...
// "auto" runs as many files at once as this process may use cores (its CPU affinity counts, so
// `taskset -c 0,1` means two); "auto/K" one file per K of those cores (at least one), for files
// that each keep several cores busy (a real window: its X server, launcher and web engine). Each file runs in its own process; its report is printed whole
// when it ends, so that files running side by side do not mix their lines, and at the end each
// file's time (its browser's start and end included) is listed, slowest first, to show where a
// run's time goes. Debian 12's Node 18 has the runner's `run`, which is all this needs.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import os from 'node:os';
import process from 'node:process';

const cores = () => (typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);

let concurrency = 1;
const files = [];
for (const arg of process.argv.slice(2)) {
  const m = /^--concurrency=(?:(\d+)|auto(?:\/(\d+))?)$/.exec(arg);
  if (m) concurrency = m[1] ? Number(m[1]) : Math.max(1, Math.floor(cores() / Number(m[2] || 1)));
  else files.push(arg);
}
if (files.length === 0) {
  console.error('run-tests: no test files given');
  process.exit(2);
}

/** Runs one file; answers its time in seconds once its report is out. */
async function runFile(file) {
  const start = Date.now();
  const stream = run({ files: [file] });
  stream.on('test:fail', () => { failed.add(file); });
  const chunks = [];
  for await (const chunk of stream.compose(new spec())) chunks.push(chunk);
  process.stdout.write(`\n▶ ${file}\n${chunks.join('')}`);
  return (Date.now() - start) / 1000;
}

const started = Date.now();
const times = new Map();
const failed = new Set();
const queue = [...files];
await Promise.all(Array.from({ length: Math.max(1, Math.min(concurrency, files.length)) }, async () => {
  while (queue.length > 0) {
    const file = queue.shift();
    times.set(file, await runFile(file));
  }
}));
const rows = [...times].sort((a, b) => b[1] - a[1]);
const width = Math.max(...rows.map(([file]) => file.length));
process.stdout.write(`\nfiles, slowest first (${concurrency} at a time, ${((Date.now() - started) / 1000).toFixed(1)} s in all):\n`
  + rows.map(([file, s]) => `  ${file.padEnd(width)}  ${s.toFixed(1).padStart(7)} s${failed.has(file) ? '  FAILED' : ''}`).join('\n') + '\n');
if (failed.size > 0) {
  process.stdout.write(`${failed.size} of ${files.length} files failed\n`);
  process.exitCode = 1;
}
