'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { git: cli, historyRepo, emptyRepo, tempDir, EMPTY_TREE } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT, echoed } = require('./helpers/messages');
const { errorOf } = require('./helpers/assert-helpers');

describe('blob and blobPath', () => {
  test('blob writes exactly the bytes of the view', () => {
    const { repo, dir } = historyRepo();
    assert.strictEqual(repo.blob(new Uint8Array(0)), 'e69de29bb2d1d6434b8b29ae775ad8c2e48c5391');
    const data = Buffer.from('hello\n');
    const id = repo.blob(data);
    assert.strictEqual(repo.blob(Buffer.from('hello\n')), id);
    assert.strictEqual(cli(dir, ['cat-file', 'blob', id]), 'hello');
    const big = Buffer.from('xxhello\nyy');
    assert.strictEqual(repo.blob(big.subarray(2, 8)), id);
    assert.strictEqual(repo.findBlob(id).content().toString(), 'hello\n');
    assert.strictEqual(errorOf(() => repo.blob('hello')).code, 'InvalidArg');
  });

  test('blobPath reads a file as it is', () => {
    const { repo, dir } = historyRepo();
    const file = path.join(tempDir('gn-object-file-'), 'f.bin');
    fs.writeFileSync(file, Buffer.from([0, 1, 2, 255]));
    const id = repo.blobPath(file);
    assert.strictEqual(id, cli(dir, ['hash-object', file]));
    assert.deepStrictEqual([...repo.findBlob(id).content()], [0, 1, 2, 255]);
  });

  test('blobPath failures', () => {
    const { repo, dir } = historyRepo();
    const missing = path.join(dir, 'no-such-file');
    const before = cli(dir, ['count-objects']);
    const e = errorOf(() => repo.blobPath(missing));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith(`libgit2 error: failed to resolve path '${missing}'`), e.message);
    assert.strictEqual(cli(dir, ['count-objects']), before);
    assert.deepStrictEqual(errorOf(() => repo.blobPath('a\0b')), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
  });

  test('on a disposed repository', () => {
    const { repo, dir } = historyRepo();
    repo.dispose();
    assert.deepStrictEqual(errorOf(() => repo.blob(Buffer.from('x'))), DISPOSED);
    assert.deepStrictEqual(errorOf(() => repo.blobPath(path.join(dir, 'a.txt'))), DISPOSED);
  });
});

describe('branch', () => {
  test('creates a local branch at the commit and leaves HEAD alone', () => {
    const { repo, dir, ids } = historyRepo();
    const b = repo.branch('topic', repo.findCommit(ids.c1), false);
    assert.deepStrictEqual([b.name(), b.referenceName()], ['topic', 'refs/heads/topic']);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/topic']), ids.c1);
    assert.strictEqual(cli(dir, ['symbolic-ref', 'HEAD']), 'refs/heads/main');
  });

  test('an existing name needs force; the HEAD branch cannot be forced', () => {
    const { repo, dir, ids } = historyRepo();
    const c2 = repo.findCommit(ids.c2);
    assert.deepStrictEqual(errorOf(() => repo.branch('side', c2, false)), {
      message: "Failed to create branch [side]: failed to write reference 'refs/heads/side': a reference with that name already exists.; class=Reference (4); code=Exists (-4)",
      code: 'Exists',
    });
    assert.strictEqual(repo.branch('side', c2, true).name(), 'side');
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/side']), ids.c2);
    assert.deepStrictEqual(errorOf(() => repo.branch('main', repo.findCommit(ids.c1), true)), {
      message: "Failed to create branch [main]: cannot force update branch 'main' as it is the current HEAD of the repository.; class=Reference (4)",
      code: 'GenericError',
    });
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/main']), ids.c2);
  });

  test('bad names', () => {
    const { repo, ids } = historyRepo();
    const c1 = repo.findCommit(ids.c1);
    assert.deepStrictEqual(errorOf(() => repo.branch('a\0b', c1, false)),
      { message: `Failed to create branch [a\0b]: ${NUL_TEXT}`, code: 'GenericError' });
    assert.strictEqual(errorOf(() => repo.branch('bad..name', c1, false)).code, 'InvalidSpec');
    assert.strictEqual(errorOf(() => repo.branch('x', repo.findTree(ids.tree1), false)).message,
      'Failed to recover `Commit` type from napi value');
    assert.strictEqual(errorOf(() => repo.branch('x', c1, 1)).message,
      'Failed to convert JavaScript value of type `number` into boolean');
  });

  test('disposed commit or repository; a commit of another repository', () => {
    const live = historyRepo();
    const gone = historyRepo();
    const goneCommit = gone.repo.findCommit(gone.ids.c1);
    const made = gone.repo.branch('made', goneCommit, false);
    gone.repo.dispose();
    const c1 = live.repo.findCommit(live.ids.c1);
    assert.deepStrictEqual(errorOf(() => live.repo.branch('x', goneCommit, false)), DISPOSED);
    assert.deepStrictEqual(errorOf(() => gone.repo.branch('x', c1, false)), DISPOSED);
    assert.deepStrictEqual(errorOf(() => made.name()), DISPOSED);
    const other = historyRepo();
    assert.deepStrictEqual(errorOf(() => live.repo.branch('x', other.repo.findCommit(other.ids.c1), false)),
      { message: 'Commit belongs to another repository', code: 'InvalidArg' });
    assert.strictEqual(live.repo.findBranch('x', git.BranchType.Local), null);
  });
});

