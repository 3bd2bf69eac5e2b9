'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository } = require('..');
const fx = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');
const { DISPOSED_TEXT } = require('./helpers/messages');

const NUL_TEXT = 'libgit2 error: data contained a nul byte that could not be represented as a string';

// Two commits of a.txt and b.txt; HEAD at the second.
function makeRepo() {
  const dir = fx.emptyRepo('gn-checkout-repo-');
  const c1 = fx.commit(dir, 'c1', { 'a.txt': 'a1\n', 'b.txt': 'b1\n' });
  const c2 = fx.commit(dir, 'c2', { 'a.txt': 'a2\n', 'b.txt': 'b2\n' }, { seconds: 1000000100 });
  return { dir, c1, c2, repo: new Repository(dir) };
}

// The working tree as name -> content (null for a missing file).
function tree(dir, names = ['a.txt', 'b.txt']) {
  return Object.fromEntries(names.map((n) => [n, fs.existsSync(path.join(dir, n)) ? fx.read(dir, n) : null]));
}
function head(dir) {
  return fx.git(dir, ['rev-parse', 'HEAD']).trim();
}

describe('checkoutHead', () => {
  // The working tree starts with a.txt changed and b.txt deleted.
  const cases = [
    ['no options keeps local changes and does not recreate', [], { 'a.txt': 'local\n', 'b.txt': null }],
    ['undefined', [undefined], { 'a.txt': 'local\n', 'b.txt': null }],
    ['null', [null], { 'a.txt': 'local\n', 'b.txt': null }],
    ['an empty object', [{}], { 'a.txt': 'local\n', 'b.txt': null }],
    ['force false', [{ force: false }], { 'a.txt': 'local\n', 'b.txt': null }],
    ['recreateMissing', [{ recreateMissing: true }], { 'a.txt': 'local\n', 'b.txt': 'b2\n' }],
    ['recreateMissing and allowConflicts', [{ recreateMissing: true, allowConflicts: true }],
      { 'a.txt': 'local\n', 'b.txt': 'b2\n' }],
    ['force', [{ force: true }], { 'a.txt': 'a2\n', 'b.txt': 'b2\n' }],
    ['all three', [{ force: true, recreateMissing: true, allowConflicts: true }], { 'a.txt': 'a2\n', 'b.txt': 'b2\n' }],
    ['force with paths', [{ force: true, paths: ['b.txt'] }], { 'a.txt': 'local\n', 'b.txt': 'b2\n' }],
    ['force with a glob path', [{ force: true, paths: ['a.*'] }], { 'a.txt': 'a2\n', 'b.txt': null }],
    ['force with an empty paths list covers every path', [{ force: true, paths: [] }],
      { 'a.txt': 'a2\n', 'b.txt': 'b2\n' }],
  ];
  for (const [name, args, expected] of cases) {
    test(name, () => {
      const { dir, c2, repo } = makeRepo();
      fx.write(dir, 'a.txt', 'local\n');
      fs.unlinkSync(path.join(dir, 'b.txt'));
      assert.strictEqual(repo.checkoutHead(...args), undefined);
      assert.deepStrictEqual(tree(dir), expected);
      assert.strictEqual(head(dir), c2);
    });
  }

  test('targetDir writes into another directory and leaves the working tree alone', () => {
    const { dir, repo } = makeRepo();
    fx.write(dir, 'a.txt', 'local\n');
    const target = fx.tempDir('gn-checkout-target-');
    repo.checkoutHead({ targetDir: target, force: true });
    assert.deepStrictEqual(tree(target), { 'a.txt': 'a2\n', 'b.txt': 'b2\n' });
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'local\n', 'b.txt': 'b2\n' });
    const only = fx.tempDir('gn-checkout-target-');
    repo.checkoutHead({ targetDir: only, recreateMissing: true, paths: ['b.txt'] });
    assert.deepStrictEqual(tree(only), { 'a.txt': null, 'b.txt': 'b2\n' });
  });

  test('an unborn HEAD fails with UnbornBranch', () => {
    const e = thrown(() => new Repository(fx.emptyRepo()).checkoutHead());
    assert.strictEqual(e.code, 'UnbornBranch');
    assert.match(e.message, /^libgit2 error: /);
  });
});

