'use strict';
// History-query benchmark: the module against git on the same generated
// repositories, in one run, reported as ratios (module time / git time).
//
//   node bench/history.js [COMMITS [FILES [FLAT_FILES [FLAT_COMMITS]]]]
//                         [--samples N] [--seed N] [--runs N] [--only nested|flat|large] [--json]
//
// Repositories are generated once (bench/gen-repo.js, git fast-import) into
// the system's temporary directory and reused while their parameters match:
// nested, flat (one directory of every file) and large (nested, 16,500
// commits, 15,600 files). Each measure of the module runs in a new process.
//   bulk:     getFilesLatestModified(every file at HEAD), first and later
//             calls, vs one `git log --format=%H%x09%ct --name-only` pass;
//             peak RSS of the first call above the RSS before it.
//   at once:  N paths through getFileLatestModifiedDateAsync with
//             Promise.all on one Repository vs `git log -1 -- PATH` per path
//             run 4 at a time (wall times).
//   one path: the first query of a new process, on 9 paths each in its own
//             process, vs `git log -1 -- PATH` on the same path; then a new
//             Repository per path and one reused Repository, medians, vs
//             `git log -1`.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { generate } = require('./gen-repo');

// Paths whose first query in a new process is measured.
const FIRST_PATHS = 9;

const { ADDON, git, gitEnv, nodeJson, ms, median } = require('./lib');

function parseArgs(argv) {
  const o = { commits: 10000, files: 5200, flatFiles: 2000, flatCommits: 5000, largeCommits: 16500, largeFiles: 15600, samples: 200, seed: 1, runs: 3, only: null, json: false };
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--samples') o.samples = Number(argv[++i]);
    else if (a === '--seed') o.seed = Number(argv[++i]);
    else if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--only') o.only = argv[++i];
    else if (a === '--json') o.json = true;
    else if (/^\d+$/.test(a)) positional.push(Number(a));
    else throw new Error(`unknown argument ${a}`);
  }
  [o.commits = o.commits, o.files = o.files, o.flatFiles = o.flatFiles, o.flatCommits = o.flatCommits] = positional;
  return o;
}

function repoFor(layout, commits, files, seed) {
  const dir = path.join(os.tmpdir(), 'git-native-bench', `${layout}-c${commits}-f${files}-s${seed}`);
  const stamp = path.join(dir, '.bench-complete');
  if (!fs.existsSync(stamp)) {
    fs.rmSync(dir, { recursive: true, force: true });
    const t = process.hrtime.bigint();
    generate(dir, { commits, files, layout, seed });
    fs.writeFileSync(stamp, '');
    console.log(`generated ${dir} in ${(Number(process.hrtime.bigint() - t) / 1e9).toFixed(1)} s`);
  }
  return dir;
}

// Runs `source` in a fresh node process; answers its JSON output.
function child(source, input) {
  return nodeJson(['-e', source], { input, env: { ...process.env, GIT_NATIVE_ADDON: ADDON } });
}

const BULK_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const repo = new git.Repository(input.dir);
const baseline = process.memoryUsage().rss;
const times = [];
let result;
for (let i = 0; i < 3; i++) {
  const t = process.hrtime.bigint();
  result = repo.getFilesLatestModified(input.files);
  times.push(Number(process.hrtime.bigint() - t) / 1e6);
  if (i === 0) var peak = process.resourceUsage().maxRSS * 1024;
}
let found = 0;
for (const k of Object.keys(result)) if (result[k] !== null) found++;
process.stdout.write(JSON.stringify({ times, baseline, peak, found }));
`;

// N paths through the Async twin at once on one Repository, then again.
const ASYNC_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
(async () => {
  const repo = new git.Repository(input.dir);
  const times = [];
  let dates;
  for (let i = 0; i < 2; i++) {
    const t = process.hrtime.bigint();
    dates = await Promise.all(input.paths.map((p) => repo.getFileLatestModifiedDateAsync(p).catch(() => null)));
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  process.stdout.write(JSON.stringify({ times, dates }));
})();
`;

