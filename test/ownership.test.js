'use strict';
// Who keeps whom alive: objects obtained from a repository, the repository
// itself, worker threads and the end of the process. Each case runs in its
// own process with --expose-gc, so that a crash fails one test only.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Fixture, makeRepo, inChild, tempDir } = require('./helpers/git-fixture');
const { DISPOSED_TEXT } = require('./helpers/messages');

// The sanitizer's allocator keeps freed memory for a while: resident sizes
// say nothing under it.
const sanitized = /libasan/.test(process.env.LD_PRELOAD ?? '');

const fx = makeRepo({ files: { 'a.txt': 'a\n' }, tag: 'v1' }, 'second', 'third');
fx.config('user.name', 'Local Name');
fx.config('user.email', 'local@example.com');

// What the child scripts see as constants.
const vars = { dir: fx.dir, ids: fx.ids };

test('owned objects outlive a collected repository and then fail cleanly', () => {
  const result = inChild(`
    let repo = new addon.Repository(dir);
    const index = repo.index();
    const config = repo.config();
    const sig = repo.signature();
    const before = [index.size(), config.getString('user.name')];
    const weak = new WeakRef(repo);
    repo = null;
    const disposed = () => { try { index.size(); return false; } catch (e) { return e.message; } };
    const seen = await fixture.collectUntil(() => weak.deref() === undefined && disposed() !== false);
    const errors = [];
    for (const f of [() => index.size(), () => config.getString('user.name')]) {
      try { f(); errors.push(null); } catch (e) { errors.push([e.message, e.code]); }
    }
    return { before, seen, errors, sig: [sig.name(), sig.email()] };
  `, vars);
  assert.deepStrictEqual(result, {
    before: [3, 'Local Name'],
    seen: true,
    errors: [
      [DISPOSED_TEXT, 'GenericError'],
      [DISPOSED_TEXT, 'GenericError'],
    ],
    sig: ['Local Name', 'local@example.com'],
  });
});

test('objects derived from a repository keep it alive until they are collected', () => {
  const result = inChild(`
    let repo = new addon.Repository(dir);
    let ref = repo.head();
    let walk = repo.revWalk().pushHead();
    const weak = new WeakRef(repo);
    repo = null;
    // However often the garbage is collected, the repository stays.
    const early = await fixture.collectUntil(() => weak.deref() === undefined, 10);
    const alive = [ref.name(), walk.next().value];
    ref = null;
    const withWalk = await fixture.collectUntil(() => weak.deref() === undefined, 10);
    const next = walk.next().value;
    walk = null;
    const collected = await fixture.collectUntil(() => weak.deref() === undefined);
    return { early, alive, withWalk, next, collected };
  `, vars);
  assert.deepStrictEqual(result, {
    early: false,
    alive: ['refs/heads/main', fx.ids[2]],
    withWalk: false,
    next: fx.ids[1],
    collected: true,
  });
});

test('derived objects collected before their repository leave it usable', () => {
  const result = inChild(`
    const repo = new addon.Repository(dir);
    for (let i = 0; i < 2000; i++) {
      repo.head();
      const w = repo.revWalk();
      w.pushHead();
      w.next();
    }
    await fixture.collectUntil(() => false, 5);
    const w = repo.revWalk().pushHead();
    return [repo.head().name(), [...w]];
  `, vars);
  assert.deepStrictEqual(result, ['refs/heads/main', [...fx.ids].reverse()]);
});

test('worker threads load the module, use it and drop it, alongside the main thread', () => {
  const result = inChild(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addon);
      const repo = new addon.Repository(workerData.dir);
      const walk = repo.revWalk().pushHead();
      // Left for the teardown of the worker: a repository with derived and
      // owned objects, and a disposed one with its own.
      globalThis.keep = [repo, repo.head(), repo.index(), repo.config(), walk];
      const other = new addon.Repository(workerData.dir);
      globalThis.keep.push(other.head(), other.revWalk(), other.index());
      other.dispose();
      parentPort.postMessage([...walk]);
      if (workerData.hang) setInterval(() => {}, 1000);
    \`;
    const run = (hang) => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { addon: fixture.ADDON, dir, hang } });
      w.once('message', (m) => { if (hang) w.terminate(); resolve(m); });
      w.once('error', reject);
    });
    const results = await Promise.all([run(false), run(false), run(true), run(true)]);
    const again = await Promise.all([run(false), run(true)]);
    const repo = new addon.Repository(dir);
    return { results: [...results, ...again], main: repo.head().name() };
  `, vars);
  const walk = [...fx.ids].reverse();
  assert.deepStrictEqual(result, { results: Array(6).fill(walk), main: 'refs/heads/main' });
});

