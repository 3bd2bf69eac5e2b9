'use strict';
// Index: adding, updating and removing entries by path and pathspec,
// writing the index file and a tree from it, compared with git's own view.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository, Index } = require('..');
const { Fixture } = require('./helpers/git-fixture');
const { errorOf, thrown } = require('./helpers/assert-helpers');
const { DISPOSED } = require('./helpers/messages');

const NUL_ERROR = {
  message: 'libgit2 error: data contained a nul byte that could not be represented as a string',
  code: 'GenericError',
};
const pathError = (text) => ({ message: `libgit2 error: ${text}`, code: 'GenericError' });

// A repository with one commit of a.txt and dir/b.txt, and an ignore rule.
function indexRepo() {
  const fx = new Fixture();
  fx.commit({ files: { 'a.txt': 'a\n', 'dir/b.txt': 'b\n', '.gitignore': '*.log\n' } });
  return fx;
}
const lsFiles = (fx) => fx.git('ls-files', '-s');
const paths = (fx) => fx.git('ls-files').split('\n').filter(Boolean);

describe('Index adding and removing by path', () => {
  test('addPath and removePath change the index as git add and git rm --cached do', () => {
    const fx = indexRepo();
    const twin = indexRepo();
    for (const f of [fx, twin]) {
      f.write('new.txt', 'new\n');
      f.write('.hidden', 'h\n');
      f.write('a.txt', 'changed\n');
    }
    const index = new Repository(fx.dir).index();
    assert.ok(index instanceof Index);
    assert.strictEqual(index.size(), 3);
    for (const p of ['new.txt', '.hidden', 'a.txt']) assert.strictEqual(index.addPath(p), undefined);
    assert.strictEqual(index.removePath('dir/b.txt'), undefined);
    assert.strictEqual(index.size(), 4);
    assert.strictEqual(index.write(), undefined);
    twin.git('add', '--', 'new.txt', '.hidden', 'a.txt');
    twin.git('rm', '-q', '--cached', '--', 'dir/b.txt');
    assert.strictEqual(lsFiles(fx), lsFiles(twin));
  });

  test('paths that are empty, absolute or start with . or .. are refused before libgit2', () => {
    const fx = indexRepo();
    const index = new Repository(fx.dir).index();
    const cases = [
      ['', pathError('repo path should not be empty')],
      ['/etc/passwd', pathError('repo path `/etc/passwd` should be relative')],
      ['/', pathError('repo path `/` should be relative')],
      ['.', pathError('repo path `.` should not start with `.`')],
      ['./a.txt', pathError('repo path `./a.txt` should not start with `.`')],
      ['..', pathError('repo path `..` should not start with `..`')],
      ['../outside', pathError('repo path `../outside` should not start with `..`')],
      ['a\0b', NUL_ERROR],
    ];
    for (const method of ['addPath', 'removePath']) {
      for (const [p, expected] of cases) {
        assert.deepStrictEqual(errorOf(() => index[method](p)), expected, `${method}(${JSON.stringify(p)})`);
      }
      assert.strictEqual(thrown(() => index[method](1)).code, 'StringExpected');
    }
    // An inner ./ passes the check and reaches libgit2 unchanged.
    assert.deepStrictEqual(errorOf(() => index.addPath('dir/./b.txt')), {
      message: "libgit2 error: invalid path: 'dir/./b.txt'; class=Index (10)",
      code: 'GenericError',
    });
    assert.deepStrictEqual(errorOf(() => index.addPath('missing.txt')).code, 'NotFound');
    assert.strictEqual(index.size(), 3);
  });
});