describe('checkoutTree', () => {
  test('a commit object checks out its tree; HEAD stays', () => {
    const { dir, c1, c2, repo } = makeRepo();
    repo.checkoutTree(repo.findCommit(c1).asObject());
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'a1\n', 'b.txt': 'b1\n' });
    assert.strictEqual(head(dir), c2);
    // HEAD's tree is the baseline: going back to it needs force.
    repo.checkoutTree(repo.findCommit(c2).asObject(), { paths: ['a.txt'] });
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'a1\n', 'b.txt': 'b1\n' });
    repo.checkoutTree(repo.findCommit(c2).asObject(), { force: true, paths: ['a.txt'] });
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'a2\n', 'b.txt': 'b1\n' });
  });

  test('a conflicting local change refuses the checkout and leaves the working tree untouched', () => {
    const { dir, c1, repo } = makeRepo();
    fx.write(dir, 'a.txt', 'local\n');
    const target = repo.findCommit(c1).asObject();
    const e = thrown(() => repo.checkoutTree(target));
    assert.strictEqual(e.code, 'Conflict');
    assert.match(e.message, /^libgit2 error: 1 conflict prevents checkout/);
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'local\n', 'b.txt': 'b2\n' });

    repo.checkoutTree(target, { allowConflicts: true });
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'local\n', 'b.txt': 'b1\n' });
    repo.checkoutTree(target, { force: true });
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'a1\n', 'b.txt': 'b1\n' });
  });

  test('only a GitObject is accepted', () => {
    const { c1, repo } = makeRepo();
    for (const value of [repo.findCommit(c1), repo.findTree(fx.git(repo.workdir(), ['rev-parse', `${c1}^{tree}`]).trim()),
      repo, {}, null, undefined, 'a.txt']) {
      const e = thrown(() => repo.checkoutTree(value));
      assert.strictEqual(e.message, 'Failed to recover `GitObject` type from napi value');
    }
  });

  test('a GitObject of another Repository object fails in libgit2', () => {
    const { dir, c1, repo } = makeRepo();
    const other = new Repository(dir);
    const e = thrown(() => repo.checkoutTree(other.findCommit(c1).asObject()));
    assert.strictEqual(e.code, 'GenericError');
    assert.match(e.message, /^libgit2 error: object to checkout does not match repository/);
  });

  test('a GitObject of a disposed repository is refused before its options are converted', () => {
    const { dir, c1, repo } = makeRepo();
    const other = new Repository(dir);
    const object = other.findCommit(c1).asObject();
    other.dispose();
    const e = thrown(() => repo.checkoutTree(object, { paths: ['a\0'] }));
    assert.deepStrictEqual([e.message, e.code], [DISPOSED_TEXT, 'GenericError']);
  });

  test('a disposed receiver is refused after the options are converted', () => {
    const { c1, repo } = makeRepo();
    const object = repo.findCommit(c1).asObject();
    const keep = new Repository(repo.workdir());
    const live = keep.findCommit(c1).asObject();
    repo.dispose();
    assert.strictEqual(thrown(() => repo.checkoutTree(object)).message, DISPOSED_TEXT);
    assert.strictEqual(thrown(() => repo.checkoutTree(live, { targetDir: 'x\0' })).message, NUL_TEXT);
    assert.strictEqual(thrown(() => repo.checkoutTree(live)).message, DISPOSED_TEXT);
  });
});

