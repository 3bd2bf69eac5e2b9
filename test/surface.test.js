'use strict';
// The whole JavaScript surface against its table, in the main thread and in
// a worker thread (a second environment registering the same classes).
const { test, describe } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const git = require('..');
const { makeRepo, runNode } = require('./helpers/git-fixture');
const { CLASSES, REPOSITORY_MEMBERS, COUNTS } = require('./helpers/surface-table');
const { surfaceDifference } = require('./helpers/surface-check');

const fx = makeRepo({ files: { 'a.txt': 'one\n', 'dir/b.txt': 'two\n' } });

describe('the table', () => {
  test('adds up to the counts it states', () => {
    const members = CLASSES.flatMap((c) => c.members);
    const count = {
      classes: CLASSES.length,
      withConstructor: CLASSES.filter((c) => c.constructor).length,
      iterable: CLASSES.filter((c) => c.iterable).length,
      withoutMembers: CLASSES.filter((c) => c.members.length === 0).length,
      descriptors: members.length,
      constructors: members.filter((m) => m.name === 'constructor').length,
      statics: members.filter((m) => m.static).length,
      instance: members.filter((m) => !m.static && m.name !== 'constructor').length,
      repository: CLASSES.find((c) => c.name === 'Repository').members.length,
    };
    assert.deepStrictEqual(count, COUNTS);
  });

  test('lists members in ascending byte order, and Repository as its own table does', () => {
    for (const c of CLASSES) {
      const names = c.members.map((m) => m.name);
      const sorted = [...names].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
      assert.deepStrictEqual(names, sorted, c.name);
    }
    const repo = CLASSES.find((c) => c.name === 'Repository').members.map((m) => [m.name, m.static]);
    assert.deepStrictEqual(repo, REPOSITORY_MEMBERS);
  });
});

describe('the module', () => {
  test('has the surface of the table', () => {
    assert.strictEqual(surfaceDifference(git, fx.dir), null);
  });

  test('a worker thread registers the same surface, in the same export order', async () => {
    const worker = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const git = require(workerData.root);
       const { surfaceDifference } = require(workerData.check);
       parentPort.postMessage({ difference: surfaceDifference(git, workerData.dir), keys: Object.keys(git) });`,
      {
        eval: true,
        workerData: { root: path.join(__dirname, '..'), check: require.resolve('./helpers/surface-check'), dir: fx.dir },
      },
    );
    const [message] = await Promise.all([
      new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.strictEqual(message.difference, null);
    assert.deepStrictEqual(message.keys, Object.keys(git));
  });

  test('where the host has a global Iterator, the iterable classes inherit from it', () => {
    // Node 20 has none: the child gets one before it loads the module.
    const r = runNode(
      `const { surfaceDifference } = require(${JSON.stringify(require.resolve('./helpers/surface-check'))});
       process.stdout.write(JSON.stringify(surfaceDifference(addon, ${JSON.stringify(fx.dir)})));`,
      { beforeLoad: 'if (typeof globalThis.Iterator !== "function") globalThis.Iterator = class Iterator {};' },
    );
    assert.strictEqual(r.stderr, '');
    assert.strictEqual(JSON.parse(r.stdout), null);
  });

  test('static methods cannot be replaced or deleted; instance methods can be replaced', () => {
    'use strict';
    assert.throws(() => { git.Repository.init = null; }, TypeError);
    assert.throws(() => { delete git.Signature.now; }, TypeError);
    const original = git.Tree.prototype.id;
    git.Tree.prototype.id = () => 'replaced';
    try {
      assert.strictEqual(git.Tree.prototype.id(), 'replaced');
    } finally {
      git.Tree.prototype.id = original;
    }
  });
});
