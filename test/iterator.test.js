'use strict';
// The iteration protocol shared by the iterable classes, seen through
// RevWalk, and the two RevWalk methods that give a walk its starting points.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const { Repository, RevWalk } = require('..');
const { makeRepo, runNode, inChild, Fixture } = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');

const fx = makeRepo('one', 'two', 'three');
const newestFirst = [...fx.ids].reverse();

function walk() {
  return new Repository(fx.dir).revWalk();
}

describe('the iterator protocol', () => {
  test('an instance is its own iterator and carries next, return and throw', () => {
    const w = walk();
    assert.ok(w instanceof RevWalk);
    assert.strictEqual(w[Symbol.iterator](), w);
    assert.strictEqual(w[Symbol.iterator].name, 'Iterator');
    assert.deepStrictEqual(Object.keys(w), ['next', 'return', 'throw']);
    for (const name of ['next', 'return', 'throw']) {
      assert.strictEqual(w[name].name, name);
      assert.deepStrictEqual(Object.getOwnPropertyDescriptor(w, name), {
        value: w[name],
        writable: true,
        enumerable: true,
        configurable: true,
      });
    }
    assert.deepStrictEqual(Object.getOwnPropertyDescriptor(w, '[[GeneratorState]]'), {
      value: false,
      writable: true,
      enumerable: false,
      configurable: false,
    });
    // The members are per object, not on the class.
    for (const name of ['next', 'return', 'throw']) assert.ok(!(name in RevWalk.prototype), name);
    if (typeof globalThis.Iterator === 'function') {
      assert.strictEqual(Object.getPrototypeOf(RevWalk.prototype), globalThis.Iterator.prototype);
    }
  });

  test('the iterable classes inherit from Iterator.prototype where the host has one', () => {
    // Node 20 has no global Iterator: give the child one before it loads the
    // module.
    const out = runNode(
      `process.stdout.write(JSON.stringify(['TreeIter', 'Deltas', 'RevWalk', 'Tree'].map(
         (name) => Object.getPrototypeOf(addon[name].prototype) === globalThis.Iterator.prototype)));`,
      { beforeLoad: 'if (typeof globalThis.Iterator !== "function") globalThis.Iterator = class Iterator {};' },
    );
    assert.strictEqual(out.stderr, '');
    assert.deepStrictEqual(JSON.parse(out.stdout), [true, true, true, false]);
  });

  test('next answers value results, then a done result with no value', () => {
    const w = walk().pushHead();
    for (const id of newestFirst) {
      const r = w.next();
      assert.deepStrictEqual(Object.keys(r), ['value', 'done']);
      assert.deepStrictEqual(r, { value: id, done: false });
    }
    for (let i = 0; i < 3; i++) {
      const r = w.next();
      assert.deepStrictEqual(Object.keys(r), ['done']);
      assert.strictEqual(r.done, true);
    }
    // Exhaustion is not the finished state: a new starting point walks again.
    assert.strictEqual(w['[[GeneratorState]]'], false);
    assert.deepStrictEqual([...w.pushHead()], newestFirst);
  });

  test('works with for-of, spread and destructuring', () => {
    const seen = [];
    for (const id of walk().pushHead()) seen.push(id);
    assert.deepStrictEqual(seen, newestFirst);
    assert.deepStrictEqual([...walk().pushHead()], newestFirst);
    const [first, second] = walk().pushHead();
    assert.deepStrictEqual([first, second], newestFirst.slice(0, 2));
    assert.deepStrictEqual([...walk()], []);
  });

  test('return finishes the iterator, with or without a value', () => {
    for (const [args, expected] of [
      [[], { done: true }],
      [[5], { value: 5, done: true }],
      [[undefined], { value: undefined, done: true }],
    ]) {
      const w = walk().pushHead();
      assert.strictEqual(w.next().value, newestFirst[0]);
      const r = w.return(...args);
      assert.deepStrictEqual(r, expected);
      assert.deepStrictEqual(Object.keys(r), Object.keys(expected));
      assert.strictEqual(w['[[GeneratorState]]'], true);
      // Entries remain and new ones are pushed: nothing comes any more.
      w.pushHead();
      assert.deepStrictEqual(w.next(), { done: true });
      assert.deepStrictEqual([...w], []);
    }
  });

  test('breaking out of for-of calls return', () => {
    const w = walk().pushHead();
    for (const id of w) {
      assert.strictEqual(id, newestFirst[0]);
      break;
    }
    assert.strictEqual(w['[[GeneratorState]]'], true);
    assert.deepStrictEqual(w.next(), { done: true });
  });

  test('throw finishes the iterator and throws its argument', () => {
    const e = new Error('mine');
    for (const [args, expected] of [
      [[], undefined],
      [[e], e],
      [[42], 42],
    ]) {
      const w = walk().pushHead();
      assert.strictEqual(thrown(() => w.throw(...args)), expected);
      assert.strictEqual(w['[[GeneratorState]]'], true);
      assert.deepStrictEqual(w.next(), { done: true });
    }
  });

  test('the functions act on their own iterator, whatever `this` is', () => {
    const a = walk().pushHead();
    const b = walk().pushHead();
    const next = a.next;
    assert.strictEqual(next().value, newestFirst[0]);
    assert.strictEqual(next.call(b).value, newestFirst[1]);
    assert.strictEqual(b.next().value, newestFirst[0]);
    a.return.call(b);
    assert.deepStrictEqual(a.next(), { done: true });
    assert.strictEqual(b.next().value, newestFirst[1]);
  });

  test('next reads the generator state from this: a finished receiver never steps the iterator', () => {
    const repo = new Repository(fx.dir);
    const tree = (i) => repo.findCommit(fx.ids[i]).tree();
    const makers = [
      ['RevWalk', () => repo.revWalk().pushHead()],
      ['TreeIter', () => tree(2).entries()],
      ['Deltas', () => repo.diffTreeToTree(tree(0), tree(2)).deltas()],
    ];
    for (const [name, make] of makers) {
      const expected = [...make()].map((v) => (typeof v === 'string' ? v : JSON.stringify(Object.keys(v))));
      assert.ok(expected.length >= 2, name);
      const it = make();
      assert.deepStrictEqual(it.next.call({ '[[GeneratorState]]': true }), { done: true }, name);
      assert.deepStrictEqual(it.next.call(Object.create(it, { '[[GeneratorState]]': { value: true } })), { done: true }, name);
      const first = it.next().value;
      assert.strictEqual(typeof first === 'string' ? first : JSON.stringify(Object.keys(first)), expected[0], name);
      // A receiver that is not finished steps the function's own iterator.
      assert.notStrictEqual(it.next.call({}).done, true, name);
      it.return();
      assert.deepStrictEqual(it.next(), { done: true }, name);
    }
    repo.dispose();
  });

  test('ends without an error once the repository is disposed', () => {
    const repo = new Repository(fx.dir);
    const w = repo.revWalk().pushHead();
    assert.strictEqual(w.next().value, newestFirst[0]);
    repo.dispose();
    assert.deepStrictEqual(w.next(), { done: true });
    assert.deepStrictEqual([...w], []);
    assert.strictEqual(w['[[GeneratorState]]'], false);
  });

  test('a function kept after its iterator was collected answers as a finished iterator', () => {
    const result = inChild(
      `const repo = new addon.Repository(dir);
       let w = repo.revWalk().pushHead();
       const { next, return: ret, throw: thr } = w;
       const first = next();
       const weak = new WeakRef(w);
       w = null;
       const collected = await fixture.collectUntil(() => weak.deref() === undefined);
       let thrownValue;
       try { thr('boom'); } catch (e) { thrownValue = e; }
       const results = [first, next(), ret(7), ret(), thrownValue, next()];
       return { collected, results };`,
      { dir: fx.dir },
    );
    assert.deepStrictEqual(result, {
      collected: true,
      results: [{ value: newestFirst[0], done: false }, { done: true }, { value: 7, done: true }, { done: true }, 'boom', { done: true }],
    });
  });
});

