'use strict';
// How three costs grow with the size of their input: the time of
// statuses({ pathspec }) with n names (n files), the time of a walk that
// hides every other commit of an n-commit chain, and the peak RSS of
// blameFile (above the RSS before the call) on a file of n lines where
// commit i rewrites line i. Each size runs in a new process; the exponent
// between two sizes is log2(cost(2n) / cost(n)).
//
//   node bench/scaling.js [--only status|hide|blame] [--sizes a,b,c]
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ADDON } = require('./lib');
const TMP = path.join(os.tmpdir(), 'gn-bench-scaling');
const ENV = { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: TMP, XDG_CONFIG_HOME: TMP };

const DEFAULT_SIZES = { status: [2000, 4000, 8000, 16000], hide: [4000, 8000, 16000, 32000], blame: [1000, 2000, 4000] };

function git(dir, args, input) {
  return execFileSync('git', ['-C', dir, ...args], { env: ENV, input, maxBuffer: 1 << 30, encoding: 'utf8' });
}

function fresh(name) {
  const dir = path.join(TMP, name);
  if (fs.existsSync(path.join(dir, '.done'))) return { dir, made: true };
  fs.rmSync(dir, { recursive: true, force: true });
  execFileSync('git', ['init', '-q', '-b', 'main', dir], { env: ENV });
  return { dir, made: false };
}

// n files in 100 directories, one commit.
function statusRepo(n) {
  const { dir, made } = fresh(`status-${n}`);
  if (!made) {
    for (let i = 0; i < n; i++) {
      fs.mkdirSync(path.join(dir, `d${i % 100}`), { recursive: true });
      fs.writeFileSync(path.join(dir, `d${i % 100}`, `f${i}.txt`), `${i}\n`);
    }
    git(dir, ['add', '-A']);
    git(dir, ['-c', 'user.name=a', '-c', 'user.email=a@a', 'commit', '-q', '-m', 'x']);
    fs.writeFileSync(path.join(dir, '.done'), '');
  }
  return dir;
}

// A chain of n commits through fast-import.
function chainRepo(n) {
  const { dir, made } = fresh(`chain-${n}`);
  if (!made) {
    const parts = [];
    for (let i = 0; i < n; i++) {
      parts.push(`commit refs/heads/main\nmark :${i + 1}\ncommitter a <a@a> ${1000000000 + i * 60} +0000\ndata 2\nc\n${i ? `from :${i}\n` : ''}\n`);
    }
    git(dir, ['fast-import', '--quiet'], parts.join(''));
    fs.writeFileSync(path.join(dir, '.done'), '');
  }
  return dir;
}

// A file of n lines; commit i rewrites line i (streamed to fast-import).
function blameRepo(n) {
  const { dir, made } = fresh(`blame-${n}`);
  if (!made) {
    const fi = path.join(TMP, `blame-${n}.fi`);
    const fd = fs.openSync(fi, 'w');
    const lines = Array.from({ length: n }, (_, i) => `line ${i} ${'x'.repeat(60)}`);
    for (let i = 0; i < n; i++) {
      lines[i] = `changed ${i} ${'y'.repeat(60)}`;
      const body = `${lines.join('\n')}\n`;
      fs.writeSync(fd, `commit refs/heads/main\nmark :${i + 1}\ncommitter a <a@a> ${1000000000 + i * 60} +0000\ndata 2\nc\n${i ? `from :${i}\n` : ''}M 100644 inline f.txt\ndata ${Buffer.byteLength(body)}\n${body}\n`);
    }
    fs.closeSync(fd);
    const r = spawnSync('git', ['-C', dir, 'fast-import', '--quiet'], { env: ENV, stdio: [fs.openSync(fi, 'r'), 'inherit', 'inherit'] });
    fs.rmSync(fi);
    if (r.status !== 0) throw new Error('fast-import failed');
    fs.writeFileSync(path.join(dir, '.done'), '');
  }
  return dir;
}

// Each measure runs in a child: { ms, rss } of the call alone.
const CHILD = {
  status: `
    const { Repository } = require(process.env.ADDON);
    const [dir, n] = process.argv.slice(1);
    const names = []; for (let i = 0; i < Number(n); i++) names.push('d' + (i % 100) + '/f' + i + '.txt');
    const r = new Repository(dir);
    const t0 = process.hrtime.bigint();
    const s = r.statuses({ pathspec: names, includeUnmodified: true });
    if (s.length !== Number(n)) throw new Error('statuses: ' + s.length);
    console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6 }));`,
  hide: `
    const { Repository } = require(process.env.ADDON);
    const { execFileSync } = require('node:child_process');
    const [dir] = process.argv.slice(1);
    const ids = execFileSync('git', ['-C', dir, 'rev-list', 'main'], { encoding: 'utf8', maxBuffer: 1 << 28 }).trim().split('\\n');
    const r = new Repository(dir);
    const w = r.revWalk();
    w.pushHead();
    const t0 = process.hrtime.bigint();
    for (let i = 1; i < ids.length; i += 2) w.hide(ids[i]);
    let c = 0; for (const x of w) c++;
    if (c !== 1) throw new Error('walk: ' + c);
    console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6 }));`,
  blame: `
    const { Repository } = require(process.env.ADDON);
    const [dir, n] = process.argv.slice(1);
    const r = new Repository(dir);
    const before = process.memoryUsage().rss;
    const t0 = process.hrtime.bigint();
    const h = r.blameFile('f.txt');
    if (h.length !== Number(n)) throw new Error('hunks: ' + h.length);
    console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6, beforeMiB: before / 1048576 }));`,
};
const MAKE = { status: statusRepo, hide: chainRepo, blame: blameRepo };

function measure(kind, n) {
  const dir = MAKE[kind](n);
  const r = spawnSync('/usr/bin/time', ['-f', '%M', process.execPath, '-e', CHILD[kind], dir, String(n)], {
    env: { ...process.env, ADDON }, encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`${kind} ${n}: ${r.stderr}`);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  out.maxRssMiB = Number(r.stderr.trim().split('\n').pop()) / 1024;
  return out;
}

function main() {
  const argv = process.argv.slice(2);
  let only = null;
  let sizes = null;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--only') only = argv[++i];
    else if (argv[i] === '--sizes') sizes = argv[++i].split(',').map(Number);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  fs.mkdirSync(TMP, { recursive: true });
  for (const kind of only ? [only] : Object.keys(MAKE)) {
    const ns = sizes || DEFAULT_SIZES[kind];
    const rows = ns.map((n) => ({ n, ...measure(kind, n) }));
    const cost = kind === 'blame' ? (r) => r.maxRssMiB - r.beforeMiB : (r) => r.ms;
    console.log(`${kind}: ${kind === 'blame' ? 'peak RSS above the RSS before the call (MiB)' : 'time (ms)'} per size, exponent to the previous size`);
    rows.forEach((r, i) => {
      const e = i ? Math.log2(cost(r) / cost(rows[i - 1])) / Math.log2(r.n / rows[i - 1].n) : null;
      console.log(`  n=${r.n}: ${cost(r).toFixed(0)}${e === null ? '' : `  exponent ${e.toFixed(2)}`}  (${r.ms.toFixed(0)} ms, ${r.maxRssMiB.toFixed(0)} MiB)`);
    });
  }
}

main();
