'use strict';
// Tree, TreeEntry and TreeIter: lookups that answer null, names that are not
// UTF-8, objects named by entries, and the iterator over a tree's entries.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { Fixture, makeRepo, inChild } = require('./helpers/git-fixture');
const { thrown, errorOf } = require('./helpers/assert-helpers');
const { EMPTY_TREE } = require('./helpers/git-fixture');
const { DISPOSED, NO_CONSTRUCTOR } = require('./helpers/messages');

// Two files of equal content, nested directories and a first component that
// begins with a dot.
const fx = makeRepo({
  files: { 'a.txt': 'same\n', 'b.txt': 'same\n', 'dir/c.txt': 'c\n', 'dir/sub/d.txt': 'd\n', '.config/e': 'e\n' },
});
const rootId = fx.git('rev-parse', 'HEAD^{tree}');
// The root tree as git lists it: [mode, type, id, name].
const listing = fx.git('ls-tree', rootId).split('\n').map((l) => {
  const [meta, name] = l.split('\t');
  return [...meta.split(' '), name];
});
const idOf = (p) => fx.git('rev-parse', `HEAD:${p}`);
const names = listing.map((e) => e[3]);

function open() {
  const repo = new git.Repository(fx.dir);
  return { repo, tree: repo.findTree(rootId) };
}

const entryNames = (it) => [...it].map((e) => e.name());

describe('Tree', () => {
  test('id, size and isEmpty', () => {
    const { repo, tree } = open();
    assert.deepStrictEqual([tree.id(), tree.size(), tree.isEmpty()], [rootId, listing.length, false]);
    const emptyId = fx.gitWith({ input: '' }, 'mktree');
    assert.strictEqual(emptyId, EMPTY_TREE);
    const empty = repo.findTree(emptyId);
    assert.deepStrictEqual([empty.id(), empty.size(), empty.isEmpty(), empty.get(0)], [EMPTY_TREE, 0, true, null]);
    assert.deepStrictEqual(empty.entries().next(), { done: true });
  });

  test('get reads by position; an index past the end answers null', () => {
    const { tree } = open();
    assert.deepStrictEqual(listing.map((_, i) => [tree.get(i).name(), tree.get(i).id()]), listing.map((e) => [e[3], e[2]]));
    // Indexes are unsigned 32-bit: -1 is 4294967295, 2^32 wraps to 0.
    for (const [index, expected] of [[listing.length, null], [-1, null], [2 ** 32, names[0]], [1.9, names[1]]]) {
      const e = tree.get(index);
      assert.strictEqual(e && e.name(), expected, String(index));
    }
  });

  test('getId finds the first entry with a whole id, in either case', () => {
    const { tree } = open();
    const same = idOf('a.txt');
    assert.strictEqual(idOf('b.txt'), same);
    const cases = [
      [same, 'a.txt'],
      [same.toUpperCase(), 'a.txt'],
      [idOf('dir'), 'dir'],
      ['', null],
      ['xyz', null],
      [`${same}0`, null],
      // A short text is zero-filled, never resolved as a prefix.
      [same.slice(0, 7), null],
      ['0'.repeat(40), null],
    ];
    for (const [text, expected] of cases) {
      const e = tree.getId(text);
      assert.strictEqual(e && e.name(), expected, text);
    }
  });

  test('getName looks in this tree only; getPath walks into subtrees', () => {
    const { tree } = open();
    const cases = [
      // [text, getName, getPath]
      ['a.txt', 'a.txt', 'a.txt'],
      ['dir', 'dir', 'dir'],
      ['dir/c.txt', null, 'c.txt'],
      ['dir/sub/d.txt', null, 'd.txt'],
      ['.config/e', null, 'e'],
      ['missing', null, null],
      ['a.txt/x', null, null],
      ['dir/missing', null, null],
      ['a\0b', null, null],
      ['a.txt\0', null, null],
      ['', null, null],
      ['/a.txt', null, null],
      ['./a.txt', null, null],
      ['../a.txt', null, null],
      ['.', null, null],
      ['..', null, null],
    ];
    for (const [text, byName, byPath] of cases) {
      const n = tree.getName(text);
      const p = tree.getPath(text);
      assert.deepStrictEqual([n && n.name(), p && p.name()], [byName, byPath], JSON.stringify(text));
    }
    assert.strictEqual(tree.getPath('dir/sub/d.txt').id(), idOf('dir/sub/d.txt'));
  });

  test('arguments of the wrong type fail before the lookup', () => {
    const { tree } = open();
    for (const [call, code] of [
      [() => tree.get(), 'NumberExpected'],
      [() => tree.get('0'), 'NumberExpected'],
      [() => tree.getId(), 'StringExpected'],
      [() => tree.getName(1), 'StringExpected'],
      [() => tree.getPath(null), 'StringExpected'],
    ]) {
      assert.strictEqual(thrown(call).code, code, call.toString());
    }
  });
});