describe('checkoutIndex', () => {
  // a.txt: staged a change, then changed again (conflicts);
  // b.txt: staged a change, then the working file put back (safe to update).
  function staged() {
    const r = makeRepo();
    fx.write(r.dir, 'a.txt', 'a-staged\n');
    fx.write(r.dir, 'b.txt', 'b-staged\n');
    fx.git(r.dir, ['add', 'a.txt', 'b.txt']);
    fx.write(r.dir, 'a.txt', 'local\n');
    fx.write(r.dir, 'b.txt', 'b2\n');
    return r;
  }

  test('a conflicting local change refuses the checkout and leaves the working tree untouched', () => {
    const { dir, repo } = staged();
    const e = thrown(() => repo.checkoutIndex());
    assert.strictEqual(e.code, 'Conflict');
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'local\n', 'b.txt': 'b2\n' });
  });

  const cases = [
    ['allowConflicts applies the safe updates', { allowConflicts: true }, { 'a.txt': 'local\n', 'b.txt': 'b-staged\n' }],
    ['paths limits the checkout', { paths: ['b.txt'] }, { 'a.txt': 'local\n', 'b.txt': 'b-staged\n' }],
    ['force writes the index', { force: true }, { 'a.txt': 'a-staged\n', 'b.txt': 'b-staged\n' }],
  ];
  for (const [name, options, expected] of cases) {
    test(name, () => {
      const { dir, repo } = staged();
      repo.checkoutIndex(options);
      assert.deepStrictEqual(tree(dir), expected);
    });
  }

  test('an index with a real merge conflict needs allowConflicts', () => {
    const dir = fx.makeConflictRepo();
    const repo = new Repository(dir);
    assert.strictEqual(thrown(() => repo.checkoutIndex()).code, 'Conflict');
    repo.checkoutIndex({ allowConflicts: true });
    assert.strictEqual(thrown(() => repo.checkoutHead()).code, 'Conflict');
  });
});

