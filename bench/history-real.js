'use strict';
// File-history queries on real histories, against git plain and git with a
// commit-graph carrying changed-path Bloom filters, side by side in one run.
//
//   node bench/history-real.js REPO [REPO ...] [--runs N] [--samples N]
//                              [--created N] [--skip bulk,created,...]
//                              [--scale 1000,4000,...] [--only-cuts]
//
// Each REPO (a clone with a work tree or a bare repository) is cloned twice
// into the temporary directory: a plain twin (one pack, no commit-graph) and
// a -cg twin (`git commit-graph write --reachable --changed-paths`). The
// module and git run on both: the module's plain figures are given against
// both gits, and for first, at once and fifty a second line gives the
// module on the -cg twin (reading the commit-graph file and its filters).
// With --scale, the first REPO is also cut to its first-parent ancestors
// that reach about each number of commits (that history alone, no tags,
// `gc --prune=now`; twins of their own), every pattern is measured on each
// cut, and the cost per commit is shown as the history grows (the first
// query's above node's start); --only-cuts measures the cuts alone.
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
  const o = { repos: [], runs: 3, samples: 200, created: 8, skip: new Set(), scale: [], onlyCuts: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--samples') o.samples = Number(argv[++i]);
    else if (a === '--created') o.created = Number(argv[++i]);
    else if (a === '--skip') for (const s of argv[++i].split(',')) o.skip.add(s);
    else if (a === '--scale') o.scale = argv[++i].split(',').map(Number);
    else if (a === '--only-cuts') o.onlyCuts = true;
    else o.repos.push(path.resolve(a));
  }
  if (!o.repos.length) throw new Error('name at least one repository');
  if (o.onlyCuts && !o.scale.length) throw new Error('--only-cuts needs --scale');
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


