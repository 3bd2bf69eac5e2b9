'use strict';
// File-history queries: getFileCreatedDate, getFileLastModifiedDate,
// getFileLatestModifiedDate, getFileLatestModified, getFilesLatestModified.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const git = require('..');
const { Fixture, ADDON, BASE_TIME, STEP, runGit, runNode, historyRepo } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');
const { DISPOSED } = require('./helpers/messages');

const HEX40 = /^[0-9a-f]{40}$/;
const MODIFICATION_KEYS = [
  'commitId',
  'authorTime',
  'committerTime',
  'summary',
  'authorName',
  'authorEmail',
  'committerName',
  'committerEmail',
];
const NUL_TEXT = 'data contained a nul byte that could not be represented as a string';

// The scenario history, times one day apart in commit order:
//   c0  add a.txt, dir/x.md, dir/sub/y.md, pages/[id].tsx, "blank ", keep.txt
//   c1  change a.txt
//   c2  add pages/i.tsx, change dir/x.md
//   c3  rename a.txt -> b.txt
//   c4  (topic) change dir/sub/y.md
//   c5  (main) add gone.txt
//   m   merge topic, adding merged.txt while resolving
//   c6  delete gone.txt
//   c7  add gone.txt again, with other content
function scenario() {
  const fx = new Fixture();
  const c = {};
  c.c0 = fx.commit({
    message: 'start',
    files: {
      'a.txt': 'a1\n',
      'dir/x.md': 'x1\n',
      'dir/sub/y.md': 'y1\n',
      'pages/[id].tsx': 'id\n',
      'blank ': 'trailing blank\n',
      'keep.txt': 'never changes\n',
    },
  });
  c.c1 = fx.commit({ message: 'change a', files: { 'a.txt': 'a2\n' } });
  c.c2 = fx.commit({ message: 'add i', files: { 'pages/i.tsx': 'i\n', 'dir/x.md': 'x2\n' } });
  fx.git('mv', 'a.txt', 'b.txt');
  c.c3 = fx.commit({ message: 'rename a', files: {} });
  c.c4 = fx.commit({ message: 'topic work', files: { 'dir/sub/y.md': 'y2\n' }, branch: 'topic' });
  fx.checkout('main');
  c.c5 = fx.commit({ message: 'add gone', files: { 'gone.txt': 'g1\n' } });
  const mergeTime = BASE_TIME + 6 * STEP;
  const env = { GIT_AUTHOR_DATE: `${mergeTime} +0000`, GIT_COMMITTER_DATE: `${mergeTime} +0000` };
  fx.gitWith({ env }, 'merge', '-q', '--no-ff', '--no-commit', 'topic');
  fx.write('merged.txt', 'made while merging\n');
  fx.git('add', 'merged.txt');
  fx.gitWith({ env }, 'commit', '-q', '--no-verify', '-m', 'merge topic');
  c.m = fx.git('rev-parse', 'HEAD');
  fx.ids.push(c.m);
  c.c6 = fx.commit({ message: 'delete gone', files: { 'gone.txt': null } });
  c.c7 = fx.commit({ message: 're-add gone', files: { 'gone.txt': 'g2\n' } });
  const time = {};
  for (const [k, id] of Object.entries(c)) time[k] = Number(fx.git('show', '-s', '--format=%ct', id)) * 1000;
  return { fx, c, time, repo: new git.Repository(fx.dir) };
}

// Expected answers: [path, latest commit or null, created commit or null or
// undefined (no `created`), created-date commit or null].
function expectations(c) {
  return [
    ['a.txt', c.c3, c.c0, c.c0],
    ['b.txt', c.c3, c.c3, c.c3],
    ['dir/x.md', c.c2, c.c0, c.c0],
    ['dir/sub/y.md', c.c4, c.c0, c.c0],
    ['dir', c.c4, undefined, c.c0],
    ['dir/', c.c4, undefined, c.c0],
    ['dir/sub', c.c4, undefined, c.c0],
    ['pages/[id].tsx', c.c0, c.c0, c.c0],
    ['pages/i.tsx', c.c2, c.c2, c.c2],
    ['blank ', c.c0, c.c0, c.c0],
    ['blank', null, null, null],
    ['keep.txt', c.c0, c.c0, c.c0],
    ['gone.txt', c.c7, c.c5, c.c5],
    ['merged.txt', c.m, c.m, c.m],
    ['missing.txt', null, null, null],
    ['dir/x.md/deeper', null, null, null],
  ];
}

