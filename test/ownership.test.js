'use strict';
// Who keeps whom alive: objects obtained from a repository, the repository
// itself, worker threads and the end of the process. Each case runs in its
// own process with --expose-gc, so that a crash fails one test only.
const { test } = require('node:test');
const assert = require('node:assert');
const { makeRepo, runNode } = require('./helpers/git-fixture');
const { DISPOSED_TEXT } = require('./helpers/messages');

const fx = makeRepo({ files: { 'a.txt': 'a\n' }, tag: 'v1' }, 'second', 'third');
fx.config('user.name', 'Local Name');
fx.config('user.email', 'local@example.com');

// Runs an async script body in a child process and answers what it printed
// as JSON.
function inChild(body, options = {}) {
  const out = runNode(
    `const dir = ${JSON.stringify(fx.dir)};
     const ids = ${JSON.stringify(fx.ids)};
     (async () => { ${body} })().then(
       (v) => process.stdout.write(JSON.stringify(v === undefined ? null : v)),
       (e) => { console.error(e); process.exitCode = 1; });`,
    { args: ['--expose-gc'], ...options },
  );
  assert.strictEqual(out.stderr, '', out.stderr);
  assert.strictEqual(out.signal, null);
  assert.strictEqual(out.status, 0);
  return JSON.parse(out.stdout);
}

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
  `);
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
  `);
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
  `);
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
  `);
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
    `);
    assert.strictEqual(result, null);
  }
});
