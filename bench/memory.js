#!/usr/bin/env node
'use strict';
// Memory of one long-lived Repository that hands out many derived objects:
// RSS after N calls of `head()` (a Reference) or `revWalk()` (a RevWalk), the
// objects dropped and the garbage collected. A derived object's libgit2
// handle is released when the object is collected, so the growth must stay
// flat from 10^4 to 10^6 calls; if the handles waited for the repository,
// 10^6 calls would keep 10^6 handles.
//
//   node bench/memory.js            (GIT_NATIVE_ADDON selects another build)
//
// Each (operation, N) runs in a fresh process so that figures do not mix.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const OPS = {
  head: (repo) => repo.head(),
  revWalk: (repo) => repo.revWalk(),
};
const COUNTS = [1e4, 1e6];
const CHUNK = 1e4;

const tick = () => new Promise((resolve) => setImmediate(resolve));

// Collected objects are finalized in later tasks: collect and yield a few
// times before reading RSS.
async function settle() {
  for (let i = 0; i < 10; i++) {
    globalThis.gc();
    await tick();
  }
}

const mb = (bytes) => bytes / (1024 * 1024);

async function child(op, count, dir) {
  const { Repository } = require(path.resolve(process.env.GIT_NATIVE_ADDON || path.join(__dirname, '..', 'build', 'git_native.node')));
  const repo = new Repository(dir);
  const make = OPS[op];
  for (let i = 0; i < CHUNK; i++) make(repo);
  await settle();
  const before = process.memoryUsage().rss;
  let peak = before;
  for (let done = 0; done < count; done += CHUNK) {
    for (let i = 0; i < CHUNK; i++) make(repo);
    // A server yields between requests; finalizers run then.
    await tick();
    peak = Math.max(peak, process.memoryUsage().rss);
  }
  await settle();
  const after = process.memoryUsage().rss;
  // The repository is still open and usable.
  if (repo.head().name() === null) throw new Error('repository unusable');
  process.stdout.write(JSON.stringify({ before, after, peak }));
}

function main() {
  const { makeRepo } = require('../test/helpers/git-fixture');
  const fx = makeRepo('one', 'two', 'three');
  const rows = [];
  for (const op of Object.keys(OPS)) {
    for (const count of COUNTS) {
      const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--child', op, String(count), fx.dir], {
        encoding: 'utf8',
        env: process.env,
      });
      if (r.status !== 0) throw new Error(`${op} x ${count} failed: ${r.stderr}`);
      const { before, after, peak } = JSON.parse(r.stdout);
      rows.push({ op, count, before, after, peak });
    }
  }
  console.log('operation  calls      RSS before  RSS after  growth    peak     growth/call');
  for (const { op, count, before, after, peak } of rows) {
    const growth = after - before;
    console.log(
      `${op.padEnd(10)} ${count.toExponential(0).padEnd(10)} ${mb(before).toFixed(1).padStart(7)} MB ` +
        `${mb(after).toFixed(1).padStart(7)} MB ${mb(growth).toFixed(1).padStart(6)} MB ${mb(peak).toFixed(1).padStart(6)} MB ` +
        `${(growth / count).toFixed(1).padStart(8)} B`,
    );
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), process.argv[5]).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main();
}
