'use strict';
// History-query benchmark: the module against git on the same generated
// repositories, in one run, reported as ratios (module time / git time).
//
//   node bench/history.js [COMMITS [FILES [FLAT_FILES [FLAT_COMMITS]]]]
//                         [--samples N] [--seed N] [--runs N] [--only nested|flat]
//
// Repositories are generated once (bench/gen-repo.js, git fast-import) into
// the system's temporary directory and reused while their parameters match.
//   bulk:     getFilesLatestModified(every file at HEAD) vs one
//             `git log --format=%H%x09%ct --name-only` pass (process included);
//             peak memory of the query above the process baseline (child process).
//   one path: getFileLatestModifiedDate(p) vs `git log -1 --format=%ct -- p`,
//             medians over the sample paths; the module warm (one Repository
//             for all paths) and cold (a new Repository, in a new process, per path).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { generate } = require('./gen-repo');

const ADDON = path.resolve(process.env.GIT_NATIVE_ADDON || path.join(__dirname, '..', 'build', 'git_native.node'));

function parseArgs(argv) {
  const o = { commits: 10000, files: 5200, flatFiles: 2000, flatCommits: 5000, samples: 200, seed: 1, runs: 3, only: null };
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--samples') o.samples = Number(argv[++i]);
    else if (a === '--seed') o.seed = Number(argv[++i]);
    else if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--only') o.only = argv[++i];
    else if (/^\d+$/.test(a)) positional.push(Number(a));
    else throw new Error(`unknown argument ${a}`);
  }
  [o.commits = o.commits, o.files = o.files, o.flatFiles = o.flatFiles, o.flatCommits = o.flatCommits] = positional;
  return o;
}

function gitEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('GIT_')) env[k] = v;
  env.GIT_CONFIG_NOSYSTEM = '1';
  env.GIT_CONFIG_GLOBAL = '/dev/null';
  return env;
}

function git(cwd, args, options = {}) {
  const r = spawnSync('git', args, { cwd, env: gitEnv(), maxBuffer: 1 << 30, ...options });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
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

function ms(t0) {
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Runs `source` in a fresh node process; answers its JSON output.
function child(source, input) {
  const r = spawnSync(process.execPath, ['-e', source], {
    input: JSON.stringify(input),
    encoding: 'utf8',
    maxBuffer: 1 << 28,
    env: { ...process.env, GIT_NATIVE_ADDON: ADDON },
  });
  if (r.status !== 0) throw new Error(`child failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const BULK_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const repo = new git.Repository(input.dir);
const baseline = process.memoryUsage().rss;
const t = process.hrtime.bigint();
const result = repo.getFilesLatestModified(input.files);
const elapsed = Number(process.hrtime.bigint() - t) / 1e6;
const peak = process.resourceUsage().maxRSS * 1024;
let found = 0;
for (const k of Object.keys(result)) if (result[k] !== null) found++;
process.stdout.write(JSON.stringify({ elapsed, baseline, peak, found }));
`;

const COLD_CHILD = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const out = [];
for (const p of input.paths) {
  const t = process.hrtime.bigint();
  const repo = new git.Repository(input.dir);
  repo.getFileLatestModifiedDate(p);
  repo.dispose();
  out.push(Number(process.hrtime.bigint() - t) / 1e6);
}
process.stdout.write(JSON.stringify(out));
`;

function benchRepo(label, dir, o) {
  const files = git(dir, ['ls-tree', '-r', '--name-only', '-z', 'HEAD'], { encoding: 'utf8' }).split('\0').filter(Boolean);
  const commits = Number(git(dir, ['rev-list', '--count', 'HEAD'], { encoding: 'utf8' }).trim());
  console.log(`\n== ${label}: ${commits} commits, ${files.length} files at HEAD (${dir})`);

  // Bulk.
  const bulk = [];
  for (let i = 0; i < o.runs; i++) bulk.push(child(BULK_CHILD, { dir, files }));
  const gitBulk = [];
  for (let i = 0; i < o.runs; i++) {
    const t = process.hrtime.bigint();
    git(dir, ['log', '--format=%H%x09%ct', '--name-only']);
    gitBulk.push(ms(t));
  }
  const moduleBulk = median(bulk.map((b) => b.elapsed));
  const peakAbove = Math.max(...bulk.map((b) => b.peak - b.baseline)) / (1 << 20);
  console.log(
    `bulk latest modification of ${files.length} files: module ${moduleBulk.toFixed(0)} ms, ` +
      `git log --name-only ${median(gitBulk).toFixed(0)} ms, ratio ${(moduleBulk / median(gitBulk)).toFixed(2)} ` +
      `(goal <= 1.0); peak memory ${peakAbove.toFixed(0)} MiB above baseline (goal < 256); ` +
      `${bulk[0].found}/${files.length} paths answered`,
  );

  // One path.
  const sorted = [...files].sort();
  const n = Math.min(o.samples, sorted.length);
  const paths = Array.from({ length: n }, (_, i) => sorted[Math.floor((i * sorted.length) / n)]);
  const git2 = require(ADDON);
  const repo = new git2.Repository(dir);
  const warm = [];
  const viaGit = [];
  let agree = 0;
  for (const p of paths) {
    let t = process.hrtime.bigint();
    const mine = repo.getFileLatestModifiedDate(p);
    warm.push(ms(t));
    t = process.hrtime.bigint();
    const theirs = Number(git(dir, ['log', '-1', '--format=%ct', '--', p], { encoding: 'utf8' }).trim()) * 1000;
    viaGit.push(ms(t));
    if (mine === theirs) agree++;
  }
  repo.dispose();
  const cold = child(COLD_CHILD, { dir, paths });
  const g = median(viaGit);
  console.log(
    `one path (median of ${n}): git log -1 ${g.toFixed(2)} ms; module warm ${median(warm).toFixed(2)} ms ` +
      `(ratio ${(median(warm) / g).toFixed(2)}), cold ${median(cold).toFixed(2)} ms (ratio ${(median(cold) / g).toFixed(2)}) ` +
      `(goal <= 0.2); same date as git for ${agree}/${n}`,
  );
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(ADDON)) throw new Error(`module not built: ${ADDON}`);
  console.log(`node ${process.version}, ${os.cpus().length} CPUs (${os.cpus()[0].model}), git ${git('.', ['--version'], { encoding: 'utf8' }).trim()}`);
  if (o.only !== 'flat') benchRepo('nested', repoFor('nested', o.commits, o.files, o.seed), o);
  if (o.only !== 'nested') benchRepo('flat', repoFor('flat', o.flatCommits, o.flatFiles, o.seed), o);
}

main();
