'use strict';
// Revision-walk benchmark: the module against git on real histories, in one
// run, reported as ratios (module time / git time).
//
//   node bench/walk.js [REPO ...] [--runs N] [--later N] [--json]
//
// Defaults: /work/bench-repos/libgit2 and /work/bench-repos/git, 5 runs, 3
// later calls. Each run, interleaved per repository:
//   ids:  RevWalk (Sort.Time, pushHead) over every commit, the ids only, vs
//         `git rev-list HEAD`;
//   full: the same walk with findCommit, author().name() and summary() of
//         every commit, vs `git log --format=%H%x09%an%x09%s`.
// The module runs in a new process per run (module load excluded; opening
// the repository included): its first walk, then `--later` more on the same
// Repository (the median of those is the run's later figure). git's figure
// is the wall time of the whole command, its output read through a pipe.
// Before timing, the answers are compared with git's: the same set of ids
// as `git rev-list`, and per id the same author name and summary as git log
// (libgit2's summary folds the whitespace of a first paragraph of several
// lines differently from git's %s; those are counted, not failed).
const { spawnSync } = require('node:child_process');

const { ADDON, gitEnv, ms, median, range } = require('./lib');
const DEFAULT_REPOS = ['/work/bench-repos/libgit2', '/work/bench-repos/git'];

function now() {
  return process.hrtime.bigint();
}

// ----- the child: one process, a first walk and later ones

function walkOnce(repo, Sort, full) {
  const w = repo.revWalk();
  w.setSorting(Sort.Time);
  w.pushHead();
  let n = 0;
  let chars = 0;
  if (full) {
    for (const id of w) {
      const c = repo.findCommit(id);
      chars += (c.author().name() || '').length + (c.summary() || '').length;
      n++;
    }
  } else {
    for (const id of w) {
      chars += id.length;
      n++;
    }
  }
  return { n, chars };
}

function child(mode, dir, later) {
  const { Repository, Sort } = require(ADDON);
  const full = mode === 'full';
  const t0 = now();
  const repo = new Repository(dir);
  const first = walkOnce(repo, Sort, full);
  const firstMs = ms(t0);
  const laterMs = [];
  for (let i = 0; i < later; i++) {
    const t = now();
    walkOnce(repo, Sort, full);
    laterMs.push(ms(t));
  }
  process.stdout.write(JSON.stringify({ n: first.n, first: firstMs, later: laterMs }));
}

// Answers written out for the comparison with git.
function dump(mode, dir) {
  const { Repository, Sort } = require(ADDON);
  const repo = new Repository(dir);
  const w = repo.revWalk();
  w.setSorting(Sort.Time);
  w.pushHead();
  const out = [];
  for (const id of w) {
    if (mode === 'ids') out.push(id);
    else {
      const c = repo.findCommit(id);
      out.push(`${id}\t${c.author().name()}\t${c.summary()}`);
    }
  }
  process.stdout.write(out.join('\n') + '\n');
}

// ----- the parent

function runNode(args) {
  const r = spawnSync(process.execPath, [__filename, ...args], { maxBuffer: 1 << 30, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`child ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

function timeGit(dir, args) {
  const t = now();
  const r = spawnSync('git', args, { cwd: dir, env: gitEnv(), maxBuffer: 1 << 30 });
  const elapsed = ms(t);
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  return { ms: elapsed, out: r.stdout };
}

const LOG_FORMAT = '--format=%H%x09%an%x09%s';

function verify(dir) {
  const gitIds = timeGit(dir, ['rev-list', 'HEAD']).out.toString('utf8').trim().split('\n');
  const ids = runNode(['--dump', 'ids', dir]).trim().split('\n');
  const sameSet = ids.length === gitIds.length && [...ids].sort().join() === [...gitIds].sort().join();
  const gitLog = new Map();
  for (const line of timeGit(dir, ['log', LOG_FORMAT]).out.toString('utf8').trim().split('\n')) {
    const [id, name, summary] = line.split('\t');
    gitLog.set(id, { name, summary });
  }
  let names = 0;
  let summaries = 0;
  const rows = runNode(['--dump', 'full', dir]).trim().split('\n');
  for (const row of rows) {
    const [id, name, summary] = row.split('\t');
    const g = gitLog.get(id);
    if (g && g.name === name) names++;
    if (g && g.summary === summary) summaries++;
  }
  return { commits: ids.length, sameSet, fullRows: rows.length, names, summaries };
}


function bench(dir, runs, later) {
  const m = { ids: { first: [], later: [], git: [] }, full: { first: [], later: [], git: [] } };
  for (let r = 0; r < runs; r++) {
    for (const mode of ['ids', 'full']) {
      const gitArgs = mode === 'ids' ? ['rev-list', 'HEAD'] : ['log', LOG_FORMAT];
      const g = timeGit(dir, gitArgs).ms;
      const res = JSON.parse(runNode(['--child', mode, dir, String(later)]));
      m[mode].git.push(g);
      m[mode].first.push(res.first);
      m[mode].later.push(later > 0 ? median(res.later) : NaN);
    }
  }
  return m;
}

function main() {
  const argv = process.argv.slice(2);
  if (argv[0] === '--child') return child(argv[1], argv[2], Number(argv[3]));
  if (argv[0] === '--dump') return dump(argv[1], argv[2]);
  let runs = 5;
  let later = 3;
  let json = false;
  const repos = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--runs') runs = Number(argv[++i]);
    else if (argv[i] === '--later') later = Number(argv[++i]);
    else if (argv[i] === '--json') json = true;
    else repos.push(argv[i]);
  }
  if (repos.length === 0) repos.push(...DEFAULT_REPOS);
  const results = [];
  for (const dir of repos) {
    const check = verify(dir);
    const m = bench(dir, runs, later);
    results.push({ dir, check, m });
    if (json) continue;
    console.log(`${dir}: ${check.commits} commits; ids ${check.sameSet ? 'the same set as' : 'DIFFER FROM'} git rev-list;` +
                ` author names equal to git log's ${check.names}/${check.fullRows}, summaries ${check.summaries}/${check.fullRows}`);
    for (const mode of ['ids', 'full']) {
      const x = m[mode];
      const gm = median(x.git);
      for (const which of ['first', 'later']) {
        const ratios = x[which].map((v, i) => v / x.git[i]);
        const [lo, hi] = range(ratios);
        console.log(`  ${mode.padEnd(4)} ${which.padEnd(5)} module ${median(x[which]).toFixed(1).padStart(7)} ms` +
                    `  git ${gm.toFixed(1).padStart(7)} ms  ratio ${median(ratios).toFixed(2)} (${lo.toFixed(2)}-${hi.toFixed(2)})`);
      }
    }
  }
  if (json) console.log(JSON.stringify(results));
}

main();