// One query per path: a new Repository each time, then one reused
// Repository; the very first query of the process is reported apart.
const PER_PATH_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const fresh = [];
for (const p of input.paths) {
  const t = process.hrtime.bigint();
  const repo = new git.Repository(input.dir);
  repo.getFileLatestModifiedDate(p);
  repo.dispose();
  fresh.push(Number(process.hrtime.bigint() - t) / 1e6);
}
const repo = new git.Repository(input.dir);
const reused = [];
for (const p of input.paths) {
  const t = process.hrtime.bigint();
  repo.getFileLatestModifiedDate(p);
  reused.push(Number(process.hrtime.bigint() - t) / 1e6);
}
process.stdout.write(JSON.stringify({ fresh, reused }));
`;

// The first query of a new process on one path (the Repository made for it
// included).
const FIRST_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const t = process.hrtime.bigint();
const repo = new git.Repository(input.dir);
repo.getFileLatestModifiedDate(input.path);
process.stdout.write(JSON.stringify({ ms: Number(process.hrtime.bigint() - t) / 1e6 }));
`;

// git log -1 per path, `width` at a time; answers the wall time and the dates.
async function gitPerPath(dir, paths, width) {
  const { spawn } = require('node:child_process');
  const dates = new Array(paths.length);
  let next = 0;
  const t = process.hrtime.bigint();
  const lane = async () => {
    while (next < paths.length) {
      const i = next++;
      dates[i] = await new Promise((resolve) => {
        let out = '';
        const c = spawn('git', ['log', '-1', '--format=%ct', '--', paths[i]], { cwd: dir, env: gitEnv() });
        c.stdout.on('data', (d) => (out += d));
        c.on('close', () => resolve(Number(out.trim()) * 1000));
      });
    }
  };
  await Promise.all(Array.from({ length: width }, lane));
  return { elapsed: ms(t), dates };
}

