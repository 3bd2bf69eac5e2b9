'use strict';
// Clone benchmark: Repository.clone against git clone of the same source, in
// one run, reported as ratios (module time / git time).
//
//   node bench/clone.js [--source DIR] [--kind mirror|clone] [--runs N]
//                       [--only file|daemon|path] [--json]
//
// The source (default /work/bench-repos/libgit2) is copied once under the
// system's temporary directory, as --kind says: `mirror` (the default), a
// bare mirror (git clone --mirror --no-hardlinks, so its pack holds what the
// original's does, unreachable objects and remote-tracking branches
// included); `clone`, a plain clone over file:// (a work tree, and a new
// pack of what its branches and tags reach). Three ways in:
//   file:    a file:// URL (the transport: pack, send, index, check out);
//   daemon:  git:// from a git daemon on loopback started by this script;
//   path:    the plain path (libgit2 and git copy or link the objects).
// Each module clone runs in a new process and is timed around the call
// (module load excluded); git clone is timed as a whole process. The runs
// alternate module and git; medians and ranges over the runs.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { ADDON, gitEnv, git, median, range } = require('./lib');

function parseArgs(argv) {
  const o = { source: '/work/bench-repos/libgit2', kind: 'mirror', runs: 5, only: null, json: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--source') o.source = argv[++i];
    else if (a === '--kind') o.kind = argv[++i];
    else if (a === '--runs') o.runs = Number(argv[++i]);
    else if (a === '--only') o.only = argv[++i];
    else if (a === '--json') o.json = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!['mirror', 'clone'].includes(o.kind)) throw new Error(`unknown --kind ${o.kind}`);
  return o;
}

function gitClone(url, dest) {
  const t0 = process.hrtime.bigint();
  git(os.tmpdir(), ['clone', '-q', url, dest]);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const CHILD = `
const { Repository } = require(process.argv[1]);
const t0 = process.hrtime.bigint();
Repository.clone(process.argv[2], process.argv[3]).dispose();
process.stdout.write(String(Number(process.hrtime.bigint() - t0) / 1e6));
`;

function moduleClone(url, dest) {
  const r = spawnSync(process.execPath, ['-e', CHILD, ADDON, url, dest], { env: gitEnv(), encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`module clone of ${url}: ${r.stderr}`);
  return Number(r.stdout);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function startDaemon(base) {
  const port = await freePort();
  const child = spawn(
    'git',
    ['daemon', '--export-all', '--reuseaddr', `--base-path=${base}`, '--listen=127.0.0.1', `--port=${port}`, base],
    { env: gitEnv(), stdio: 'ignore' },
  );
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (up) return { child, port };
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill();
  throw new Error('git daemon did not start');
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'clone-bench-'));
  const src = path.join(work, 'src.git');
  let daemon = null;
  try {
    if (o.kind === 'mirror') git(work, ['clone', '-q', '--mirror', '--no-hardlinks', o.source, src]);
    else git(work, ['clone', '-q', `file://${path.resolve(o.source)}`, src]);
    const kinds = ['file', 'daemon', 'path'].filter((k) => !o.only || o.only === k);
    if (kinds.includes('daemon')) daemon = await startDaemon(work);
    const urls = {
      file: `file://${src}`,
      daemon: daemon && `git://127.0.0.1:${daemon.port}/src.git`,
      path: src,
    };
    const rows = [];
    for (const kind of kinds) {
      const mod = [];
      const g = [];
      const ratio = [];
      for (let i = 0; i < o.runs; i++) {
        const a = path.join(work, `m-${kind}-${i}`);
        const b = path.join(work, `g-${kind}-${i}`);
        // Alternate which goes first so a warm cache favours neither.
        let m, t;
        if (i % 2 === 0) {
          m = moduleClone(urls[kind], a);
          t = gitClone(urls[kind], b);
        } else {
          t = gitClone(urls[kind], b);
          m = moduleClone(urls[kind], a);
        }
        mod.push(m);
        g.push(t);
        ratio.push(m / t);
        fs.rmSync(a, { recursive: true, force: true });
        fs.rmSync(b, { recursive: true, force: true });
      }
      rows.push({
        kind,
        module: median(mod),
        git: median(g),
        ratio: median(ratio),
        range: range(ratio),
        runs: o.runs,
      });
    }
    if (o.json) {
      console.log(JSON.stringify(rows, null, 2));
    } else {
      console.log('| clone from | module | git | ratio (median) | range | runs |');
      console.log('|---|---|---|---|---|---|');
      for (const r of rows) {
        const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
        console.log(
          `| ${r.kind} | ${s(r.module)} | ${s(r.git)} | ${r.ratio.toFixed(2)} | ${r.range[0].toFixed(2)}–${r.range[1].toFixed(2)} | ${r.runs} |`,
        );
      }
    }
  } finally {
    if (daemon) daemon.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