describe('single-path queries on a history with merges, renames, deletes and re-adds', () => {
  const s = scenario();
  for (const [p, latest, created, createdDate] of expectations(s.c)) {
    test(`[${p}]`, () => {
      const { repo, time, c } = s;
      const byId = (id) => time[Object.keys(c).find((k) => c[k] === id)];
      // getFileLatestModified
      const m = repo.getFileLatestModified(p);
      if (latest === null) {
        assert.strictEqual(m, null);
      } else {
        assert.strictEqual(m.commitId, latest);
        if (created === undefined) assert.strictEqual('created' in m, false);
        else if (created === null) assert.strictEqual('created' in m, false);
        else assert.strictEqual(m.created.commitId, created);
      }
      // The date queries count single-parent commits and root commits only.
      const changing = p === 'merged.txt' ? null : latest;
      const last = repo.getFileLastModifiedDate(p);
      if (changing === null) {
        assert.strictEqual(last, null);
        assert.deepStrictEqual(errorOf(() => repo.getFileLatestModifiedDate(p)), {
          message: `Failed to get commit for [${p}]`,
          code: 'GenericError',
        });
      } else {
        assert.ok(last instanceof Date);
        assert.strictEqual(last.getTime(), byId(changing));
        assert.strictEqual(repo.getFileLatestModifiedDate(p), byId(changing));
      }
      if (createdDate === null) {
        assert.deepStrictEqual(errorOf(() => repo.getFileCreatedDate(p)), {
          message: `Failed to get created date for [${p}]`,
          code: 'GenericError',
        });
      } else {
        assert.strictEqual(repo.getFileCreatedDate(p), byId(createdDate));
      }
    });
  }

  test('a name is not a pattern: pages/[id].tsx ignores pages/i.tsx', () => {
    const { repo, c } = s;
    assert.strictEqual(repo.getFileLatestModified('pages/[id].tsx').commitId, c.c0);
    for (const pattern of ['pages/[i]*', 'pages/*', 'pages/?.tsx', '*.txt']) {
      assert.strictEqual(repo.getFileLatestModified(pattern), null, pattern);
      assert.strictEqual(repo.getFileLastModifiedDate(pattern), null, pattern);
    }
  });

  test('result objects have the documented shape', () => {
    const { repo, c, time } = s;
    const m = repo.getFileLatestModified('dir/x.md');
    assert.deepStrictEqual(Object.keys(m), [...MODIFICATION_KEYS, 'created']);
    assert.deepStrictEqual(Object.keys(m.created), MODIFICATION_KEYS);
    assert.strictEqual(Object.getPrototypeOf(m), Object.prototype);
    for (const obj of [m, m.created]) {
      assert.match(obj.commitId, HEX40);
      assert.ok(obj.authorTime instanceof Date && obj.committerTime instanceof Date);
      for (const key of Object.keys(obj)) {
        const d = Object.getOwnPropertyDescriptor(obj, key);
        assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
      }
    }
    assert.strictEqual(m.committerTime.getTime(), time.c2);
    assert.strictEqual(m.summary, 'add i');
    assert.deepStrictEqual(
      [m.authorName, m.authorEmail, m.committerName, m.committerEmail],
      ['Ada Author', 'ada@example.com', 'Bob Committer', 'bob@example.com'],
    );
    assert.strictEqual(m.created.commitId, c.c0);
    // A directory at HEAD has no creating file.
    assert.deepStrictEqual(Object.keys(repo.getFileLatestModified('dir')), MODIFICATION_KEYS);
  });
});