// The twins of `repo`, or of its cut at `at` (a commit of it) when given:
// that commit's history alone, fetched without tags (a tag newer than the
// cut would keep the later history in its pack), on a branch of its own.
function twins(repo, at) {
  const name = path.basename(repo).replace(/\.git$/, '');
  const head = at || git(repo, ['rev-parse', 'HEAD']).trim();
  const base = path.join(WORK, `${name}${at ? '-cut' : ''}-${head.slice(0, 12)}`);
  const plain = `${base}.git`;
  const cg = `${base}-cg.git`;
  for (const [dir, graph] of [[plain, false], [cg, true]]) {
    if (fs.existsSync(path.join(dir, '.bench-complete'))) continue;
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(WORK, { recursive: true });
    if (at) {
      git(WORK, ['init', '-q', '--bare', '--initial-branch=master', dir]);
      git(dir, ['fetch', '-q', '--no-tags', repo, `${at}:refs/heads/master`]);
    } else {
      git(WORK, ['clone', '-q', '--bare', '--no-local', '--single-branch', repo, dir]);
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

// "ratio (range) / ratio (range)": module / git and module / git+Bloom,
// pair by pair.
function ratios(mine, plain, cg) {
  const rp = mine.map((m, i) => m / plain[i]);
  const rc = mine.map((m, i) => m / cg[i]);
  return `${median(rp).toFixed(2)} (${rangeText(rp)}) / ${median(rc).toFixed(2)} (${rangeText(rc)})`;
}

function report(label, mine, plain, cg, goal) {
  console.log(
    `${label}: module ${median(mine).toFixed(1)} ms; git ${median(plain).toFixed(1)} ms, git+Bloom ${median(cg).toFixed(1)} ms; ` +
      `ratio ${ratios(mine, plain, cg)}${goal ? `; goal ${goal}` : ''}`,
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

// The module on both twins and git on both, `runs` times, for the paths
// given: `mine(dir)` and `theirs(dir)` answer milliseconds.
async function pairs(plain, cg, runs, mine, theirs) {
  const m = { mine: [], mineCg: [], p: [], c: [] };
  for (let r = 0; r < runs; r++) {
    m.mine.push(mine(plain));
    m.mineCg.push(mine(cg));
    m.p.push(await theirs(plain));
    m.c.push(await theirs(cg));
  }
  return m;
}

// Every pattern --skip leaves, on one pair of twins, each printed as it is
// measured; answers the figures, for the cuts' per-commit lines.
async function patterns(plain, cg, files, o) {
  const m = {};
  if (!o.skip.has('first')) {
    const f = firstQuery(plain, cg, spread(files, 9), o.runs);
    report(`first query in a new process (9 paths x ${o.runs}; node -e 0 ${median(f.floor).toFixed(1)} ms)`, f.mine, f.p, f.c, '<= 1.5 / <= 5');
    report('  module on the -cg twin', f.mineCg, f.p, f.c, '<= 1.5 / <= 5');
    m.first = f;
  }

  if (!o.skip.has('atonce')) {
    const paths = spread(files, o.samples);
    const a = await pairs(
      plain,
      cg,
      o.runs,
      (dir) => JSON.parse(node(AT_ONCE, [], { dir, paths }).out).ms,
      (dir) => gitLanes(dir, paths, 4),
    );
    report(`${paths.length} Async at once vs git 4 at a time`, a.mine, a.p, a.c, '<= 0.1 / <= 0.5');
    report('  module on the -cg twin', a.mineCg, a.p, a.c, '<= 0.1 / <= 0.5');
    m.atonce = { ...a, paths: paths.length };
  }

  if (!o.skip.has('fifty')) {
    const paths = spread(files, 50);
    const f = await pairs(
      plain,
      cg,
      o.runs,
      (dir) => JSON.parse(node(ONE_BY_ONE, [], { dir, paths, method: 'getFileLatestModifiedDate' }).out).ms,
      (dir) => gitLanes(dir, paths, 1),
    );
    report('50 paths on one Repository, first query included', f.mine, f.p, f.c, '<= 0.5 of git+Bloom');
    report('  module on the -cg twin', f.mineCg, f.p, f.c, '<= 0.5 of git+Bloom');
    m.fifty = f;
  }

  if (!o.skip.has('created')) {
    // Each run a new process: its first query builds the index, the others
    // are answered from it; both are shown.
    const paths = spread(files, o.created);
    const c = { first: [], later: [], fp: [], fc: [], lp: [], lc: [] };
    for (let r = 0; r < o.runs; r++) {
      const each = JSON.parse(node(ONE_BY_ONE, [], { dir: plain, paths, method: 'getFileCreatedDate' }).out).each;
      const p = paths.map((f) => gitRun(plain, ['log', '--diff-filter=A', '--format=%ct', '--', f]).wall);
      const g = paths.map((f) => gitRun(cg, ['log', '--diff-filter=A', '--format=%ct', '--', f]).wall);
      c.first.push(each[0]);
      c.fp.push(p[0]);
      c.fc.push(g[0]);
      c.later.push(...each.slice(1));
      c.lp.push(...p.slice(1));
      c.lc.push(...g.slice(1));
    }
    report(`getFileCreatedDate per path (${paths.length}, one Repository), the first (builds the index)`, c.first, c.fp, c.fc, '');
    report(`getFileCreatedDate per path, the ${paths.length - 1} after it`, c.later, c.lp, c.lc, '<= 0.1 / <= 0.5');
    report('getFileCreatedDate per path, all', [...c.first, ...c.later], [...c.fp, ...c.lp], [...c.fc, ...c.lc], '<= 0.1 / <= 0.5');
    m.created = { ...c, paths: paths.length };
  }

  if (!o.skip.has('bulk')) {
    const b = { wall: [], cpu: [], above: [] };
    // git's pass on both twins (the commit-graph speeds its walk; a pass
    // without a path pattern takes nothing from the Bloom filters).
    const g = { plain: { wall: [], cpu: [], peak: [] }, cg: { wall: [], cpu: [], peak: [] } };
    for (let r = 0; r < o.runs; r++) {
      const run = JSON.parse(node(BULK, [], { dir: plain, files }).out);
      b.wall.push(run.wall);
      b.cpu.push(run.cpu);
      b.above.push(run.above / (1 << 20));
      for (const [twin, dir] of [['plain', plain], ['cg', cg]]) {
        const pass = gitRun(dir, ['log', '--format=%H%x09%ct', '--name-only']);
        g[twin].wall.push(pass.wall);
        g[twin].cpu.push(pass.cpu);
        g[twin].peak.push(pass.peakKiB / 1024);
      }
    }
    const ratio = (mine, theirs) => {
      const r = mine.map((x, i) => x / theirs[i]);
      return `${median(r).toFixed(2)} (${rangeText(r)})`;
    };
    console.log(
      `bulk first call, ${files.length} files, vs one git log --name-only pass (git / git with its commit-graph):\n` +
        `  wall ${median(b.wall).toFixed(0)} ms vs ${median(g.plain.wall).toFixed(0)} / ${median(g.cg.wall).toFixed(0)} ms: ` +
        `ratio ${ratio(b.wall, g.plain.wall)} / ${ratio(b.wall, g.cg.wall)}; goal <= 0.5\n` +
        `  CPU ${median(b.cpu).toFixed(0)} ms vs ${median(g.plain.cpu).toFixed(0)} / ${median(g.cg.cpu).toFixed(0)} ms: ` +
        `ratio ${ratio(b.cpu, g.plain.cpu)} / ${ratio(b.cpu, g.cg.cpu)}; goal <= 1.5\n` +
        `  peak ${median(b.above).toFixed(0)} MiB above the start (${rangeText(b.above)}) vs git's whole peak ` +
        `${median(g.plain.peak).toFixed(0)} / ${median(g.cg.peak).toFixed(0)} MiB; goal below`,
    );
    m.bulk = { ...b, g, ratio };
  }
  return m;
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

// One cut's table cells: the figures as the notes' tables give them, then
// the cost per commit (the first query's above node -e 0).
function cutCells(m, commits) {
  const cells = [];
  const ms = (xs) => median(xs).toFixed(0);
  const us = (xs, floor = 0) => (((median(xs) - floor) * 1000) / commits).toFixed(2);
  if (m.first) {
    const f = m.first;
    const floor = median(f.floor);
    cells.push(['first query, new process, plain twin', `${ms(f.mine)} ms: ${ratios(f.mine, f.p, f.c)}`]);
    cells.push(['first query, new process, `-cg` twin', `${ms(f.mineCg)} ms: ${ratios(f.mineCg, f.p, f.c)}`]);
    cells.push(['`node -e 0`; git, git+Bloom whole', `${ms(f.floor)} ms; ${ms(f.p)}, ${ms(f.c)} ms`]);
    cells.push(['per commit: first query above `node -e 0`, plain / `-cg`; git / git+Bloom (us)', `${us(f.mine, floor)} / ${us(f.mineCg, floor)}; ${us(f.p)} / ${us(f.c)}`]);
  }
  for (const [key, label] of [['atonce', `${m.atonce ? m.atonce.paths : ''} Async at once`], ['fifty', '50 paths on one Repository']]) {
    const a = m[key];
    if (!a) continue;
    cells.push([`${label}, plain twin`, ratios(a.mine, a.p, a.c)]);
    cells.push([`${label}, \`-cg\` twin`, ratios(a.mineCg, a.p, a.c)]);
    cells.push([`${label}: module plain, \`-cg\`; git, git+Bloom (ms)`, `${ms(a.mine)}, ${ms(a.mineCg)}; ${ms(a.p)}, ${ms(a.c)}`]);
    cells.push([`per commit: ${label}, plain / \`-cg\`; git / git+Bloom (us)`, `${us(a.mine)} / ${us(a.mineCg)}; ${us(a.p)} / ${us(a.c)}`]);
  }
  if (m.created) {
    const c = m.created;
    cells.push(['`getFileCreatedDate`, the first query alone', ratios(c.first, c.fp, c.fc)]);
    cells.push([`\`getFileCreatedDate\`, the ${c.paths - 1} after it`, ratios(c.later, c.lp, c.lc)]);
    cells.push(['per commit: created, the first query; git / git+Bloom (us)', `${us(c.first)}; ${us(c.fp)} / ${us(c.fc)}`]);
  }
  if (m.bulk) {
    const { wall, cpu, above, g, ratio } = m.bulk;
    const kib = (mib) => ((median(mib) * 1024) / commits).toFixed(2);
    const mid = (mine, theirs) => median(mine.map((x, i) => x / theirs[i])).toFixed(2);
    cells.push(['bulk first call, wall', `${ratio(wall, g.plain.wall)} / ${mid(wall, g.cg.wall)}`]);
    cells.push(['bulk first call, CPU', `${ratio(cpu, g.plain.cpu)} / ${mid(cpu, g.cg.cpu)}`]);
    cells.push(['bulk peak above the start vs git\'s whole peak', `${median(above).toFixed(0)} (${rangeText(above, 1)}) vs ${median(g.plain.peak).toFixed(0)} / ${median(g.cg.peak).toFixed(0)} MiB`]);
    cells.push(['per commit: bulk wall, CPU; git\'s pass wall, CPU (us)', `${us(wall)}, ${us(cpu)}; ${us(g.plain.wall)}, ${us(g.plain.cpu)}`]);
    cells.push(['per commit: bulk peak above the start; git\'s whole peak (KiB)', `${kib(above)}; ${kib(g.plain.peak)}`]);
  }
  return cells;
}

// Older cuts of one history: every pattern on each, the same lines as a
// whole repository's, then the cost per commit as the history grows, and
// at the end one table, a column per cut.
async function benchScale(repo, sizes, o) {
  console.log(`\n== ${path.basename(repo)} cut to about ${sizes.join(', ')} commits`);
  const columns = [];
  for (const n of sizes) {
    const { plain, cg } = twins(repo, ancestorWith(repo, n));
    const commits = Number(git(plain, ['rev-list', '--count', 'HEAD']).trim());
    const files = git(plain, ['ls-tree', '-r', '--name-only', '-z', 'HEAD']).split('\0').filter(Boolean);
    console.log(`\n== ${path.basename(plain)}: ${commits} commits, ${files.length} files at HEAD (load ${os.loadavg()[0].toFixed(1)})`);
    const cells = cutCells(await patterns(plain, cg, files, o), commits);
    for (const [label, cell] of cells) if (label.startsWith('per commit')) console.log(`  ${label}: ${cell}`);
    columns.push({ commits, cells: new Map(cells) });
  }
  if (!columns.length || !columns[0].cells.size) return;
  console.log(`\n| pattern | ${columns.map((c) => c.commits.toLocaleString('en-US')).join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---|').join('')}`);
  const labels = [...columns[0].cells.keys()];
  const per = (label) => label.startsWith('per commit');
  for (const label of [...labels.filter((l) => !per(l)), ...labels.filter(per)]) console.log(`| ${label} | ${columns.map((c) => c.cells.get(label)).join(' | ')} |`);
}

async function benchRepo(repo, o) {
  const { plain, cg } = twins(repo);
  const commits = Number(git(plain, ['rev-list', '--count', 'HEAD']).trim());
  const files = git(plain, ['ls-tree', '-r', '--name-only', '-z', 'HEAD']).split('\0').filter(Boolean);
  console.log(`\n== ${path.basename(plain)}: ${commits} commits, ${files.length} files at HEAD`);
  await patterns(plain, cg, files, o);
}

async function main() {
  const o = options(process.argv.slice(2));
  if (!fs.existsSync(ADDON)) throw new Error(`module not built: ${ADDON}`);
  console.log(`node ${process.version}, ${os.cpus().length} CPUs, ${git('.', ['--version']).trim()}, load ${os.loadavg()[0].toFixed(1)}`);
  if (!o.onlyCuts) for (const repo of o.repos) await benchRepo(repo, o);
  if (o.scale.length) await benchScale(o.repos[0], o.scale, o);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