describe('options and failures', () => {
  const BAD = [
    [{ force: 1 }, 'BooleanExpected', 'Failed to convert JavaScript value of type `number` into boolean on CheckoutOptions.force'],
    [{ recreateMissing: null }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `null` into boolean on CheckoutOptions.recreateMissing'],
    [{ allowConflicts: 'yes' }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `string` into boolean on CheckoutOptions.allowConflicts'],
    [{ paths: 'a.txt' }, 'ArrayExpected', 'Failed to get Array length on CheckoutOptions.paths'],
    [{ paths: ['a.txt', null] }, 'StringExpected',
      'Failed to convert JavaScript value `null` into string on CheckoutOptions.paths'],
    [{ targetDir: 5 }, 'StringExpected', 'Failed to convert JavaScript value `5` into string on CheckoutOptions.targetDir'],
    // Reading order: the booleans, then paths, then targetDir.
    [{ targetDir: 5, paths: 1, allowConflicts: null }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `null` into boolean on CheckoutOptions.allowConflicts'],
  ];
  for (const [options, code, message] of BAD) {
    test(`refuses ${JSON.stringify(options)}`, () => {
      const { dir, c1, repo } = makeRepo();
      fx.write(dir, 'a.txt', 'local\n');
      const object = repo.findCommit(c1).asObject();
      for (const call of [() => repo.checkoutHead(options), () => repo.checkoutIndex(options),
        () => repo.checkoutTree(object, options)]) {
        const e = thrown(call);
        assert.deepStrictEqual([e.code, e.message], [code, message]);
      }
      assert.deepStrictEqual(tree(dir), { 'a.txt': 'local\n', 'b.txt': 'b2\n' });
    });
  }

  test('a NUL byte in a path or targetDir fails before anything is checked out', () => {
    const { dir, c1, repo } = makeRepo();
    fs.unlinkSync(path.join(dir, 'b.txt'));
    const object = repo.findCommit(c1).asObject();
    for (const options of [{ force: true, paths: ['b.txt', 'a\0'] }, { force: true, targetDir: `${dir}\0x` }]) {
      for (const call of [() => repo.checkoutHead(options), () => repo.checkoutIndex(options),
        () => repo.checkoutTree(object, options)]) {
        const e = thrown(call);
        assert.deepStrictEqual([e.message, e.code], [NUL_TEXT, 'GenericError']);
      }
    }
    assert.deepStrictEqual(tree(dir), { 'a.txt': 'a2\n', 'b.txt': null });
  });

  test('a disposed repository: NUL bytes are still reported first, then the disposed error', () => {
    const { repo } = makeRepo();
    repo.dispose();
    for (const call of [(o) => repo.checkoutHead(o), (o) => repo.checkoutIndex(o)]) {
      assert.strictEqual(thrown(() => call({ paths: ['a\0'] })).message, NUL_TEXT);
      const e = thrown(() => call());
      assert.deepStrictEqual([e.message, e.code], [DISPOSED_TEXT, 'GenericError']);
    }
  });
});

describe('a symbolic link where the tree has a directory', () => {
  // c1 has link/f.txt; c2 has link -> a directory outside the working tree;
  // c3 is c1 with link/g.txt added. HEAD at c1, the link checked out over it.
  function linkRepo() {
    const dir = fx.emptyRepo('gn-checkout-link-');
    const outside = fx.tempDir('gn-checkout-outside-');
    const c1 = fx.commit(dir, 'c1', { 'link/f.txt': 'inside\n', 'a.txt': 'a\n' });
    fx.git(dir, ['rm', '-q', '-r', 'link']);
    fs.symlinkSync(outside, path.join(dir, 'link'));
    fx.git(dir, ['add', 'link']);
    const c2 = fx.commit(dir, 'c2', {}, { seconds: 1000000100 });
    fx.git(dir, ['checkout', '-q', c1]);
    const c3 = fx.commit(dir, 'c3', { 'link/g.txt': 'gee\n' }, { seconds: 1000000200 });
    fx.git(dir, ['checkout', '-q', c1]);
    const repo = new Repository(dir);
    const object = (id) => repo.findCommit(id.trim()).asObject();
    repo.checkoutTree(object(c2), { force: true });
    assert.ok(fs.lstatSync(path.join(dir, 'link')).isSymbolicLink());
    return { dir, outside, repo, object, c1, c2, c3 };
  }

  test('a forced checkout replaces the link, as git does, and writes nothing outside', () => {
    for (const run of [(r) => r.repo.checkoutHead({ force: true }), (r) => r.repo.checkoutTree(r.object(r.c3), { force: true })]) {
      const r = linkRepo();
      run(r);
      assert.deepStrictEqual(fs.readdirSync(r.outside), []);
      assert.ok(fs.lstatSync(path.join(r.dir, 'link')).isDirectory());
      assert.strictEqual(fx.read(r.dir, 'link/f.txt'), 'inside\n');
    }
  });

  test('a safe checkout that would write through the link fails naming the path', () => {
    const r = linkRepo();
    const e = thrown(() => r.repo.checkoutTree(r.object(r.c3)));
    assert.deepStrictEqual([e.message, e.code],
      ["Checkout of 'link/g.txt' refused: 'link' is a symbolic link in the working tree", 'Conflict']);
    assert.deepStrictEqual(fs.readdirSync(r.outside), []);
    assert.ok(fs.lstatSync(path.join(r.dir, 'link')).isSymbolicLink());
  });

  test('a link that HEAD holds is replaced by libgit2 itself, in either mode', () => {
    for (const force of [false, true]) {
      const r = linkRepo();
      fx.git(r.dir, ['checkout', '-q', '-f', r.c2.trim()]);
      r.repo.checkoutTree(r.object(r.c3), { force });
      assert.deepStrictEqual(fs.readdirSync(r.outside), []);
      assert.deepStrictEqual([fx.read(r.dir, 'link/f.txt'), fx.read(r.dir, 'link/g.txt')], ['inside\n', 'gee\n']);
    }
  });
});