describe('path checks and failures', () => {
  const s = scenario();
  const bad = [
    ['', 'libgit2 error: repo path should not be empty'],
    ['/a.txt', 'libgit2 error: repo path `/a.txt` should be relative'],
    ['./a.txt', 'libgit2 error: repo path `./a.txt` should not start with `.`'],
    ['.', 'libgit2 error: repo path `.` should not start with `.`'],
    ['../a.txt', 'libgit2 error: repo path `../a.txt` should not start with `..`'],
    ['..', 'libgit2 error: repo path `..` should not start with `..`'],
    ['a\0b', `libgit2 error: ${NUL_TEXT}`],
  ];
  const queries = [
    ['getFileCreatedDate', (r, p) => r.getFileCreatedDate(p)],
    ['getFileLastModifiedDate', (r, p) => r.getFileLastModifiedDate(p)],
    ['getFileLatestModifiedDate', (r, p) => r.getFileLatestModifiedDate(p)],
    ['getFileLatestModified', (r, p) => r.getFileLatestModified(p)],
    ['getFilesLatestModified', (r, p) => r.getFilesLatestModified(['b.txt', p, 'dir'])],
  ];
  for (const [name, call] of queries) {
    test(`${name} refuses paths that leave the tree`, () => {
      for (const [p, message] of bad) {
        assert.deepStrictEqual(errorOf(() => call(s.repo, p)), { message, code: 'GenericError' }, JSON.stringify(p));
      }
    });
  }

  test('the checks come before any walk, also on an unborn HEAD', () => {
    const fx = new Fixture();
    const repo = new git.Repository(fx.dir);
    assert.deepStrictEqual(errorOf(() => repo.getFileCreatedDate('')), {
      message: 'libgit2 error: repo path should not be empty',
      code: 'GenericError',
    });
    const unborn = errorOf(() => repo.getFileLatestModified('a'));
    assert.match(unborn.message, /^libgit2 error: reference 'refs\/heads\/main' not found/);
    for (const call of [
      () => repo.getFileCreatedDate('a'),
      () => repo.getFileLastModifiedDate('a'),
      () => repo.getFileLatestModifiedDate('a'),
      () => repo.getFilesLatestModified(['a']),
    ]) {
      assert.deepStrictEqual(errorOf(call), unborn);
    }
    // An empty list looks at nothing.
    assert.deepStrictEqual(repo.getFilesLatestModified([]), {});
  });

  test('arguments of the wrong kind and disposed repositories', () => {
    const fx = new Fixture();
    fx.commit({ files: { f: '1\n' } });
    const repo = new git.Repository(fx.dir);
    assert.strictEqual(errorOf(() => repo.getFileCreatedDate(42)).code, 'StringExpected');
    assert.strictEqual(errorOf(() => repo.getFilesLatestModified('f')).code, 'ArrayExpected');
    repo.dispose();
    const disposed = DISPOSED;
    assert.deepStrictEqual(errorOf(() => repo.getFileCreatedDate('f')), disposed);
    assert.deepStrictEqual(errorOf(() => repo.getFileLastModifiedDate('f')), disposed);
    assert.deepStrictEqual(errorOf(() => repo.getFileLatestModifiedDate('f')), disposed);
    assert.deepStrictEqual(errorOf(() => repo.getFileLatestModified('f')), disposed);
    assert.deepStrictEqual(errorOf(() => repo.getFilesLatestModified(['f'])), disposed);
  });
});

