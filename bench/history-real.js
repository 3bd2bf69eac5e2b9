'use strict';
// File-history queries on real histories, against git plain and git with a
// commit-graph carrying changed-path Bloom filters, side by side in one run.
//
//   node bench/history-real.js REPO [REPO ...] [--runs N] [--samples N]
//                              [--created N] [--skip bulk,created,...]
//                              [--scale 1000,4000,...]
//
// Each REPO (a clone with a work tree or a bare repository) is cloned twice
// into the temporary directory: a plain twin (one pack, no commit-graph) and
// a -cg twin (`git commit-graph write --reachable --changed-paths`). The
// module and git run on both: the module's plain figures are given against
// both gits, and for first, at once and fifty a second line gives the
// module on the -cg twin (reading the commit-graph file and its filters).
// With --scale, the first REPO is also cut to its first-parent ancestors
// that reach about each number of commits (`gc --prune=now`), and the first
// query is measured on each, with the cost per commit above node's start.
// Measures (ratio = module/git):
//   first:   a whole new process (node start, require, open, one query) vs
//            one `git log -1 -- PATH` process, per path; node -e 0 shown as
//            the floor.
//   at once: N paths through getFileLatestModifiedDateAsync with Promise.all
//            vs `git log -1 -- PATH` per path, 4 at a time.
//   fifty:   50 paths one after another on one Repository, its first query
//            included, vs 50 `git log -1` runs.
//   created: getFileCreatedDate per path on one Repository vs
//            `git log --diff-filter=A --format=%ct -- PATH` (oldest line);
//            the first query (which builds the index) apart from the rest.
//   bulk:    getFilesLatestModified(every file at HEAD), the first call: wall
//            and CPU, and peak RSS above the RSS before it, vs one
//            `git log --format=%H%x09%ct --name-only` pass (its whole peak)
//            on each twin.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ADDON, gitEnv, git, median, rangeText } = require('./lib');
const WORK = path.join(os.tmpdir(), 'git-native-bench-real');

function options(argv) {
  const o = { repos: [], runs: 3, samples: 200, created: 8, skip: new Set(), scale: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--samples') o.samples = Number(argv[++i]);
    else if (a === '--created') o.created = Number(argv[++i]);
    else if (a === '--skip') for (const s of argv[++i].split(',')) o.skip.add(s);
    else if (a === '--scale') o.scale = argv[++i].split(',').map(Number);
    else o.repos.push(path.resolve(a));
  }
  if (!o.repos.length) throw new Error('name at least one repository');
  return o;
}

// Wall, CPU (user + system of the children) and peak RSS of one process.
function timed(cmd, args, input) {
  const t = process.hrtime.bigint();
  const r = spawnSync('/usr/bin/time', ['-f', '%e %U %S %M', cmd, ...args], {
    env: { ...gitEnv(), GIT_NATIVE_ADDON: ADDON },
    input: input === undefined ? undefined : JSON.stringify(input),
    encoding: 'utf8',
    maxBuffer: 1 << 30,
  });
  const wall = Number(process.hrtime.bigint() - t) / 1e6;
  if (r.status !== 0) throw new Error(`${cmd} ${args.slice(0, 3).join(' ')}: ${r.stderr}`);
  const fields = r.stderr.trim().split('\n').pop().split(' ').map(Number);
  return { wall, cpu: (fields[1] + fields[2]) * 1000, peakKiB: fields[3], out: r.stdout };
}


// The twins of `repo` (at `at`, a commit of it, when given: its history
// alone is kept).
function twins(repo, at) {
  const name = path.basename(repo).replace(/\.git$/, '');
  const head = at || git(repo, ['rev-parse', 'HEAD']).trim();
  const plain = path.join(WORK, `${name}-${head.slice(0, 12)}.git`);
  const cg = path.join(WORK, `${name}-${head.slice(0, 12)}-cg.git`);
  for (const [dir, graph] of [[plain, false], [cg, true]]) {
    if (fs.existsSync(path.join(dir, '.bench-complete'))) continue;
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(WORK, { recursive: true });
    // A cut is cloned from a twin (linked, repacked below).
    git(WORK, ['clone', '-q', '--bare', ...(at ? [] : ['--no-local']), '--single-branch', repo, dir]);
    if (at) {
      git(dir, ['update-ref', 'HEAD', at]);
      git(dir, ['reflog', 'expire', '--expire=now', '--all']);
    }
    git(dir, ['gc', '-q', '--prune=now']);
    fs.rmSync(path.join(dir, 'objects', 'info', 'commit-graph'), { force: true });
    fs.rmSync(path.join(dir, 'objects', 'info', 'commit-graphs'), { recursive: true, force: true });
    if (graph) git(dir, ['commit-graph', 'write', '--reachable', '--changed-paths']);
    fs.writeFileSync(path.join(dir, '.bench-complete'), '');
  }
  return { plain, cg };
}

