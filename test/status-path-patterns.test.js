'use strict';
const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const { Repository } = require('..');
const fx = require('./helpers/git-fixture');

// Which entries a list of path patterns selects: the first pattern that matches a path
// decides (a negative one excludes it); a plain name also selects what lies
// under it as a directory; globs match whole paths.
describe('statuses filtered by path patterns', () => {
  let dir;
  let repo;
  before(() => {
    dir = fx.emptyRepo('gn-status-patterns-');
    fx.commit(dir, 'c1', {
      'a.txt': 'a\n', 'dir/b.txt': 'b\n', 'dir/sub/c.txt': 'c\n', 'dir2/d.txt': 'd\n', 'x[1].txt': 'x\n', 'x1.txt': 'x\n',
      'dir.txt': 'e\n',
    });
    for (const f of ['a.txt', 'dir/b.txt', 'dir/sub/c.txt', 'dir2/d.txt', 'x[1].txt', 'x1.txt', 'dir.txt']) fx.write(dir, f, 'changed\n');
    fx.write(dir, 'u/new.txt', 'u\n');
    fx.write(dir, 'dir/u.txt', 'u\n');
    repo = new Repository(dir);
  });

  const ALL = ['a.txt', 'dir.txt', 'dir/b.txt', 'dir/sub/c.txt', 'dir/u.txt', 'dir2/d.txt', 'u/', 'x1.txt', 'x[1].txt'];
  const cases = [
    [['dir'], ['dir/b.txt', 'dir/sub/c.txt', 'dir/u.txt']],
    [['dir/'], ['dir/b.txt', 'dir/sub/c.txt', 'dir/u.txt']],
    [['dir/sub/c.txt', 'a.txt'], ['a.txt', 'dir/sub/c.txt']],
    [['dir/sub', 'dir/sub/c.txt', 'dir/sub'], ['dir/sub/c.txt']],
    [['!dir/b.txt', 'dir'], ['dir/sub/c.txt', 'dir/u.txt']],
    [['dir', '!dir/b.txt'], ['dir/b.txt', 'dir/sub/c.txt', 'dir/u.txt']],
    [['!dir', 'dir/b.txt'], []],
    [['*.txt', 'dir'], ALL.filter((p) => p !== 'u/')],
    [['d*/b.txt', 'a.txt'], ['a.txt', 'dir/b.txt']],
    [['x[1].txt'], ['x1.txt', 'x[1].txt']],
    [['x\\[1].txt'], ['x[1].txt']],
    [['di'], []],
    [['u'], ['u/']],
    [['DIR/B.TXT', 'A.txt'], []],
    [['nothing', 'dir2'], ['dir2/d.txt']],
  ];
  for (const [patterns, expected] of cases) {
    const selected = expected.length ? expected.join(', ') : 'nothing';
    test(`${JSON.stringify(patterns)} selects ${selected}`, () => {
      assert.deepStrictEqual(repo.statuses({ pathspec: patterns }).map((e) => e.path).sort(), expected);
    });
  }

  test('with core.ignorecase, names match in any case', () => {
    fx.git(dir, ['config', 'core.ignorecase', 'true']);
    try {
      const r = new Repository(dir);
      assert.deepStrictEqual(r.statuses({ pathspec: ['DIR/B.TXT', 'A.txt'] }).map((e) => e.path).sort(), ['a.txt', 'dir/b.txt']);
      assert.deepStrictEqual(r.statuses({ pathspec: ['!DIR/B.txt', 'Dir'] }).map((e) => e.path).sort(), ['dir/sub/c.txt', 'dir/u.txt']);
    } finally {
      fx.git(dir, ['config', '--unset', 'core.ignorecase']);
    }
  });

  // Matching every path against every name took n^2 steps: 100,000 names
  // were about 5·10^9 string comparisons per diff.
  test('patterns naming every one of 100,000 index entries select them all', () => {
    const d = fx.emptyRepo('gn-status-patterns-many-');
    const blob = fx.git(d, ['hash-object', '-w', '--stdin'], { input: 'x\n' }).trim();
    const n = 100000;
    const names = [];
    for (let i = 0; i < n; i++) names.push(`d${i % 200}/f${i}.txt`);
    fx.git(d, ['update-index', '--index-info'], { input: names.map((p) => `100644 ${blob}\t${p}\n`).join('') });
    const entries = new Repository(d).statuses({ pathspec: names });
    assert.strictEqual(entries.length, n);
  });
});