describe('TreeEntry', () => {
  test('id, name and nameBytes', () => {
    const { tree } = open();
    const e = tree.getName('a.txt');
    assert.strictEqual(e.id(), idOf('a.txt'));
    assert.strictEqual(e.name(), 'a.txt');
    assert.deepStrictEqual(e.nameBytes(), Buffer.from('a.txt'));
    assert.ok(e instanceof git.TreeEntry);
  });

  test('a name that is not UTF-8: name throws, nameBytes answers the bytes', () => {
    const raw = Buffer.from([0x66, 0xff, 0xfe, 0x2e, 0x74]);
    const blob = fx.gitWith({ input: 'x\n' }, 'hash-object', '-w', '--stdin');
    const line = Buffer.concat([Buffer.from(`100644 blob ${blob}\t`), raw, Buffer.from([0]), Buffer.from(`100644 blob ${blob}\tok\0`)]);
    const id = fx.gitWith({ input: line }, 'mktree', '-z');
    const tree = new git.Repository(fx.dir).findTree(id);
    for (const e of [tree.get(0), tree.getId(blob), [...tree.entries()][0]]) {
      assert.deepStrictEqual(errorOf(() => e.name()), { message: 'Invalid utf-8', code: 'GenericError' });
      assert.deepStrictEqual(e.nameBytes(), raw);
      assert.strictEqual(e.id(), blob);
    }
    assert.strictEqual(tree.get(1).name(), 'ok');
  });

  test('toObject reads the object from the repository given', () => {
    const { repo, tree } = open();
    const blob = tree.getName('a.txt').toObject(repo);
    assert.ok(blob instanceof git.GitObject);
    assert.deepStrictEqual([blob.id(), blob.kind()], [idOf('a.txt'), git.ObjectType.Blob]);
    const sub = tree.getPath('dir/sub').toObject(repo);
    assert.deepStrictEqual([sub.id(), sub.kind()], [idOf('dir/sub'), git.ObjectType.Tree]);
  });

  test('toObject with another repository: found there, or NotFound', () => {
    const { tree } = open();
    const entry = tree.getName('dir');
    // A copy holds the same objects; a fresh repository holds none.
    const copy = new Fixture();
    copy.git('fetch', '-q', fx.dir, 'main');
    assert.strictEqual(entry.toObject(new git.Repository(copy.dir)).id(), idOf('dir'));
    const e = thrown(() => entry.toObject(new git.Repository(new Fixture().dir)));
    assert.strictEqual(e.code, 'NotFound');
    assert.strictEqual(e.message, `libgit2 error: object not found - no match for id (${idOf('dir')}); class=Odb (9); code=NotFound (-3)`);
  });

  test('toObject refuses anything but a Repository', () => {
    const { repo, tree } = open();
    const entry = tree.get(0);
    for (const [value, code] of [
      [tree, 'InvalidArg'],
      [entry, 'InvalidArg'],
      [{}, 'InvalidArg'],
      [undefined, 'InvalidArg'],
      ['repo', 'InvalidArg'],
    ]) {
      assert.deepStrictEqual(errorOf(() => entry.toObject(value)), { message: 'Unwrap value [Repository] from class Reference failed', code });
    }
    const other = new git.Repository(fx.dir);
    other.dispose();
    assert.deepStrictEqual(errorOf(() => entry.toObject(other)), DISPOSED);
    assert.strictEqual(entry.toObject(repo).id(), entry.id());
  });
});