// (a path that no commit changed throws, as git prints nothing)
const FIRST = `
const git = require(process.env.GIT_NATIVE_ADDON);
try { new git.Repository(process.argv[1]).getFileLatestModifiedDate(process.argv[2]); } catch {}
`;

const AT_ONCE = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
(async () => {
  const repo = new git.Repository(input.dir);
  const t = process.hrtime.bigint();
  const dates = await Promise.all(input.paths.map((p) => repo.getFileLatestModifiedDateAsync(p).catch(() => null)));
  process.stdout.write(JSON.stringify({ ms: Number(process.hrtime.bigint() - t) / 1e6, dates }));
})();
`;

const ONE_BY_ONE = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const repo = new git.Repository(input.dir);
const t = process.hrtime.bigint();
const each = [];
for (const p of input.paths) {
  const s = process.hrtime.bigint();
  try { repo[input.method](p); } catch {}
  each.push(Number(process.hrtime.bigint() - s) / 1e6);
}
process.stdout.write(JSON.stringify({ ms: Number(process.hrtime.bigint() - t) / 1e6, each }));
`;

const BULK = `
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const git = require(process.env.GIT_NATIVE_ADDON);
const repo = new git.Repository(input.dir);
const rss = process.memoryUsage().rss;
const cpu = process.cpuUsage();
const t = process.hrtime.bigint();
repo.getFilesLatestModified(input.files);
const wall = Number(process.hrtime.bigint() - t) / 1e6;
const c = process.cpuUsage(cpu);
process.stdout.write(JSON.stringify({ wall, cpu: (c.user + c.system) / 1000, above: process.resourceUsage().maxRSS * 1024 - rss }));
`;

// `git log -1` per path, `width` at a time: wall time of the whole set.
async function gitLanes(dir, paths, width) {
  let next = 0;
  const t = process.hrtime.bigint();
  const lane = async () => {
    while (next < paths.length) {
      const p = paths[next++];
      await new Promise((resolve) => spawn('git', ['log', '-1', '--format=%ct', '--', p], { cwd: dir, env: gitEnv(), stdio: 'ignore' }).on('close', resolve));
    }
  };
  await Promise.all(Array.from({ length: width }, lane));
  return Number(process.hrtime.bigint() - t) / 1e6;
}

const node = (script, args, input) => timed(process.execPath, ['-e', script, ...args], input);
const gitRun = (dir, args) => timed('git', ['-C', dir, ...args]);

function spread(list, n) {
  const sorted = [...list].sort();
  const k = Math.min(n, sorted.length);
  return Array.from({ length: k }, (_, i) => sorted[Math.floor((i * sorted.length) / k)]);
}

function report(label, mine, plain, cg, goal) {
  const rp = mine.map((m, i) => m / plain[i]);
  const rc = mine.map((m, i) => m / cg[i]);
  console.log(
    `${label}: module ${median(mine).toFixed(1)} ms; git ${median(plain).toFixed(1)} ms, git+Bloom ${median(cg).toFixed(1)} ms; ` +
      `ratio ${median(rp).toFixed(2)} (${rangeText(rp)}) / ${median(rc).toFixed(2)} (${rangeText(rc)})${goal ? `; goal ${goal}` : ''}`,
  );
}

// The first query, a whole process per path and run, on both twins.
function firstQuery(plain, cg, paths, runs) {
  const f = { mine: [], mineCg: [], p: [], c: [], floor: [] };
  for (const file of paths) {
    for (let r = 0; r < runs; r++) {
      f.mine.push(node(FIRST, [plain, file]).wall);
      f.mineCg.push(node(FIRST, [cg, file]).wall);
      f.p.push(gitRun(plain, ['log', '-1', '--format=%ct', '--', file]).wall);
      f.c.push(gitRun(cg, ['log', '-1', '--format=%ct', '--', file]).wall);
      f.floor.push(node('0', []).wall);
    }
  }
  return f;
}

