'use strict';
// Blame benchmark: blameFile against `git blame --porcelain` on real
// histories, side by side in one run, reported as ratios (module / git).
//
//   node bench/blame.js [--runs N] [--later N] [--libgit2 DIR] [--git DIR] [--json]
//
// Repositories: clones of libgit2's and git's own histories (default
// /work/bench-repos/libgit2 and /work/bench-repos/git, or BENCH_REPOS=DIR
// holding both). Files: src/libgit2/repository.c and sequencer.c.
// Each run, interleaved per file: git once, then a new process that opens
// the repository and calls blameFile (the first call, module load
// excluded) and then LATER more times on the same Repository (later calls,
// their median). The first run also checks every line's commit and
// original line number against git's.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { ADDON, nodeJson, median, range } = require('./lib');
const REPOS = process.env.BENCH_REPOS || '/work/bench-repos';

function parseArgs(argv) {
  const o = { runs: 5, later: 2, libgit2: path.join(REPOS, 'libgit2'), git: path.join(REPOS, 'git'), json: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--later') o.later = Number(argv[++i]);
    else if (a === '--libgit2') o.libgit2 = argv[++i];
    else if (a === '--git') o.git = argv[++i];
    else if (a === '--json') o.json = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

// Runs in the child: times the calls and prints them with the line origins.
const CHILD = `
const { Repository } = require(process.env.ADDON);
const [dir, file, later, withLines] = process.argv.slice(1);
const repo = new Repository(dir);
const times = [];
let hunks;
for (let i = 0; i <= Number(later); i++) {
  const t0 = process.hrtime.bigint();
  hunks = repo.blameFile(file);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const lines = [];
if (withLines === '1') for (const h of hunks) for (let i = 0; i < h.linesInHunk; i++) lines.push(h.finalCommitId + ' ' + (h.origStartLine + i));
process.stdout.write(JSON.stringify({ times, lines, rss: process.memoryUsage().rss }));
`;

function moduleRun(dir, file, later, withLines) {
  return nodeJson(['-e', CHILD, dir, file, String(later), withLines ? '1' : '0'], {
    env: { ...process.env, ADDON },
    label: 'module run failed',
  });
}

function gitRun(dir, file) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('git', ['-C', dir, 'blame', '--porcelain', 'HEAD', '--', file], { encoding: 'latin1', maxBuffer: 1 << 28 });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error(`git blame failed: ${r.stderr}`);
  const lines = [];
  let cur = null;
  for (const l of r.stdout.split('\n')) {
    const m = /^([0-9a-f]{40}) (\d+) \d+/.exec(l);
    if (m) cur = `${m[1]} ${m[2]}`;
    else if (l.startsWith('\t')) lines.push(cur);
  }
  return { ms, lines };
}

const fmt = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(2));

function main() {
  const o = parseArgs(process.argv.slice(2));
  const targets = [
    { name: 'libgit2', dir: o.libgit2, file: 'src/libgit2/repository.c' },
    { name: 'git', dir: o.git, file: 'sequencer.c' },
  ];
  const results = [];
  for (const t of targets) {
    const git = [];
    const first = [];
    const later = [];
    let equal = null;
    let rss = 0;
    for (let run = 0; run < o.runs; run++) {
      const g = gitRun(t.dir, t.file);
      const m = moduleRun(t.dir, t.file, o.later, run === 0);
      if (run === 0) {
        let same = 0;
        for (let i = 0; i < g.lines.length; i++) same += g.lines[i] === m.lines[i];
        equal = { same, git: g.lines.length, module: m.lines.length };
      }
      git.push(g.ms);
      first.push(m.times[0]);
      if (m.times.length > 1) later.push(median(m.times.slice(1)));
      rss = Math.max(rss, m.rss);
    }
    const ratios = (xs) => xs.map((x, i) => x / git[i]);
    const r = {
      repo: t.name, file: t.file, runs: o.runs, gitMs: median(git), gitRange: range(git),
      firstMs: median(first), firstRatio: median(ratios(first)), firstRange: range(ratios(first)),
      laterMs: later.length ? median(later) : null, laterRatio: later.length ? median(ratios(later)) : null,
      laterRange: later.length ? range(ratios(later)) : null, equal, rssMiB: rss / 1048576,
    };
    results.push(r);
    if (!o.json) {
      console.log(`${t.name} ${t.file}: ${equal.same}/${equal.git} lines as git's (module ${equal.module})`);
      console.log(`  git ${fmt(r.gitMs)} ms (${r.gitRange.map(fmt).join('-')})`);
      console.log(`  first call ${fmt(r.firstMs)} ms, ratio ${fmt(r.firstRatio)} (${r.firstRange.map(fmt).join('-')})`);
      if (r.laterMs !== null) {
        console.log(`  later calls ${fmt(r.laterMs)} ms, ratio ${fmt(r.laterRatio)} (${r.laterRange.map(fmt).join('-')})`);
      }
      console.log(`  peak RSS of the child ${r.rssMiB.toFixed(0)} MiB`);
    }
  }
  if (o.json) console.log(JSON.stringify(results, null, 2));
}

main();