describe('TreeIter', () => {
  test('iterates the entries in tree order with spread and for-of', () => {
    const { tree } = open();
    const it = tree.entries();
    assert.ok(it instanceof git.TreeIter);
    assert.strictEqual(it[Symbol.iterator](), it);
    assert.deepStrictEqual(Object.keys(it), ['next', 'return', 'throw']);
    assert.deepStrictEqual(entryNames(it), names);
    const seen = [];
    for (const e of tree.entries()) seen.push([e.name(), e.id()]);
    assert.deepStrictEqual(seen, listing.map((e) => [e[3], e[2]]));
  });

  test('next answers value then done; an exhausted iterator stays done', () => {
    const { tree } = open();
    const it = tree.entries();
    for (const name of names) {
      const r = it.next();
      assert.deepStrictEqual(Object.keys(r), ['value', 'done']);
      assert.deepStrictEqual([r.value.name(), r.done], [name, false]);
    }
    for (let i = 0; i < 3; i++) {
      const r = it.next();
      assert.deepStrictEqual([Object.keys(r), r.done], [['done'], true]);
    }
    assert.deepStrictEqual([...it], []);
    assert.strictEqual(it['[[GeneratorState]]'], false);
  });

  test('each call of entries starts its own iterator', () => {
    const { tree } = open();
    const a = tree.entries();
    const b = tree.entries();
    assert.strictEqual(a.next().value.name(), names[0]);
    assert.strictEqual(a.next().value.name(), names[1]);
    assert.strictEqual(b.next().value.name(), names[0]);
    assert.deepStrictEqual(entryNames(a), names.slice(2));
    assert.deepStrictEqual(entryNames(b), names.slice(1));
  });

  test('return and throw finish it, and a break out of for-of calls return', () => {
    const { tree } = open();
    for (const finish of [(it) => it.return(), (it) => it.return(5), (it) => thrown(() => it.throw(new Error('x')))]) {
      const it = tree.entries();
      it.next();
      finish(it);
      assert.strictEqual(it['[[GeneratorState]]'], true);
      assert.deepStrictEqual(it.next(), { done: true });
    }
    assert.deepStrictEqual(tree.entries().return(5), { value: 5, done: true });
    const it = tree.entries();
    for (const e of it) {
      assert.strictEqual(e.name(), names[0]);
      break;
    }
    assert.deepStrictEqual(it.next(), { done: true });
  });
});

describe('after Repository.dispose', () => {
  test('every method throws, lookups included, while iterators end', () => {
    const { repo, tree } = open();
    const entry = tree.get(0);
    const path = tree.getPath('dir/c.txt');
    const it = tree.entries();
    const detached = it.next().value;
    repo.dispose();
    const calls = [
      () => tree.id(),
      () => tree.size(),
      () => tree.isEmpty(),
      () => tree.get(0),
      () => tree.getId(idOf('a.txt')),
      () => tree.getName('a.txt'),
      () => tree.getPath('a.txt'),
      () => tree.entries(),
      () => entry.id(),
      () => entry.name(),
      () => path.nameBytes(),
      () => detached.name(),
      () => detached.toObject(new git.Repository(fx.dir)),
    ];
    for (const call of calls) assert.deepStrictEqual(errorOf(call), DISPOSED, call.toString());
    assert.deepStrictEqual(it.next(), { done: true });
    assert.deepStrictEqual([...it], []);
  });
});