describe('RevWalk starting points', () => {
  test('pushHead and push return the walk itself', () => {
    const w = walk();
    assert.strictEqual(w.pushHead(), w);
    assert.strictEqual(w.push(fx.ids[0]), w);
  });

  test('push starts the walk at the given commit', () => {
    assert.deepStrictEqual([...walk().push(fx.ids[1])], [fx.ids[1], fx.ids[0]]);
    assert.deepStrictEqual([...walk().push(fx.ids[1].toUpperCase())], [fx.ids[1], fx.ids[0]]);
  });

  test('push refuses a text that is no whole id', () => {
    const cases = [
      ['', 'Invalid oid: unable to parse OID - too short; class=Invalid (3)', 'GenericError'],
      ['0'.repeat(41), 'Invalid oid: unable to parse OID - too long; class=Invalid (3)', 'GenericError'],
      ['xyz', 'Invalid oid: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      ['a\0b', 'Invalid oid: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      // A short text is zero-filled, not resolved as a prefix.
      [
        fx.ids[0].slice(0, 7),
        `libgit2 error: object not found - no match for id (${fx.ids[0].slice(0, 7).padEnd(40, '0')}); class=Odb (9); code=NotFound (-3)`,
        'NotFound',
      ],
    ];
    for (const [text, message, code] of cases) {
      const w = walk();
      const error = thrown(() => w.push(text));
      assert.strictEqual(error.message, message, JSON.stringify(text));
      assert.strictEqual(error.code, code, JSON.stringify(text));
      assert.deepStrictEqual([...w], []);
    }
    assert.strictEqual(thrown(() => walk().push(1)).code, 'StringExpected');
  });

  test('pushHead on an unborn branch fails with libgit2\'s text', () => {
    const fresh = new Fixture();
    const error = thrown(() => new Repository(fresh.dir).revWalk().pushHead());
    assert.strictEqual(error.message, "libgit2 error: reference 'refs/heads/main' not found; class=Reference (4)");
    assert.strictEqual(error.code, 'GenericError');
  });

  test('the methods need a RevWalk as this', () => {
    const w = walk();
    const error = thrown(() => w.pushHead.call(new Repository(fx.dir)));
    assert.strictEqual(error.message, 'Failed to unwrap exclusive reference of `RevWalk` type from napi value');
    assert.strictEqual(error.code, 'InvalidArg');
  });
});