describe('reference and referenceSymbolic', () => {
  test('a direct reference, a short id padded with zeros', () => {
    const { repo, dir, ids } = historyRepo();
    const ref = repo.reference('refs/custom/one', ids.c1, false, 'made here');
    assert.strictEqual(ref.name(), 'refs/custom/one');
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/custom/one']), ids.c1);
    assert.strictEqual(repo.reference('refs/custom/upper', ids.c2.toUpperCase(), false, '').name(), 'refs/custom/upper');
    assert.deepStrictEqual(errorOf(() => repo.reference('refs/custom/short', ids.c1.slice(0, 7), false, '')), {
      message: "Failed to create reference [refs/custom/short]: target OID for the reference doesn't exist on the repository; class=Reference (4)",
      code: 'GenericError',
    });
  });

  test('existing names need force; bad names and ids', () => {
    const { repo, dir, ids } = historyRepo();
    const e = errorOf(() => repo.reference('refs/heads/side', ids.c2, false, ''));
    assert.strictEqual(e.code, 'Exists');
    assert.ok(e.message.startsWith('Failed to create reference [refs/heads/side]: '), e.message);
    repo.reference('refs/heads/side', ids.c2, true, 'moved');
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/side']), ids.c2);
    const cases = [
      [() => repo.reference('bad name', ids.c1, false, ''), 'Failed to create reference [bad name]', 'InvalidSpec'],
      [() => repo.reference('refs/a\0b', ids.c1, false, ''), 'Failed to create reference [refs/a\0b]', 'GenericError'],
      [() => repo.reference('refs/ok', ids.c1, false, 'a\0b'), 'Failed to create reference [refs/ok]', 'GenericError'],
      [() => repo.reference('refs/ok', 'xyz', false, ''), 'Invalid OID [xyz]', 'GenericError'],
      [() => repo.referenceSymbolic('refs/a\0b', 'refs/heads/main', false, ''), 'Failed to create symbolic reference [refs/a\0b]', 'GenericError'],
      [() => repo.referenceSymbolic('refs/ok', 'refs/a\0b', false, ''), 'Failed to create symbolic reference [refs/ok]', 'GenericError'],
      [() => repo.referenceSymbolic('refs/ok', 'refs/heads/main', false, 'a\0b'), 'Failed to create symbolic reference [refs/ok]', 'GenericError'],
      [() => repo.referenceSymbolic('HEAD', 'refs/heads/side', false, ''), 'Failed to create symbolic reference [HEAD]', 'Exists'],
    ];
    for (const [fn, context, code] of cases) {
      const got = errorOf(fn);
      assert.strictEqual(got.code, code, context);
      assert.ok(got.message.startsWith(context + ': '), got.message);
    }
    assert.strictEqual(cli(dir, ['for-each-ref', '--format=%(refname)', 'refs/ok']), '');
  });

  test('a symbolic reference may point at a reference that does not exist yet', () => {
    const { repo, dir } = historyRepo();
    const ref = repo.referenceSymbolic('refs/custom/sym', 'refs/heads/later', false, 'log');
    assert.strictEqual(ref.name(), 'refs/custom/sym');
    assert.strictEqual(cli(dir, ['symbolic-ref', 'refs/custom/sym']), 'refs/heads/later');
    repo.referenceSymbolic('HEAD', 'refs/heads/side', true, '');
    assert.strictEqual(cli(dir, ['symbolic-ref', 'HEAD']), 'refs/heads/side');
  });

  test('disposed: the id is parsed first', () => {
    const { repo, ids } = historyRepo();
    const ref = repo.reference('refs/custom/one', ids.c1, false, '');
    repo.dispose();
    assert.ok(errorOf(() => repo.reference('refs/x', 'xyz', false, '')).message.startsWith('Invalid OID [xyz]: '));
    assert.deepStrictEqual(errorOf(() => repo.reference('refs/x', ids.c1, false, '')), DISPOSED);
    assert.deepStrictEqual(errorOf(() => repo.referenceSymbolic('refs/x', 'refs/heads/main', false, '')), DISPOSED);
    assert.deepStrictEqual(errorOf(() => ref.name()), DISPOSED);
  });
});

