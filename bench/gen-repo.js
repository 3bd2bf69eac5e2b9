'use strict';
// Reproducible history generator for the benchmarks: the same options give
// the same commits, byte for byte, through `git fast-import`.
//
//   node bench/gen-repo.js --out DIR [--commits N] [--files N] [--layout nested|flat]
//                          [--seed N] [--commit-graph]

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const DEFAULTS = { commits: 10000, files: 5200, layout: 'nested', seed: 1, commitGraph: false };

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// File names: nested spreads files over three levels of directories of
// uneven size; flat puts every file into one directory.
function fileNames(count, layout, rnd) {
  const names = [];
  if (layout === 'flat') {
    for (let i = 0; i < count; i++) names.push(`docs/page-${String(i).padStart(5, '0')}.md`);
    return names;
  }
  const exts = ['.md', '.mdx', '.ts', '.js', '.json', '.txt'];
  for (let i = 0; i < count; i++) {
    const top = `pkg${String(Math.floor(rnd() * 24)).padStart(2, '0')}`;
    const mid = `mod${String(Math.floor(rnd() * 12)).padStart(2, '0')}`;
    const deep = rnd() < 0.5 ? `/part${Math.floor(rnd() * 6)}` : '';
    names.push(`${top}/${mid}${deep}/file-${i}${exts[i % exts.length]}`);
  }
  return names;
}

function env() {
  const e = { ...process.env };
  e.GIT_CONFIG_NOSYSTEM = '1';
  e.GIT_CONFIG_GLOBAL = '/dev/null';
  delete e.GIT_DIR;
  delete e.GIT_WORK_TREE;
  return e;
}