async function benchRepo(label, dir, o) {
  const files = git(dir, ['ls-tree', '-r', '--name-only', '-z', 'HEAD']).split('\0').filter(Boolean);
  const commits = Number(git(dir, ['rev-list', '--count', 'HEAD']).trim());
  console.log(`\n== ${label}: ${commits} commits, ${files.length} files at HEAD (${dir})`);
  const row = { label, commits, files: files.length };

  // Bulk.
  const bulk = [];
  for (let i = 0; i < o.runs; i++) bulk.push(child(BULK_CHILD, { dir, files }));
  const gitBulk = [];
  for (let i = 0; i < o.runs; i++) {
    const t = process.hrtime.bigint();
    git(dir, ['log', '--format=%H%x09%ct', '--name-only'], { encoding: 'buffer' });
    gitBulk.push(ms(t));
  }
  const gb = median(gitBulk);
  const first = median(bulk.map((b) => b.times[0]));
  const later = median(bulk.map((b) => Math.min(b.times[1], b.times[2])));
  const peakAbove = Math.max(...bulk.map((b) => b.peak - b.baseline)) / (1 << 20);
  Object.assign(row, { gitBulk: gb, bulkFirst: first, bulkLater: later, peakAbove });
  console.log(
    `bulk, ${files.length} files: git log --name-only ${gb.toFixed(0)} ms; module first ${first.toFixed(0)} ms ` +
      `(ratio ${(first / gb).toFixed(2)}, goal <= 0.5), later ${later.toFixed(0)} ms (ratio ${(later / gb).toFixed(2)}, goal <= 0.2); ` +
      `peak ${peakAbove.toFixed(0)} MiB above the RSS before (goal <= 128); ${bulk[0].found}/${files.length} answered`,
  );

  // Paths spread over the sorted file list.
  const sorted = [...files].sort();
  const n = Math.min(o.samples, sorted.length);
  const paths = Array.from({ length: n }, (_, i) => sorted[Math.floor((i * sorted.length) / n)]);

  const viaGit4 = await gitPerPath(dir, paths, 4);
  const asyncRuns = [];
  for (let i = 0; i < o.runs; i++) asyncRuns.push(child(ASYNC_CHILD, { dir, paths }));
  const asyncFirst = median(asyncRuns.map((r) => r.times[0]));
  const asyncLater = median(asyncRuns.map((r) => r.times[1]));
  let agree = 0;
  for (let i = 0; i < n; i++) if (asyncRuns[0].dates[i] === viaGit4.dates[i]) agree++;
  Object.assign(row, { git4: viaGit4.elapsed, asyncFirst, asyncLater, agree, n });
  console.log(
    `${n} paths at once: git log -1 4 at a time ${viaGit4.elapsed.toFixed(0)} ms; module Async + Promise.all ` +
      `${asyncFirst.toFixed(0)} ms (ratio ${(asyncFirst / viaGit4.elapsed).toFixed(3)}, goal <= 0.1), again ` +
      `${asyncLater.toFixed(0)} ms; same date as git for ${agree}/${n}`,
  );

  const viaGit = [];
  for (const p of paths.slice(0, Math.min(n, 50))) {
    const t = process.hrtime.bigint();
    git(dir, ['log', '-1', '--format=%ct', '--', p], { encoding: 'buffer' });
    viaGit.push(ms(t));
  }
  const g = median(viaGit);
  const per = [];
  for (let i = 0; i < o.runs; i++) per.push(child(PER_PATH_CHILD, { dir, paths }));
  const fresh = median(per.map((r) => median(r.fresh.slice(1))));
  const reused = median(per.map((r) => median(r.reused)));
  // The first query of a process, each on its own path in its own process,
  // against git on that same path (the median of `runs` runs each).
  const firstPaths = Array.from({ length: Math.min(n, FIRST_PATHS) }, (_, i) => paths[Math.floor((i * n) / Math.min(n, FIRST_PATHS))]);
  const firstRatios = [];
  const firstTimes = [];
  const firstGit = [];
  for (const p of firstPaths) {
    const mine = median(Array.from({ length: o.runs }, () => child(FIRST_CHILD, { dir, path: p }).ms));
    const theirs = median(
      Array.from({ length: o.runs }, () => {
        const t = process.hrtime.bigint();
        git(dir, ['log', '-1', '--format=%ct', '--', p], { encoding: 'buffer' });
        return ms(t);
      }),
    );
    firstTimes.push(mine);
    firstGit.push(theirs);
    firstRatios.push(mine / theirs);
  }
  const firstQuery = median(firstTimes);
  const firstRatio = median(firstRatios);
  Object.assign(row, { gitOne: g, firstQuery, firstGit: median(firstGit), firstRatio, worstFirstRatio: Math.max(...firstRatios), fresh, reused });
  console.log(
    `one path: git log -1 ${g.toFixed(2)} ms; first query in a new process ${firstQuery.toFixed(1)} ms against ` +
      `${median(firstGit).toFixed(1)} ms for git on the same ${firstPaths.length} paths (median ratio ${firstRatio.toFixed(2)}, ` +
      `worst ${Math.max(...firstRatios).toFixed(2)}, goal <= 1); after it, a new Repository per path ${fresh.toFixed(3)} ms ` +
      `(ratio ${(fresh / g).toFixed(3)}), one Repository ${reused.toFixed(3)} ms (ratio ${(reused / g).toFixed(3)}) (goal <= 0.05)`,
  );
  return row;
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(ADDON)) throw new Error(`module not built: ${ADDON}`);
  console.log(`node ${process.version}, ${os.cpus().length} CPUs (${os.cpus()[0].model}), git ${git('.', ['--version']).trim()}`);
  const rows = [];
  if (!o.only || o.only === 'nested') rows.push(await benchRepo('nested', repoFor('nested', o.commits, o.files, o.seed), o));
  if (!o.only || o.only === 'flat') rows.push(await benchRepo('flat', repoFor('flat', o.flatCommits, o.flatFiles, o.seed), o));
  if (!o.only || o.only === 'large') {
    rows.push(await benchRepo('large', repoFor('nested', o.largeCommits, o.largeFiles, o.seed), o));
  }
  if (o.json) console.log(JSON.stringify(rows));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