describe('classes', () => {
  test('members as registered, and no constructor', () => {
    const members = {
      Tree: ['entries', 'get', 'getId', 'getName', 'getPath', 'id', 'isEmpty', 'size'],
      TreeEntry: ['id', 'name', 'nameBytes', 'toObject'],
      TreeIter: [],
      TreeBuilder: ['clear', 'get', 'insert', 'isEmpty', 'len', 'remove', 'write'],
    };
    for (const [name, list] of Object.entries(members)) {
      const proto = git[name].prototype;
      assert.deepStrictEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), list, name);
      for (const m of list) {
        const d = Object.getOwnPropertyDescriptor(proto, m);
        assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], `${name}.${m}`);
      }
      const e = thrown(() => new git[name]());
      assert.deepStrictEqual([e.message, e.code], [NO_CONSTRUCTOR, undefined], name);
    }
  });

  test('a method called on an object of another class is refused', () => {
    const { repo, tree } = open();
    for (const [cls, call] of [
      ['Tree', () => git.Tree.prototype.id.call(tree.get(0))],
      ['TreeEntry', () => git.TreeEntry.prototype.name.call(tree)],
      ['TreeBuilder', () => git.TreeBuilder.prototype.len.call(repo)],
    ]) {
      const e = thrown(call);
      assert.strictEqual(e.message, `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`);
      assert.strictEqual(e.code, 'InvalidArg');
    }
  });
});

// Lifetimes with the collector: each case in its own process.
const vars = { dir: fx.dir, rootId };

describe('lifetimes', () => {
  test('entries stay usable after their iterator, tree and repository variables are gone', () => {
    const result = inChild(`
      let repo = new addon.Repository(dir);
      let tree = repo.findTree(rootId);
      let it = tree.entries();
      const first = it.next().value;
      const byPath = tree.getPath('dir/sub/d.txt');
      const byIndex = tree.get(1);
      const weakIt = new WeakRef(it), weakRepo = new WeakRef(repo);
      it = null; tree = null; repo = null;
      const itGone = await fixture.collectUntil(() => weakIt.deref() === undefined);
      const repoKept = !(await fixture.collectUntil(() => weakRepo.deref() === undefined, 10));
      return { itGone, repoKept, names: [first.name(), byPath.name(), byIndex.name()], ids: [first.id(), byPath.id()] };
    `, vars);
    assert.deepStrictEqual(result, {
      itGone: true,
      repoKept: true,
      names: [names[0], 'd.txt', names[1]],
      ids: [listing[0][2], idOf('dir/sub/d.txt')],
    });
  });

  test('next, return and throw kept after the iterator was collected answer as a finished iterator', () => {
    const result = inChild(`
      const repo = new addon.Repository(dir);
      const tree = repo.findTree(rootId);
      let it = tree.entries();
      const { next, return: ret, throw: thr } = it;
      const first = next().value.name();
      const weak = new WeakRef(it);
      it = null;
      const collected = await fixture.collectUntil(() => weak.deref() === undefined);
      // A new iterator may now sit where the old state was.
      const fresh = [...tree.entries()].length;
      let thrownValue;
      try { thr('boom'); } catch (e) { thrownValue = e; }
      return { collected, first, fresh, results: [next(), ret(7), ret(), thrownValue, next()] };
    `, vars);
    assert.deepStrictEqual(result, {
      collected: true,
      first: names[0],
      fresh: names.length,
      results: [{ done: true }, { value: 7, done: true }, { done: true }, 'boom', { done: true }],
    });
  });

  test('collecting everything, in any order, releases cleanly', () => {
    const result = inChild(`
      let objs = [];
      for (let i = 0; i < 20; i++) {
        const repo = new addon.Repository(dir);
        const tree = repo.findTree(rootId);
        const it = tree.entries();
        objs.push(it.next().value, tree.getPath('dir/c.txt'), tree.getName('a.txt'), it, tree.get(0).toObject(repo));
        if (i % 2) repo.dispose();
      }
      const weak = new WeakRef(objs[0]);
      objs = null;
      return await fixture.collectUntil(() => weak.deref() === undefined);
    `, vars);
    assert.strictEqual(result, true);
  });
});
