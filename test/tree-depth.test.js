'use strict';
// Trees nested deeper than git walks (core.maxTreeDepth, 2048) are refused
// with one clear error before anything descends into them, so that a hostile
// tree cannot cost unbounded memory, stack or time; work-tree directories are
// walked as deep as such trees reach (more than libgit2's former 100 levels).
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository } = require('..');
const { Fixture, tempDir } = require('./helpers/git-fixture');
const { errorOf, rejectionOf } = require('./helpers/assert-helpers');

const MAX_DEPTH = 2048;
const TOO_DEEP = {
  message: `libgit2 error: exceeded maximum allowed tree depth (${MAX_DEPTH}); class=Tree (14)`,
  code: 'GenericError',
};

// A commit on main whose root tree holds a.txt and a chain of directories
// `d` down to a tree at `depth` (the root tree is at 0) holding the file f;
// written straight into the object database, with an empty index and work tree.
function deepRepo(depth) {
  const fx = new Fixture();
  let id = fx.writeTree([['100644', 'f', fx.writeObject('blob', 'deep\n')]]);
  for (let level = depth - 1; level > 0; level--) id = fx.writeTree([['40000', 'd', id]]);
  const root = fx.writeTree([
    ['40000', 'd', id],
    ['100644', 'a.txt', fx.writeObject('blob', 'a\n')],
  ]);
  const commit = fx.git('commit-tree', root, '-m', 'deep');
  fx.git('update-ref', 'refs/heads/main', commit);
  return { fx, root, commit, file: `${'d/'.repeat(depth)}f` };
}

describe('trees deeper than git walks', () => {
  test('every walk of a tree one level too deep fails at once, and writes nothing', async () => {
    const { fx, root, commit, file } = deepRepo(MAX_DEPTH + 1);
    const repo = new Repository(fx.dir);
    const tree = repo.findTree(root);
    const sync = [
      ['diffTreeToTree', () => repo.diffTreeToTree(null, tree)],
      ['diffTreeToTree reversed', () => repo.diffTreeToTree(tree, null)],
      ['diffTreeToWorkdir', () => repo.diffTreeToWorkdir(tree)],
      ['diffTreeToWorkdirWithIndex', () => repo.diffTreeToWorkdirWithIndex(tree)],
      ['statuses', () => repo.statuses({ includeUntracked: true })],
      ['checkoutHead', () => repo.checkoutHead({ force: true })],
      ['checkoutTree', () => repo.checkoutTree(repo.findCommit(commit).asObject(), { force: true })],
      ['blameFile', () => repo.blameFile(file)],
    ];
    for (const [label, call] of sync) assert.deepStrictEqual(errorOf(call), TOO_DEEP, label);
    assert.deepStrictEqual(await rejectionOf(repo.statusesAsync({})), TOO_DEEP);
    assert.deepStrictEqual(await rejectionOf(repo.blameFileAsync(file)), TOO_DEEP);
    // A lookup by path answers as for any path it cannot follow.
    assert.strictEqual(tree.getPath(file), null);
    assert.deepStrictEqual(fs.readdirSync(fx.dir), ['.git']);
    repo.dispose();
  });

  test('a clone of such a history fails cleanly and leaves no directory', () => {
    const { fx } = deepRepo(MAX_DEPTH + 1);
    const dest = path.join(tempDir('gn-deep-clone-'), 'c');
    assert.deepStrictEqual(errorOf(() => Repository.clone(fx.dir, dest)), {
      message: `Failed to clone repo: exceeded maximum allowed tree depth (${MAX_DEPTH}); class=Tree (14)`,
      code: 'GenericError',
    });
    assert.strictEqual(fs.existsSync(dest), false);
  });

  test('a tree at the deepest level git walks still reads', () => {
    const { fx, root, file } = deepRepo(MAX_DEPTH);
    const repo = new Repository(fx.dir);
    const tree = repo.findTree(root);
    const added = repo.diffTreeToTree(null, tree);
    assert.deepStrictEqual([...added.deltas()].map((d) => d.newFile().path()), ['a.txt', file]);
    // The index is empty: both files are staged deletions.
    assert.deepStrictEqual(repo.statuses({}).map((e) => e.path), ['a.txt', file]);
    assert.strictEqual(tree.getPath(file).name(), 'f');
    assert.strictEqual(repo.blameFile(file).length, 1);
    repo.dispose();
  });
});

describe('work-tree directories more than 100 levels deep', () => {
  const DEPTH = 101;
  const dirPath = Array(DEPTH).fill('d').join('/');

  test('status, diffs, index updates and checkout work as git does', () => {
    const fx = new Fixture();
    fx.commit({ files: { [`${dirPath}/f`]: 'one\n', 'a.txt': 'a\n' } });
    fx.write(`${dirPath}/f`, 'two\n');
    fx.write(`${dirPath}/n/new`, 'new\n');
    const repo = new Repository(fx.dir);
    const head = repo.findTree(repo.findCommit(repo.head().target()).treeId());
    const entries = (list) => list.map((e) => [e.path, e.isWtModified ? 'modified' : e.isWtNew ? 'new' : e.bits]);
    assert.deepStrictEqual(entries(repo.statuses({ includeUntracked: true, recurseUntrackedDirs: true })), [
      [`${dirPath}/f`, 'modified'],
      [`${dirPath}/n/new`, 'new'],
    ]);
    const changed = (d) => [...d.deltas()].map((x) => x.newFile().path());
    assert.deepStrictEqual(changed(repo.diffTreeToWorkdir(head)), [`${dirPath}/f`]);
    assert.deepStrictEqual(changed(repo.diffTreeToWorkdirWithIndex(head)), [`${dirPath}/f`]);

    const index = repo.index();
    index.updateAll();
    index.addPath(`${dirPath}/n/new`);
    index.write();
    assert.strictEqual(fx.git('status', '--porcelain'), `M  ${dirPath}/f\nA  ${dirPath}/n/new`);
    index.addAll();
    index.write();
    assert.strictEqual(index.size(), 3);

    // Checkout rewrites the deep file, and makes the deep directories again.
    repo.checkoutHead({ force: true });
    assert.strictEqual(fs.readFileSync(path.join(fx.dir, dirPath, 'f'), 'utf8'), 'one\n');
    assert.strictEqual(fx.git('status', '--porcelain', '--untracked-files=no'), '');
    fs.rmSync(path.join(fx.dir, 'd'), { recursive: true });
    repo.checkoutIndex({ force: true });
    assert.strictEqual(fs.readFileSync(path.join(fx.dir, dirPath, 'f'), 'utf8'), 'one\n');
    repo.dispose();
  });
});