describe('Index pathspecs', () => {
  // Each case runs on a fresh repository with an untracked file, an ignored
  // file and a change to a tracked one.
  function prepared() {
    const fx = indexRepo();
    fx.write('new.txt', 'new\n');
    fx.write('dir/new.txt', 'new too\n');
    fx.write('debug.log', 'ignored\n');
    fx.write('a.txt', 'changed\n');
    return fx;
  }

  test('addAll matches git add with the same pathspecs and force', () => {
    const cases = [
      ['no arguments', [], ['add', '-A', '--', '*']],
      ['undefined and force', [undefined, true], ['add', '-A', '-f', '--', '*']],
      ['null and no force', [null, false], ['add', '-A', '--', '*']],
      ['a pathspec', [['dir']], ['add', '-A', '--', 'dir']],
      ['a glob', [['*.txt']], ['add', '-A', '--', '*.txt']],
      ['an ignored file by force', [['debug.log'], true], ['add', '-f', '--', 'debug.log']],
    ];
    for (const [what, args, gitArgs] of cases) {
      const fx = prepared();
      const twin = prepared();
      const index = new Repository(fx.dir).index();
      assert.strictEqual(index.addAll(...args), undefined, what);
      index.write();
      twin.git(...gitArgs);
      assert.strictEqual(lsFiles(fx), lsFiles(twin), what);
      assert.strictEqual(index.size(), paths(fx).length, what);
    }
  });

  test('an empty list reaches libgit2 as no pathspec; a NUL byte leaves the index as it was', () => {
    const fx = prepared();
    const twin = prepared();
    const index = new Repository(fx.dir).index();
    index.addAll([]);
    index.write();
    twin.git('add', '-A');
    assert.strictEqual(lsFiles(fx), lsFiles(twin));
    fx.write('later.txt', 'later\n');
    const before = lsFiles(fx);
    assert.deepStrictEqual(errorOf(() => index.addAll(['*.txt', 'a\0b'])), NUL_ERROR);
    assert.deepStrictEqual(errorOf(() => index.updateAll(['a\0b'])), NUL_ERROR);
    index.write();
    assert.strictEqual(lsFiles(fx), before);
    assert.strictEqual(thrown(() => index.addAll('*')).code, 'ArrayExpected');
    assert.strictEqual(thrown(() => index.addAll(['*'], 1)).code, 'BooleanExpected');
    assert.strictEqual(thrown(() => index.updateAll([1])).code, 'StringExpected');
  });

  test('updateAll updates and removes tracked entries only, as git add -u does', () => {
    for (const args of [[], [null], [['dir']]]) {
      const fx = prepared();
      const twin = prepared();
      for (const f of [fx, twin]) fs.rmSync(path.join(f.dir, 'dir', 'b.txt'));
      const index = new Repository(fx.dir).index();
      assert.strictEqual(index.updateAll(...args), undefined);
      index.write();
      twin.git('add', '-u', '--', ...(args[0] || ['*']));
      assert.strictEqual(lsFiles(fx), lsFiles(twin), JSON.stringify(args));
    }
  });
});

describe('Index write and writeTree', () => {
  test('writeTree writes the tree git write-tree writes, the same id twice', () => {
    const fx = indexRepo();
    fx.write('new.txt', 'new\n');
    const index = new Repository(fx.dir).index();
    assert.strictEqual(index.writeTree(), fx.git('rev-parse', 'HEAD^{tree}'));
    index.addPath('new.txt');
    const id = index.writeTree();
    assert.match(id, /^[0-9a-f]{40}$/);
    assert.strictEqual(index.writeTree(), id);
    assert.strictEqual(fx.git('cat-file', '-t', id), 'tree');
    // Nothing reaches the index file until write.
    assert.strictEqual(paths(fx).includes('new.txt'), false);
    index.write();
    assert.strictEqual(fx.git('write-tree'), id);
  });

  test('after dispose every method throws; this must be an Index', () => {
    const fx = indexRepo();
    const repo = new Repository(fx.dir);
    const index = repo.index();
    repo.dispose();
    const calls = [['addAll', []], ['addPath', ['a.txt']], ['removePath', ['a.txt']], ['size', []], ['updateAll', []], ['write', []], ['writeTree', []]];
    for (const [m, args] of calls) {
      assert.deepStrictEqual(errorOf(() => index[m](...args)), DISPOSED, m);
    }
    const branch = new Repository(fx.dir).findBranch('main', 0);
    const error = thrown(() => index.size.call(branch));
    assert.strictEqual(error.message, 'Failed to unwrap exclusive reference of `Index` type from napi value');
    assert.strictEqual(error.code, 'InvalidArg');
  });
});