test('objects still alive at the end of the process are released without a crash', () => {
  for (const exit of [false, true]) {
    const result = inChild(`
      const repo = new addon.Repository(dir);
      const disposed = new addon.Repository(dir);
      let collected = new addon.Repository(dir);
      globalThis.keep = [
        repo, repo.head(), repo.revWalk().pushHead(), repo.index(), repo.config(), repo.signature(),
        disposed.head(), disposed.revWalk(), disposed.index(), disposed.config(),
        collected.index(), collected.config(),
      ];
      disposed.dispose();
      collected = null;
      await fixture.collectUntil(() => false, 5);
      if (${exit}) {
        process.stdout.write('null');
        process.exit(0);
      }
    `, vars);
    assert.strictEqual(result, null);
  }
});

// A repository whose root tree holds many files with long names: a diff of
// it from nothing holds a few megabytes of deltas.
function wideRepo(count) {
  const wide = new Fixture();
  for (let i = 0; i < count; i++) wide.write(`d${i % 40}/${'x'.repeat(150)}${i}.txt`, '');
  wide.git('add', '-A');
  wide.git('commit', '-q', '-m', 'wide');
  return { dir: wide.dir, tree: wide.git('rev-parse', 'HEAD^{tree}') };
}

// A linear history of `count` commits, each touching one of 50 files.
function longHistory(count) {
  const long = new Fixture();
  let stream = '';
  for (let i = 1; i <= count; i++) {
    stream += `commit refs/heads/main\ncommitter A <a@example.com> ${1577836800 + i} +0000\ndata 2\nc\n` +
      `M 644 inline f${i % 50}.txt\ndata ${String(i).length}\n${i}\n`;
  }
  long.gitWith({ input: stream }, 'fast-import', '--quiet');
  long.git('reset', '-q', '--hard', 'main');
  return long.dir;
}

test('cycles from an owner back to what was derived from it are collected', () => {
  // Each shape makes the owner reach its derived objects again; both sides
  // are registered and must all be collected.
  const shapes = {
    'repository caching a commit': `const repo = new addon.Repository(dir);
      repo.cache = repo.findCommit(ids[2]); return [repo, repo.cache];`,
    'diff keeping its deltas and their files': `const repo = new addon.Repository(dir);
      const diff = repo.diffTreeToTree(repo.findCommit(ids[0]).tree(), repo.findCommit(ids[2]).tree());
      diff.items = [...diff.deltas()]; diff.file = diff.items[0].newFile(); return [repo, diff, ...diff.items];`,
    'tree keeping its entries': `const repo = new addon.Repository(dir);
      const tree = repo.findCommit(ids[2]).tree(); tree.all = [...tree.entries()];
      return [repo, tree, ...tree.all];`,
    'commit keeping its tree and author': `const repo = new addon.Repository(dir);
      const commit = repo.findCommit(ids[2]); commit.parts = [commit.tree(), commit.author()];
      repo.commit = commit; return [repo, commit, ...commit.parts];`,
  };
  const result = inChild(`
    const counts = {};
    for (const [name, make] of Object.entries(${JSON.stringify(shapes)})) {
      const build = new Function('addon', 'dir', 'ids', make);
      let made = 0;
      let collected = 0;
      const registry = new FinalizationRegistry(() => collected++);
      const registerAll = (objects) => { for (const o of objects) registry.register(o, null); return objects.length; };
      for (let i = 0; i < 20; i++) made += registerAll(build(addon, dir, ids));
      await fixture.collectUntil(() => collected === made);
      counts[name] = made - collected;
    }
    return counts;
  `, vars);
  assert.deepStrictEqual(result, Object.fromEntries(Object.keys(shapes).map((k) => [k, 0])));
});

test('derived objects stay usable while only they are reachable, their owners collected after them', () => {
  const result = inChild(`
    let repo = new addon.Repository(dir);
    const weak = new WeakRef(repo);
    let commit = repo.findCommit(ids[2]);
    repo.cache = commit;
    const tree = commit.tree();
    const entries = [...tree.entries()];
    const author = commit.author();
    repo = null;
    commit = null;
    const early = await fixture.collectUntil(() => weak.deref() === undefined, 10);
    const used = [tree.size(), entries.map((e) => e.name()), author.name()];
    return { early, used };
  `, vars);
  assert.deepStrictEqual(result, {
    early: false,
    used: [3, ['a.txt', 'file1.txt', 'file2.txt'], 'Ada Author'],
  });
});

test('loading the module again into an environment keeps the owners of objects made before', () => {
  const result = inChild(`
    let repo = new addon.Repository(dir);
    let commit = repo.findCommit(ids[2]);
    const tree = commit.tree();
    const weak = new WeakRef(commit);
    repo = null;
    commit = null;
    const again = { exports: {} };
    process.dlopen(again, fixture.ADDON);
    const collected = await fixture.collectUntil(() => weak.deref() === undefined, 10);
    return { collected, size: tree.size(), head: new again.exports.Repository(dir).head().name() };
  `, vars);
  assert.deepStrictEqual(result, { collected: false, size: 3, head: 'refs/heads/main' });
});

