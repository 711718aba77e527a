#!/usr/bin/env node
// Runs page test files through node's own test runner, a given number of files at a time:
//   node tools/run-tests.mjs --concurrency=N FILE...
// The command line's --test-concurrency needs Node 20.10; Debian 12's Node 18 has the
// runner's `run` with its `concurrency`, which is all this needs.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import process from 'node:process';

let concurrency = 1;
const files = [];
for (const arg of process.argv.slice(2)) {
  const m = /^--concurrency=(\d+)$/.exec(arg);
  if (m) concurrency = Number(m[1]);
  else files.push(arg);
}
if (files.length === 0) {
  console.error('run-tests: no test files given');
  process.exit(2);
}

const stream = run({ files, concurrency });
stream.on('test:fail', () => { process.exitCode = 1; });
stream.compose(new spec()).pipe(process.stdout);