// The first-parent ancestor of HEAD whose history holds about `n` commits.
function ancestorWith(repo, n) {
  const line = git(repo, ['rev-list', '--first-parent', 'HEAD']).trim().split('\n');
  const count = (c) => Number(git(repo, ['rev-list', '--count', c]).trim());
  let lo = 0;
  let hi = line.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (count(line[mid]) > n) lo = mid + 1;
    else hi = mid;
  }
  return line[lo];
}

// The first query on older cuts of one history: whole processes, and the
// cost per commit above node's own start.
function benchScale(repo, sizes, o) {
  console.log(`\n== ${path.basename(repo)} cut to about ${sizes.join(', ')} commits (first query, 9 paths x ${o.runs})`);
  const source = twins(repo).plain;
  for (const n of sizes) {
    const { plain, cg } = twins(source, ancestorWith(source, n));
    const commits = Number(git(plain, ['rev-list', '--count', 'HEAD']).trim());
    const files = git(plain, ['ls-tree', '-r', '--name-only', '-z', 'HEAD']).split('\0').filter(Boolean);
    const f = firstQuery(plain, cg, spread(files, 9), o.runs);
    const floor = median(f.floor);
    const per = (xs) => (((median(xs) - floor) * 1000) / commits).toFixed(2);
    report(`${commits} commits (node -e 0 ${floor.toFixed(1)} ms)`, f.mine, f.p, f.c, '<= 1.5 / <= 5');
    report('  module on the -cg twin', f.mineCg, f.p, f.c, '<= 1.5 / <= 5');
    console.log(
      `  per commit: module ${per(f.mine)} us, with the commit-graph ${per(f.mineCg)} us (above node -e 0); ` +
        `git ${((median(f.p) * 1000) / commits).toFixed(2)} us, git+Bloom ${((median(f.c) * 1000) / commits).toFixed(2)} us`,
    );
  }
}