function git(cwd, args, input) {
  const r = spawnSync('git', args, { cwd, env: env(), input, maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// Builds the fast-import stream. Mainline commits change a few files each,
// add new files until all exist, now and then delete, re-add or rename one;
// every few dozen commits a side branch of 1..5 commits is merged back.
function buildStream(opts) {
  const rnd = mulberry32(opts.seed);
  const names = fileNames(opts.files, opts.layout, rnd);
  const chunks = [];
  const enc = (s) => Buffer.from(s, 'utf8');
  const data = (s) => {
    const b = enc(s);
    chunks.push(enc(`data ${b.length}\n`), b, enc('\n'));
  };
  let mark = 0;
  let clock = 1420070400; // 2015-01-01
  const people = ['Ada Lovelace', 'Grace Hopper', 'Linus Example', 'Margaret Hamilton', 'Dennis Ritchie'];
  const main = new Map(); // path -> version
  let unborn = names.slice(Math.floor(opts.files * 0.2));
  const initial = names.slice(0, Math.floor(opts.files * 0.2));
  const removed = [];
  let version = 0;

  const header = (ref, msg) => {
    mark += 1;
    clock += 30 + Math.floor(rnd() * 600);
    const who = people[Math.floor(rnd() * people.length)];
    const email = who.toLowerCase().replace(/ /g, '.') + '@example.org';
    chunks.push(enc(`commit ${ref}\nmark :${mark}\n`));
    chunks.push(enc(`author ${who} <${email}> ${clock} +0000\ncommitter ${who} <${email}> ${clock} +0000\n`));
    data(msg);
    return mark;
  };
  const put = (state, p) => {
    version += 1;
    state.set(p, version);
    chunks.push(enc(`M 100644 inline ${p}\n`));
    data(`${p}\nrevision ${version}\n`);
  };
  const del = (state, p) => {
    state.delete(p);
    chunks.push(enc(`D ${p}\n`));
  };
  const pick = (arr) => arr[Math.floor(rnd() * arr.length)];
  const existing = () => Array.from(main.keys());

  // Root commit.
  let tip = header('refs/heads/main', 'Initial import\n');
  for (const p of initial) put(main, p);
  let keys = existing();
  let made = 1;

  const mutate = (state, list) => {
    const changed = new Set();
    const n = 1 + Math.floor(rnd() * 4);
    for (let i = 0; i < n; i++) {
      const p = pick(list);
      if (state.has(p) && !changed.has(p)) {
        put(state, p);
        changed.add(p);
      }
    }
    return changed;
  };

  while (made < opts.commits) {
    if (rnd() < 0.04 && made + 3 < opts.commits) {
      // Side branch forked at the current tip, merged back below.
      const fork = tip;
      const side = new Map(main);
      const sideChanged = new Set();
      const len = 1 + Math.floor(rnd() * 5);
      let sideTip = fork;
      for (let i = 0; i < len && made < opts.commits - 2; i++) {
        const parent = sideTip;
        sideTip = header('refs/heads/topic', `Topic work ${made}\n`);
        chunks.push(enc(`from :${parent}\n`));
        for (const p of mutate(side, keys)) sideChanged.add(p);
        made += 1;
      }
      // A mainline commit or two meanwhile.
      if (rnd() < 0.5 && made < opts.commits - 1) {
        const t = header('refs/heads/main', `Mainline fix ${made}\n`);
        chunks.push(enc(`from :${tip}\n`));
        mutate(main, keys);
        tip = t;
        made += 1;
      }
      const m = header('refs/heads/main', `Merge topic ${made}\n`);
      chunks.push(enc(`from :${tip}\nmerge :${sideTip}\n`));
      for (const p of sideChanged) {
        if (side.has(p)) {
          version += 1;
          main.set(p, side.get(p));
          chunks.push(enc(`M 100644 inline ${p}\n`));
          data(`${p}\nrevision ${side.get(p)}\n`);
        }
      }
      if (rnd() < 0.2 && unborn.length > 0) put(main, unborn.pop()); // added while merging
      tip = m;
      made += 1;
      keys = existing();
      continue;
    }
    const t = header('refs/heads/main', `Change ${made}\n`);
    chunks.push(enc(`from :${tip}\n`));
    tip = t;
    made += 1;
    const r = rnd();
    if (unborn.length > 0 && r < 0.35) {
      const n = 1 + Math.floor(rnd() * 3);
      for (let i = 0; i < n && unborn.length > 0; i++) put(main, unborn.pop());
    }
    if (r > 0.985 && keys.length > 10) {
      const p = pick(keys);
      del(main, p);
      removed.push(p);
    } else if (r > 0.975 && removed.length > 0) {
      put(main, removed.pop());
    } else if (r > 0.965 && keys.length > 10) {
      const p = pick(keys);
      if (main.has(p)) {
        const v = main.get(p);
        del(main, p);
        const q = p.replace(/(\.[a-z]+)$/, `-moved$1`);
        main.set(q, v);
        chunks.push(enc(`M 100644 inline ${q}\n`));
        data(`${p}\nrevision ${v}\n`);
      }
    }
    mutate(main, keys);
    keys = existing();
  }
  chunks.push(enc('done\n'));
  return Buffer.concat(chunks);
}

function generate(dir, options = {}) {
  const opts = { ...DEFAULTS, ...options };
  fs.mkdirSync(dir, { recursive: true });
  git(dir, ['init', '-q', '--bare', '--initial-branch=main', '.']);
  git(dir, ['fast-import', '--quiet', '--done'], buildStream(opts));
  git(dir, ['symbolic-ref', 'HEAD', 'refs/heads/main']);
  git(dir, ['repack', '-a', '-d', '-q']);
  git(dir, ['prune-packed']);
  if (opts.commitGraph) git(dir, ['commit-graph', 'write', '--reachable']);
  return dir;
}

function parseArgs(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--out') o.out = argv[++i];
    else if (a === '--commits') o.commits = Number(argv[++i]);
    else if (a === '--files') o.files = Number(argv[++i]);
    else if (a === '--layout') o.layout = argv[++i];
    else if (a === '--seed') o.seed = Number(argv[++i]);
    else if (a === '--commit-graph') o.commitGraph = true;
    else throw new Error(`unknown argument ${a}`);
  }
  return o;
}

if (require.main === module) {
  const o = parseArgs(process.argv.slice(2));
  if (!o.out) {
    console.error('usage: node bench/gen-repo.js --out DIR [--commits N] [--files N] [--layout nested|flat] [--seed N] [--commit-graph]');
    process.exit(2);
  }
  if (fs.existsSync(o.out)) {
    console.error(`${o.out} exists`);
    process.exit(2);
  }
  const out = path.resolve(o.out);
  delete o.out;
  generate(out, o);
  console.log(out);
}

module.exports = { generate, DEFAULTS };
