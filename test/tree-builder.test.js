'use strict';
// TreeBuilder: editing a list of entries and writing it as a tree, checked
// against what git itself reads back.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { makeRepo } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');
const { EMPTY_TREE } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT } = require('./helpers/messages');

const fx = makeRepo({ files: { 'a.txt': 'a\n', 'dir/b.txt': 'b\n' } });
fx.config('user.name', 'Ada');
fx.config('user.email', 'ada@example.com');
const blobA = fx.git('rev-parse', 'HEAD:a.txt');
const blobB = fx.git('rev-parse', 'HEAD:dir/b.txt');
const treeDir = fx.git('rev-parse', 'HEAD:dir');
const rootId = fx.git('rev-parse', 'HEAD^{tree}');
const MODE = { tree: 16384, blob: 33188, exec: 33261, link: 40960, commit: 57344 };

function builder(tree) {
  const repo = new git.Repository(fx.dir);
  return { repo, b: repo.treebuilder(tree === undefined ? undefined : repo.findTree(tree)) };
}

const state = (b) => [b.len(), b.isEmpty()];

describe('TreeBuilder', () => {
  test('an empty builder writes and stores the empty tree', () => {
    const { b } = builder();
    assert.deepStrictEqual(state(b), [0, true]);
    assert.strictEqual(b.get('a.txt'), null);
    assert.strictEqual(b.write(), EMPTY_TREE);
    assert.strictEqual(fx.git('cat-file', '-t', EMPTY_TREE), 'tree');
  });

  test('a builder from a tree starts with its entries', () => {
    const { b } = builder(rootId);
    assert.deepStrictEqual(state(b), [2, false]);
    const e = b.get('dir');
    assert.deepStrictEqual(Object.keys(e), ['oid', 'filemode']);
    assert.deepStrictEqual(e, { oid: treeDir, filemode: MODE.tree });
    for (const p of ['oid', 'filemode']) {
      const d = Object.getOwnPropertyDescriptor(e, p);
      assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
    }
    assert.strictEqual(b.write(), rootId);
  });

  test('insert adds or replaces, remove and clear take away', () => {
    const { b } = builder(rootId);
    b.insert('run.sh', blobB.toUpperCase(), MODE.exec);
    assert.deepStrictEqual(b.get('run.sh'), { oid: blobB, filemode: MODE.exec });
    assert.strictEqual(b.len(), 3);
    b.insert('a.txt', blobB, MODE.blob);
    assert.deepStrictEqual([b.len(), b.get('a.txt')], [3, { oid: blobB, filemode: MODE.blob }]);
    b.remove('run.sh');
    assert.deepStrictEqual([b.len(), b.get('run.sh')], [2, null]);
    const first = b.write();
    assert.strictEqual(b.write(), first);
    b.clear();
    assert.deepStrictEqual(state(b), [0, true]);
    assert.strictEqual(b.write(), EMPTY_TREE);
  });

  test('failures, with their texts and in their order', () => {
    const short = blobA.slice(0, 39);
    const padded = `${short}0`;
    const cases = [
      // The id is checked first, then the name, then libgit2 decides.
      [(b) => b.insert('x\0y', 'zz', MODE.blob), 'Invalid OID [zz]: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      [(b) => b.insert('x', '', MODE.blob), 'Invalid OID []: unable to parse OID - too short; class=Invalid (3)', 'GenericError'],
      [(b) => b.insert('x', `${blobA}0`, MODE.blob), `Invalid OID [${blobA}0]: unable to parse OID - too long; class=Invalid (3)`, 'GenericError'],
      [(b) => b.insert('x\0y', blobA, MODE.blob), `libgit2 error: ${NUL_TEXT}`, 'GenericError'],
      // A FileMode ordinal is not a Git mode.
      [(b) => b.insert('x', blobA, git.FileMode.Blob), 'libgit2 error: failed to insert entry: invalid filemode for file - x; class=Tree (14)', 'GenericError'],
      [(b) => b.insert('', blobA, MODE.blob), "libgit2 error: failed to insert entry: invalid name for a tree entry - ; class=Tree (14)", 'GenericError'],
      [(b) => b.insert('a/b', blobA, MODE.blob), "libgit2 error: failed to insert entry: invalid name for a tree entry - a/b; class=Tree (14)", 'GenericError'],
      // A short id is zero-filled; no such object exists.
      [(b) => b.insert('x', short, MODE.blob), `libgit2 error: failed to insert entry: invalid object specified - x; class=Tree (14)`, 'GenericError'],
      [(b) => b.insert('x', blobA, MODE.tree), `libgit2 error: failed to insert entry: invalid object specified - x; class=Tree (14)`, 'GenericError'],
      [(b) => b.get('a\0'), `libgit2 error: ${NUL_TEXT}`, 'GenericError'],
      [(b) => b.remove('a\0'), `libgit2 error: ${NUL_TEXT}`, 'GenericError'],
      [(b) => b.remove('nope'), "libgit2 error: failed to remove entry: file isn't in the tree - nope; class=Tree (14)", 'GenericError'],
      [(b) => b.insert('x', blobA), undefined, 'NumberExpected'],
      [(b) => b.insert('x', 1, MODE.blob), undefined, 'StringExpected'],
      [(b) => b.get(), undefined, 'StringExpected'],
    ];
    for (const [call, message, code] of cases) {
      const { b } = builder(rootId);
      const e = errorOf(() => call(b));
      assert.strictEqual(e.code, code, call.toString());
      if (message !== undefined) assert.strictEqual(e.message, message, call.toString());
      // A failed call leaves the entries as they were.
      assert.strictEqual(b.write(), rootId, call.toString());
    }
    // Mode 57344 names a commit of another repository: any id will do.
    const { b } = builder();
    b.insert('mod', short, MODE.commit);
    assert.deepStrictEqual(b.get('mod'), { oid: padded, filemode: MODE.commit });
  });

  test('after Repository.dispose every method throws', () => {
    const { repo, b } = builder(rootId);
    repo.dispose();
    for (const call of [
      () => b.clear(),
      () => b.get('a.txt'),
      () => b.insert('x', blobA, MODE.blob),
      () => b.isEmpty(),
      () => b.len(),
      () => b.remove('a.txt'),
      () => b.write(),
    ]) {
      assert.deepStrictEqual(errorOf(call), DISPOSED, call.toString());
    }
  });
});

describe('round trip', () => {
  test('a built tree, committed and read back, is what git prints', () => {
    const repo = new git.Repository(fx.dir);
    const sub = repo.treebuilder();
    sub.insert('inner.txt', blobB, MODE.blob);
    const subId = sub.write();
    const b = repo.treebuilder();
    const commitId = fx.ids[0];
    const inserted = [
      ['z.sh', blobA, MODE.exec],
      ['a.txt', blobA, MODE.blob],
      ['sub', subId, MODE.tree],
      ['link', blobB, MODE.link],
      ['module', commitId, MODE.commit],
    ];
    for (const [name, id, mode] of inserted) b.insert(name, id, mode);
    const treeId = b.write();
    const sig = repo.signature();
    const commit = repo.commit(null, sig, sig, 'built', repo.findTree(treeId));
    assert.strictEqual(fx.git('rev-parse', `${commit}^{tree}`), treeId);

    // Found again through the commit, read entry by entry.
    const found = repo.findTree(fx.git('rev-parse', `${commit}^{tree}`));
    const seeded = repo.treebuilder(found);
    const typeOf = { [MODE.tree]: 'tree', [MODE.commit]: 'commit' };
    const lines = [...found.entries()].map((e) => {
      const mode = seeded.get(e.name()).filemode;
      return `${mode.toString(8).padStart(6, '0')} ${typeOf[mode] || 'blob'} ${e.id()}\t${e.name()}`;
    });
    const listed = fx.git('ls-tree', treeId);
    assert.strictEqual(lines.join('\n'), listed);
    assert.strictEqual(fx.git('cat-file', '-p', treeId), listed);
    assert.strictEqual(found.size(), inserted.length);

    // Every inserted entry, by name, path and id, names the object git names.
    for (const [name, id] of inserted) {
      assert.strictEqual(found.getName(name).id(), id);
      assert.strictEqual(found.getPath(name).id(), fx.git('rev-parse', `${commit}:${name}`));
    }
    assert.strictEqual(found.getPath('sub/inner.txt').id(), blobB);
    assert.strictEqual(found.getId(subId).name(), 'sub');
    const inner = found.getName('sub').toObject(repo);
    assert.deepStrictEqual([inner.id(), inner.kind()], [subId, git.ObjectType.Tree]);
    assert.strictEqual(fx.git('cat-file', '-p', subId), `100644 blob ${blobB}\tinner.txt`);
  });
});