async function benchRepo(repo, o) {
  const { plain, cg } = twins(repo);
  const commits = Number(git(plain, ['rev-list', '--count', 'HEAD']).trim());
  const files = git(plain, ['ls-tree', '-r', '--name-only', '-z', 'HEAD']).split('\0').filter(Boolean);
  console.log(`\n== ${path.basename(plain)}: ${commits} commits, ${files.length} files at HEAD`);

  if (!o.skip.has('first')) {
    const f = firstQuery(plain, cg, spread(files, 9), o.runs);
    report(`first query in a new process (9 paths x ${o.runs}; node -e 0 ${median(f.floor).toFixed(1)} ms)`, f.mine, f.p, f.c, '<= 1.5 / <= 5');
    report('  module on the -cg twin', f.mineCg, f.p, f.c, '<= 1.5 / <= 5');
  }

  if (!o.skip.has('atonce')) {
    const paths = spread(files, o.samples);
    const mine = [];
    const p = [];
    const c = [];
    const mineCg = [];
    for (let r = 0; r < o.runs; r++) {
      mine.push(JSON.parse(node(AT_ONCE, [], { dir: plain, paths }).out).ms);
      mineCg.push(JSON.parse(node(AT_ONCE, [], { dir: cg, paths }).out).ms);
      p.push(await gitLanes(plain, paths, 4));
      c.push(await gitLanes(cg, paths, 4));
    }
    report(`${paths.length} Async at once vs git 4 at a time`, mine, p, c, '<= 0.1 / <= 0.5');
    report('  module on the -cg twin', mineCg, p, c, '<= 0.1 / <= 0.5');
  }

  if (!o.skip.has('fifty')) {
    const paths = spread(files, 50);
    const mine = [];
    const p = [];
    const c = [];
    const mineCg = [];
    for (let r = 0; r < o.runs; r++) {
      mine.push(JSON.parse(node(ONE_BY_ONE, [], { dir: plain, paths, method: 'getFileLatestModifiedDate' }).out).ms);
      mineCg.push(JSON.parse(node(ONE_BY_ONE, [], { dir: cg, paths, method: 'getFileLatestModifiedDate' }).out).ms);
      p.push(await gitLanes(plain, paths, 1));
      c.push(await gitLanes(cg, paths, 1));
    }
    report('50 paths on one Repository, first query included', mine, p, c, '<= 0.5 of git+Bloom');
    report('  module on the -cg twin', mineCg, p, c, '<= 0.5 of git+Bloom');
  }

  if (!o.skip.has('created')) {
    // Each run a new process: its first query builds the index, the others
    // are answered from it; both are shown.
    const paths = spread(files, o.created);
    const first = [];
    const later = [];
    const fp = [];
    const fc = [];
    const lp = [];
    const lc = [];
    for (let r = 0; r < o.runs; r++) {
      const each = JSON.parse(node(ONE_BY_ONE, [], { dir: plain, paths, method: 'getFileCreatedDate' }).out).each;
      const p = paths.map((f) => gitRun(plain, ['log', '--diff-filter=A', '--format=%ct', '--', f]).wall);
      const c = paths.map((f) => gitRun(cg, ['log', '--diff-filter=A', '--format=%ct', '--', f]).wall);
      first.push(each[0]);
      fp.push(p[0]);
      fc.push(c[0]);
      later.push(...each.slice(1));
      lp.push(...p.slice(1));
      lc.push(...c.slice(1));
    }
    report(`getFileCreatedDate per path (${paths.length}, one Repository), the first (builds the index)`, first, fp, fc, '');
    report(`getFileCreatedDate per path, the ${paths.length - 1} after it`, later, lp, lc, '<= 0.1 / <= 0.5');
    const all = [...first, ...later];
    report('getFileCreatedDate per path, all', all, [...fp, ...lp], [...fc, ...lc], '<= 0.1 / <= 0.5');
  }

  if (!o.skip.has('bulk')) {
    const wall = [];
    const cpu = [];
    const above = [];
    // git's pass on both twins (the commit-graph speeds its walk; a pass
    // without a path pattern takes nothing from the Bloom filters).
    const g = { plain: { wall: [], cpu: [], peak: [] }, cg: { wall: [], cpu: [], peak: [] } };
    for (let r = 0; r < o.runs; r++) {
      const b = JSON.parse(node(BULK, [], { dir: plain, files }).out);
      wall.push(b.wall);
      cpu.push(b.cpu);
      above.push(b.above / (1 << 20));
      for (const [twin, dir] of [['plain', plain], ['cg', cg]]) {
        const run = gitRun(dir, ['log', '--format=%H%x09%ct', '--name-only']);
        g[twin].wall.push(run.wall);
        g[twin].cpu.push(run.cpu);
        g[twin].peak.push(run.peakKiB / 1024);
      }
    }
    const ratio = (mine, theirs) => {
      const r = mine.map((m, i) => m / theirs[i]);
      return `${median(r).toFixed(2)} (${rangeText(r)})`;
    };
    console.log(
      `bulk first call, ${files.length} files, vs one git log --name-only pass (git / git with its commit-graph):\n` +
        `  wall ${median(wall).toFixed(0)} ms vs ${median(g.plain.wall).toFixed(0)} / ${median(g.cg.wall).toFixed(0)} ms: ` +
        `ratio ${ratio(wall, g.plain.wall)} / ${ratio(wall, g.cg.wall)}; goal <= 0.5\n` +
        `  CPU ${median(cpu).toFixed(0)} ms vs ${median(g.plain.cpu).toFixed(0)} / ${median(g.cg.cpu).toFixed(0)} ms: ` +
        `ratio ${ratio(cpu, g.plain.cpu)} / ${ratio(cpu, g.cg.cpu)}; goal <= 1.5\n` +
        `  peak ${median(above).toFixed(0)} MiB above the start (${rangeText(above)}) vs git's whole peak ` +
        `${median(g.plain.peak).toFixed(0)} / ${median(g.cg.peak).toFixed(0)} MiB; goal below`,
    );
  }
}

async function main() {
  const o = options(process.argv.slice(2));
  if (!fs.existsSync(ADDON)) throw new Error(`module not built: ${ADDON}`);
  console.log(`node ${process.version}, ${os.cpus().length} CPUs, ${git('.', ['--version']).trim()}, load ${os.loadavg()[0].toFixed(1)}`);
  for (const repo of o.repos) await benchRepo(repo, o);
  if (o.scale.length) benchScale(o.repos[0], o.scale, o);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