test('dispose frees the handles of derived objects at once', () => {
  const wide = wideRepo(4000);
  const result = inChild(`
    const wide = ${JSON.stringify(wide)};
    const mb = (n) => Math.round(n / (1 << 20));
    const repo = new addon.Repository(wide.dir);
    const tree = repo.findTree(wide.tree);
    const diff = repo.diffTreeToTree(null, tree);
    const it = diff.deltas();
    const delta = it.next().value;
    repo.dispose();
    const errors = [() => diff.toPatch(), () => delta.status(), () => tree.size()].map((f) => {
      try { f(); return null; } catch (e) { return [e.message, e.code]; }
    });
    // Kept reachable, each from a repository disposed at once.
    const kept = [];
    globalThis.gc();
    const rss = process.memoryUsage().rss;
    for (let i = 0; i < 80; i++) {
      const r = new addon.Repository(wide.dir);
      kept.push(r.diffTreeToTree(null, r.findTree(wide.tree)));
      r.dispose();
    }
    const grown = mb(process.memoryUsage().rss - rss);
    return { errors, rest: [...it].length, grown };
  `, vars);
  const disposed = [DISPOSED_TEXT, 'GenericError'];
  assert.deepStrictEqual({ ...result, grown: undefined }, { errors: [disposed, disposed, disposed], rest: 0, grown: undefined });
  if (!sanitized) assert.ok(result.grown < 40, `resident size grew by ${result.grown} MB`);
});

test('terminating a worker does not wait for the tasks it queued', () => {
  const dir = longHistory(3000);
  const result = inChild(`
    const { Worker } = require('node:worker_threads');
    const dir = ${JSON.stringify(dir)};
    const paths = ['f1.txt', 'f2.txt', 'missing.txt'];
    // What one task takes here, run alone.
    const repo = new addon.Repository(dir);
    const started = Date.now();
    for (let i = 0; i < 3; i++) await repo.getFilesLatestModifiedAsync(paths);
    const one = (Date.now() - started) / 3;
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addon);
      const repo = new addon.Repository(workerData.dir);
      for (let i = 0; i < 160; i++) repo.getFilesLatestModifiedAsync(workerData.paths).catch(() => {});
      parentPort.postMessage('queued');
    \`;
    const w = new Worker(source, { eval: true, workerData: { addon: fixture.ADDON, dir, paths } });
    await new Promise((resolve) => w.once('message', resolve));
    const stop = Date.now();
    await w.terminate();
    const waited = Date.now() - stop;
    // The pool is free again at once.
    await repo.getFilesLatestModifiedAsync(paths);
    // Running them all would take 160 times one task.
    return waited < 40 * one + 500 ? 'prompt' : { waited, one };
  `, vars, { env: { UV_THREADPOOL_SIZE: '1' } });
  assert.strictEqual(result, 'prompt');
});

// The host frees a task's Promise machinery only when it settles it, which it
// refuses once the environment cannot run JavaScript: only a leak check sees
// what cancelled tasks of a terminated worker leave.
test('tasks cut short by the end of their worker leave no Promise behind', { skip: !sanitized && 'needs the sanitizer build (npm run test:asan)' }, () => {
  const logs = tempDir('gn-lsan-');
  const result = inChild(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addon);
      const repo = new addon.Repository(workerData.dir);
      for (let i = 0; i < 50; i++) repo.getFileLatestModifiedAsync('a.txt').catch(() => {});
      parentPort.postMessage('queued');
    \`;
    const w = new Worker(source, { eval: true, workerData: { addon: fixture.ADDON, dir } });
    await new Promise((resolve) => w.once('message', resolve));
    await w.terminate();
    return 'terminated';
  `, vars, {
    env: {
      UV_THREADPOOL_SIZE: '1',
      ASAN_OPTIONS: `allow_addr2line=1:exitcode=0:detect_leaks=1:fast_unwind_on_malloc=0:log_path=${path.join(logs, 'asan')}`,
    },
  });
  assert.strictEqual(result, 'terminated');
  const text = fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('\n');
  const leaks = text.split(/\n(?=(?:Direct|Indirect) leak)/).filter((b) => /^(Direct|Indirect) leak/.test(b.trim()));
  assert.deepStrictEqual(leaks.filter((b) => /napi_create_promise|gn::queue_task/.test(b)), []);
});

test('worker threads that load the module leave no memory behind', { skip: sanitized && 'resident sizes under the sanitizer' }, () => {
  const result = inChild(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addon);
      const repo = new addon.Repository(workerData.dir);
      parentPort.postMessage(repo.head().name());
    \`;
    const round = () => Promise.all(Array.from({ length: 10 }, () => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { addon: fixture.ADDON, dir } });
      w.once('message', () => w.terminate().then(resolve));
      w.once('error', reject);
    })));
    const rss = async () => { await fixture.collectUntil(() => false, 3); return process.memoryUsage().rss; };
    for (let i = 0; i < 3; i++) await round();
    const first = await rss();
    for (let i = 0; i < 12; i++) await round();
    const grown = Math.round((await rss() - first) / (1 << 20));
    return grown < 16 ? 'bounded' : grown;
  `, vars);
  assert.strictEqual(result, 'bounded');
});