// Commits written as raw objects, for times git itself will not record and
// for texts that are not UTF-8.
function rawHistory(commits) {
  const fx = new Fixture({ bare: true });
  let parent = null;
  const ids = [];
  const files = {};
  for (const c of commits) {
    Object.assign(files, c.files);
    const lines = Object.entries(files).map(([name, content]) => {
      const blob = runGit(fx.dir, fx.home, ['hash-object', '-w', '--stdin'], { input: content });
      return `100644 blob ${blob}\t${name}\n`;
    });
    const tree = runGit(fx.dir, fx.home, ['mktree'], { input: lines.join('') });
    const head = [`tree ${tree}`];
    if (parent) head.push(`parent ${parent}`);
    const body = Buffer.concat([
      Buffer.from(head.join('\n') + '\n'),
      Buffer.from(`author ${c.author || 'Ada'} <ada@example.org> ${c.authorTime} +0100\n`, 'latin1'),
      Buffer.from(`committer Cy <cy@example.org> ${c.committerTime} -0200\n\n`),
      Buffer.from(c.message || 'plain\n', 'latin1'),
    ]);
    parent = runGit(fx.dir, fx.home, ['hash-object', '-t', 'commit', '-w', '--stdin', '--literally'], { input: body });
    ids.push(parent);
  }
  fx.git('update-ref', 'refs/heads/main', parent);
  fx.git('symbolic-ref', 'HEAD', 'refs/heads/main');
  return { ids, repo: new git.Repository(fx.dir) };
}

describe('times and texts', () => {
  test('times before 1970, at the ends of the range and beyond it', () => {
    const { ids, repo } = rawHistory([
      { files: { 'old.txt': 'o\n' }, authorTime: -86401, committerTime: -1, author: 'Ren\xe9', message: 'caf\xe9\n' },
      { files: { 'end.txt': 'e\n' }, authorTime: -8334601315200, committerTime: 8210266876799 },
      { files: { 'late.txt': 'l\n' }, authorTime: 0, committerTime: 8210266876800 },
    ]);
    const old = repo.getFileLatestModified('old.txt');
    assert.strictEqual(old.commitId, ids[0]);
    assert.strictEqual(old.authorTime.getTime(), -86401000);
    assert.strictEqual(old.committerTime.getTime(), -1000);
    // The Latin-1 name and summary are left out, the rest is there.
    assert.deepStrictEqual(Object.keys(old), ['commitId', 'authorTime', 'committerTime', 'authorEmail', 'committerName', 'committerEmail', 'created']);
    const inBulk = repo.getFilesLatestModified(['old.txt'])['old.txt'];
    assert.deepStrictEqual(inBulk, old);
    assert.deepStrictEqual(Object.keys(inBulk), Object.keys(old));
    assert.deepStrictEqual(Object.keys(inBulk.created), Object.keys(old.created));
    assert.strictEqual(repo.getFileLatestModifiedDate('old.txt'), -1000);

    const end = repo.getFileLatestModified('end.txt');
    assert.strictEqual(end.committerTime.toISOString(), '+262142-12-31T23:59:59.000Z');
    assert.strictEqual(end.authorTime.getTime(), -8334601315200000);
    assert.strictEqual(repo.getFileLatestModifiedDate('end.txt'), 8210266876799000);
    assert.strictEqual(repo.getFileLastModifiedDate('end.txt').getTime(), 8210266876799000);

    const beyond = { message: 'libgit2 error: Invalid commit timestamp: 8210266876800', code: 'GenericError' };
    assert.deepStrictEqual(errorOf(() => repo.getFileLatestModifiedDate('late.txt')), beyond);
    assert.deepStrictEqual(errorOf(() => repo.getFileLatestModified('late.txt')), beyond);
    assert.deepStrictEqual(errorOf(() => repo.getFilesLatestModified(['old.txt', 'late.txt'])), beyond);
    // Every commit that holds the path has its time converted.
    assert.deepStrictEqual(errorOf(() => repo.getFileCreatedDate('old.txt')), beyond);
    // A walk that passes the commit without describing it is not disturbed.
    assert.strictEqual(repo.getFileLatestModifiedDate('old.txt'), -1000);
  });

  test('the first representable second and the one before it', () => {
    const ok = rawHistory([{ files: { f: '1\n' }, authorTime: 0, committerTime: -8334601315200 }]).repo;
    assert.strictEqual(ok.getFileCreatedDate('f'), -8334601315200000);
    const bad = rawHistory([{ files: { f: '1\n' }, authorTime: -8334601315201, committerTime: 0 }]).repo;
    assert.deepStrictEqual(errorOf(() => bad.getFileLastModifiedDate('f')), {
      message: 'libgit2 error: Invalid commit timestamp: -8334601315201',
      code: 'GenericError',
    });
    assert.strictEqual(bad.getFileCreatedDate('f'), 0);
  });
});