describe('treebuilder', () => {
  test('empty without a tree, seeded with one', () => {
    const { repo, dir, ids } = historyRepo();
    for (const args of [[], [undefined], [null]]) {
      const b = repo.treebuilder(...args);
      assert.strictEqual(b.len(), 0);
      assert.strictEqual(b.write(), EMPTY_TREE);
    }
    assert.strictEqual(cli(dir, ['cat-file', '-t', EMPTY_TREE]), 'tree');
    const seeded = repo.treebuilder(repo.findTree(ids.tree1));
    assert.strictEqual(seeded.len(), 2);
    assert.strictEqual(seeded.write(), ids.tree1);
    assert.strictEqual(errorOf(() => repo.treebuilder(repo.findCommit(ids.c1))).message, 'Failed to recover `Tree` type from napi value');
  });

  test('disposed tree or repository; a tree of another repository', () => {
    const live = historyRepo();
    const gone = historyRepo();
    const goneTree = gone.repo.findTree(gone.ids.tree1);
    const builder = gone.repo.treebuilder();
    gone.repo.dispose();
    assert.deepStrictEqual(errorOf(() => live.repo.treebuilder(goneTree)), DISPOSED);
    assert.deepStrictEqual(errorOf(() => gone.repo.treebuilder()), DISPOSED);
    assert.deepStrictEqual(errorOf(() => builder.len()), DISPOSED);
    const other = historyRepo();
    assert.deepStrictEqual(errorOf(() => live.repo.treebuilder(other.repo.findTree(other.ids.tree1))),
      { message: 'Tree belongs to another repository', code: 'InvalidArg' });
  });
});

test('creation works in a repository without commits', () => {
  const repo = new git.Repository(emptyRepo('gn-object-repo-', { signed: true }));
  const blob = repo.blob(Buffer.from('x'));
  assert.strictEqual(repo.findBlob(blob).content().toString(), 'x');
  assert.strictEqual(repo.referenceSymbolic('refs/custom/head', 'refs/heads/main', false, '').name(), 'refs/custom/head');
  assert.strictEqual(repo.treebuilder().write(), EMPTY_TREE);
});

test('a reference name too long to be stored fails at once, in libgit2\'s words for a name it refuses', async () => {
  const { repo, dir, ids } = historyRepo();
  const before = cli(dir, ['show-ref', '--head']);
  const long = `${'a/'.repeat(100000)}a`;
  const full = `refs/heads/${long}`;
  const c1 = repo.findCommit(ids.c1);
  const target = c1.asObject();
  const sig = repo.signature();
  const tree = repo.findTree(ids.tree2);
  const refused = (name) => `the given reference name '${echoed(name)}' is not valid; class=Reference (4); code=InvalidSpec (-12)`;
  const cases = [
    ['branch', () => repo.branch(long, c1, false), `Failed to create branch [${echoed(long)}]: ${refused(full)}`],
    ['reference', () => repo.reference(full, ids.c1, false, 'm'), `Failed to create reference [${echoed(full)}]: ${refused(full)}`],
    ['referenceSymbolic name', () => repo.referenceSymbolic(full, 'refs/heads/main', false, 'm'),
      `Failed to create symbolic reference [${echoed(full)}]: ${refused(full)}`],
    ['referenceSymbolic target', () => repo.referenceSymbolic('refs/heads/s', full, false, 'm'),
      `Failed to create symbolic reference [refs/heads/s]: ${refused(full)}`],
    ['setHead', () => repo.setHead(full), `libgit2 error: ${refused(full)}`],
    ['tag', () => repo.tag(long, target, sig, 'm', false), `Failed to create tag: ${refused(`refs/tags/${long}`)}`],
    ['tagLightweight', () => repo.tagLightweight(long, target, false),
      `Failed to create lightweight tag: ${refused(`refs/tags/${long}`)}`],
    ['tagDelete', () => repo.tagDelete(long), `libgit2 error: ${refused(`refs/tags/${long}`)}`],
    ['commit', () => repo.commit(full, sig, sig, 'm', tree, [ids.c2]), `libgit2 error: ${refused(full)}`],
    ['amend', () => c1.amend(full), `Amend commit failed: ${refused(full)}`],
  ];
  for (const [name, fn, message] of cases) assert.deepStrictEqual(errorOf(fn), { message, code: 'InvalidSpec' }, name);
  const e = await repo.commitAsync(full, sig, sig, 'm', tree, [ids.c2]).then(() => assert.fail('resolved'), (x) => x);
  assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `libgit2 error: ${refused(full)}`, code: 'InvalidSpec' });
  assert.strictEqual(cli(dir, ['show-ref', '--head']), before);
});
