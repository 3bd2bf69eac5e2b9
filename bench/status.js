'use strict';
// Status benchmark: statuses() against git status --porcelain on the same
// work tree, in one run, reported as ratios (module time / git time).
//
//   node bench/status.js [--source DIR] [--runs N] [--json]
//
// The work tree (default /work/bench-repos/libgit2) is copied with cp -a
// under the system's temporary directory; the copy's index has no untracked
// cache and no fsmonitor (git's defaults), and git runs with its defaults
// (core.preloadIndex true: its lstat calls spread over threads). States:
//   clean;  100 modified (every 150th tracked file appended to);
//   untracked (the 100 modified plus 30 untracked files and 5 untracked
//   directories).
// Each measure of the module is a new Repository and one statuses() in this
// process (module load excluded; the first call, warming the caches, is
// not counted), against one git status --porcelain process. The runs
// alternate module and git; medians and ranges of the per-run ratios. The
// answers are compared with git's before timing.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ADDON, gitEnv, git, median, range } = require('./lib');
const { Repository } = require(ADDON);

function parseArgs(argv) {
  const o = { source: '/work/bench-repos/libgit2', runs: 11, json: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--source') o.source = argv[++i];
    else if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--json') o.json = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

// git's porcelain lines from the module's entries.
function porcelain(entries) {
  const lines = [];
  for (const e of entries) {
    if (e.isIndexDeleted && e.isWtNew) lines.push(`D  ${e.path}`, `?? ${e.path}`);
    else if (e.isWtNew) lines.push(`?? ${e.path}`);
    else {
      const x = e.isIndexNew ? 'A' : e.isIndexModified ? 'M' : e.isIndexDeleted ? 'D' : ' ';
      const y = e.isWtModified ? 'M' : e.isWtDeleted ? 'D' : ' ';
      lines.push(`${x}${y} ${e.path}`);
    }
  }
  return lines.sort();
}

function moduleStatus(dir) {
  const t0 = process.hrtime.bigint();
  const repo = new Repository(dir);
  const entries = repo.statuses();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  repo.dispose();
  return { ms, entries };
}

function gitStatus(dir) {
  const t0 = process.hrtime.bigint();
  const out = git(dir, ['status', '--porcelain']);
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, out };
}

function measure(dir, runs) {
  const want = gitStatus(dir).out.split('\n').filter(Boolean).sort();
  const got = porcelain(moduleStatus(dir).entries);
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`statuses() differs from git status in ${dir}`);
  const mod = [];
  const g = [];
  const ratio = [];
  for (let i = 0; i < runs; i++) {
    let m, t;
    if (i % 2 === 0) {
      m = moduleStatus(dir).ms;
      t = gitStatus(dir).ms;
    } else {
      t = gitStatus(dir).ms;
      m = moduleStatus(dir).ms;
    }
    mod.push(m);
    g.push(t);
    ratio.push(m / t);
  }
  return { entries: want.length, module: median(mod), git: median(g), ratio: median(ratio), range: range(ratio), runs };
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'status-bench-'));
  const dir = path.join(work, 'tree');
  try {
    const cp = spawnSync('cp', ['-a', o.source, dir]);
    if (cp.status !== 0) throw new Error(`cp -a ${o.source}: ${cp.stderr}`);
    for (const key of ['core.untrackedCache', 'core.fsmonitor']) {
      const r = spawnSync('git', ['config', '--get', key], { cwd: dir, env: gitEnv(), encoding: 'utf8' });
      if (r.stdout.trim() && r.stdout.trim() !== 'false') throw new Error(`${key} is set in the copy`);
    }
    git(dir, ['update-index', '--no-untracked-cache']);
    const rows = [];
    rows.push({ state: 'clean', ...measure(dir, o.runs) });
    const tracked = git(dir, ['ls-files', '-z']).split('\0').filter(Boolean);
    for (let i = 149, n = 0; i < tracked.length && n < 100; i += 150, n++) {
      fs.appendFileSync(path.join(dir, tracked[i]), '// changed\n');
    }
    rows.push({ state: '100 modified', ...measure(dir, o.runs) });
    const dirs = [...new Set(tracked.map((f) => path.dirname(f)))];
    for (let i = 0; i < 30; i++) fs.writeFileSync(path.join(dir, dirs[(i * 37) % dirs.length], `untracked-${i}.txt`), `${i}\n`);
    for (let i = 0; i < 5; i++) {
      const d = path.join(dir, dirs[(i * 53) % dirs.length], `new-dir-${i}`, 'deeper');
      fs.mkdirSync(d, { recursive: true });
      fs.writeFileSync(path.join(d, 'file.txt'), `${i}\n`);
    }
    rows.push({ state: '100 modified + untracked', ...measure(dir, o.runs) });
    if (o.json) {
      console.log(JSON.stringify(rows, null, 2));
    } else {
      console.log('| state | entries | module | git | ratio (median) | range | runs |');
      console.log('|---|---|---|---|---|---|---|');
      for (const r of rows) {
        console.log(
          `| ${r.state} | ${r.entries} | ${r.module.toFixed(1)} ms | ${r.git.toFixed(1)} ms | ${r.ratio.toFixed(2)} | ${r.range[0].toFixed(2)}–${r.range[1].toFixed(2)} | ${r.runs} |`,
        );
      }
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