describe('getFilesLatestModified', () => {
  const s = scenario();

  test('answers each path as the single query does, directories included', () => {
    const paths = expectations(s.c).map(([p]) => p);
    const bulk = s.repo.getFilesLatestModified([...paths, 'a.txt', 'dir']);
    assert.deepStrictEqual(Object.keys(bulk).sort(), [...new Set(paths)].sort());
    for (const p of paths) {
      const single = s.repo.getFileLatestModified(p);
      assert.deepStrictEqual(bulk[p], single, p);
      if (single) assert.deepStrictEqual(Object.keys(bulk[p]), Object.keys(single), p);
    }
    assert.strictEqual(bulk['dir'].commitId, s.c.c4);
    assert.strictEqual(bulk['merged.txt'].commitId, s.c.m);
    assert.strictEqual(bulk['merged.txt'].created.commitId, s.c.m);
    assert.strictEqual(bulk['missing.txt'], null);
  });

  test('results are own data properties whatever Object.prototype holds', () => {
    const { dir, ids } = historyRepo();
    const r = runNode(`
      const seen = [];
      for (const name of ['commitId', 'authorTime', 'summary', 'committerEmail', 'created']) {
        Object.defineProperty(Object.prototype, name, { set() { seen.push(name); }, get() { return 'inherited'; }, configurable: true });
      }
      const m = new addon.Repository(${JSON.stringify(dir)}).getFilesLatestModified(['dir/b.txt'])['dir/b.txt'];
      const own = (o) => Object.keys(o).map((k) => [k, Object.getOwnPropertyDescriptor(o, k).writable, typeof o[k]]);
      process.stdout.write(JSON.stringify({ seen, latest: own(m), created: own(m.created), id: m.commitId }));
    `);
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepStrictEqual(got.seen, []);
    assert.strictEqual(got.id, ids.c1);
    const keys = ['commitId', 'authorTime', 'committerTime', 'summary', 'authorName', 'authorEmail', 'committerName', 'committerEmail'];
    assert.deepStrictEqual(got.created.map(([k]) => k), keys);
    assert.deepStrictEqual(got.latest.map(([k]) => k), [...keys, 'created']);
    for (const [k, writable, type] of [...got.latest, ...got.created]) {
      assert.strictEqual(writable, true, k);
      assert.strictEqual(type, /Time$/.test(k) || k === 'created' ? 'object' : 'string', k);
    }
  });

  test('texts and paths beyond ASCII come back whole', () => {
    const fx = new Fixture();
    fx.commit({ message: 'caf\u00e9 \u{1f600} first', files: { '\u00e9t\u00e9/\u{1f600}.txt': '1\n', 'plain.txt': '1\n' } });
    fx.commit({ message: '\u{1f680}\u{1f680} second', files: { '\u00e9t\u00e9/\u{1f600}.txt': '2\n' } });
    const repo = new git.Repository(fx.dir);
    const paths = ['\u00e9t\u00e9/\u{1f600}.txt', 'plain.txt', '\u00e9t\u00e9', 'gone/\u{1f600}'];
    const bulk = repo.getFilesLatestModified(paths);
    assert.deepStrictEqual(Object.keys(bulk).sort(), [...paths].sort());
    assert.strictEqual(bulk[paths[0]].summary, '\u{1f680}\u{1f680} second');
    assert.strictEqual(bulk[paths[0]].created.summary, 'caf\u00e9 \u{1f600} first');
    assert.strictEqual(bulk['plain.txt'].summary, 'caf\u00e9 \u{1f600} first');
    assert.strictEqual(bulk['gone/\u{1f600}'], null);
    for (const p of [paths[0], 'plain.txt']) assert.deepStrictEqual(bulk[p], repo.getFileLatestModified(p), p);
    assert.strictEqual(typeof bulk['\u00e9t\u00e9'], 'object');
  });

  test('the object is plain; every path is an own data property', () => {
    const bulk = s.repo.getFilesLatestModified(['__proto__', 'b.txt', 'constructor', 'toString']);
    assert.strictEqual(Object.getPrototypeOf(bulk), Object.prototype);
    assert.deepStrictEqual(Object.keys(bulk).sort(), ['__proto__', 'b.txt', 'constructor', 'toString']);
    assert.strictEqual(Object.prototype.hasOwnProperty.call(bulk, '__proto__'), true);
    assert.strictEqual(Object.getOwnPropertyDescriptor(bulk, '__proto__').value, null);
    for (const key of Object.keys(bulk)) {
      const d = Object.getOwnPropertyDescriptor(bulk, key);
      assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
    }
    assert.strictEqual(bulk['b.txt'].commitId, s.c.c3);
  });

  test('a directory mode written with a leading zero is no change, at either end of a tree', () => {
    const fx = new Fixture({ bare: true });
    const hashed = (args, input) => runGit(fx.dir, fx.home, ['hash-object', '-w', '--stdin', ...args], { input });
    const entry = (mode, name, id) => Buffer.concat([Buffer.from(`${mode} ${name}\0`), Buffer.from(id, 'hex')]);
    const blob = (text) => hashed([], text);
    const x = blob('x\n');
    const sub = runGit(fx.dir, fx.home, ['mktree'], { input: `100644 blob ${x}\tx\n` });
    const [a1, a2, z1, z2] = ['a1\n', 'a2\n', 'z1\n', 'z2\n'].map(blob);
    // The same directory as "40000" and "040000": a diff compares modes as
    // numbers, so only the files beside it change.
    const trees = [
      [a1, '40000', z1],
      [a1, '040000', z2],
      [a2, '40000', z2],
      [a2, '040000', z2],
    ].map(([a, dirMode, z]) =>
      hashed(['-t', 'tree', '--literally'], Buffer.concat([entry('100644', 'a.txt', a), entry(dirMode, 'sub', sub), entry('100644', 'z.txt', z)])),
    );
    let parent = null;
    const ids = trees.map((tree, k) => {
      const head = [`tree ${tree}`, ...(parent ? [`parent ${parent}`] : [])];
      const time = BASE_TIME + k * STEP;
      const body = `${head.join('\n')}\nauthor A <a@example.org> ${time} +0000\ncommitter C <c@example.org> ${time} +0000\n\nc${k}\n`;
      parent = hashed(['-t', 'commit', '--literally'], body);
      return parent;
    });
    fx.git('update-ref', 'refs/heads/main', parent);
    fx.git('symbolic-ref', 'HEAD', 'refs/heads/main');
    const repo = new git.Repository(fx.dir);
    const bulk = repo.getFilesLatestModified(['a.txt', 'sub/x', 'sub', 'z.txt']);
    const got = Object.fromEntries(Object.entries(bulk).map(([p, m]) => [p, ids.indexOf(m.commitId)]));
    assert.deepStrictEqual(got, { 'a.txt': 2, 'sub/x': 0, sub: 0, 'z.txt': 1 });
    for (const p of Object.keys(bulk)) assert.deepStrictEqual(bulk[p], repo.getFileLatestModified(p), p);
  });

  test('names Object.prototype holds as a setter or read-only are own properties too', () => {
    let called = 0;
    const names = ['b.txt', 'a.txt'];
    Object.defineProperty(Object.prototype, names[0], { set() { called++; }, configurable: true });
    Object.defineProperty(Object.prototype, names[1], { value: 'inherited', writable: false, configurable: true });
    try {
      const bulk = s.repo.getFilesLatestModified(names);
      assert.strictEqual(called, 0);
      for (const key of names) {
        const d = Object.getOwnPropertyDescriptor(bulk, key);
        assert.ok(d && 'value' in d, key);
        assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
      }
      assert.strictEqual(bulk['b.txt'].commitId, s.c.c3);
    } finally {
      for (const key of names) delete Object.prototype[key];
    }
  });
});

test('native differential check against libgit2 walks and diffs', () => {
  const bin = path.join(path.dirname(ADDON), 'history_engine_test');
  const r = spawnSync(bin, ['40', '11'], { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});
