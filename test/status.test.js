'use strict';
const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository } = require('..');
const fx = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');
const { DISPOSED_TEXT } = require('./helpers/messages');

const S = {
  INDEX_NEW: 0x1, INDEX_MODIFIED: 0x2, INDEX_DELETED: 0x4, INDEX_RENAMED: 0x8, INDEX_TYPECHANGE: 0x10,
  WT_NEW: 0x80, WT_MODIFIED: 0x100, WT_DELETED: 0x200, WT_TYPECHANGE: 0x400, WT_RENAMED: 0x800,
  IGNORED: 0x4000, CONFLICTED: 0x8000,
};
const FLAGS = [
  ['isIndexNew', S.INDEX_NEW], ['isIndexModified', S.INDEX_MODIFIED], ['isIndexDeleted', S.INDEX_DELETED],
  ['isIndexRenamed', S.INDEX_RENAMED], ['isIndexTypechange', S.INDEX_TYPECHANGE], ['isWtNew', S.WT_NEW],
  ['isWtModified', S.WT_MODIFIED], ['isWtDeleted', S.WT_DELETED], ['isWtTypechange', S.WT_TYPECHANGE],
  ['isWtRenamed', S.WT_RENAMED], ['isIgnored', S.IGNORED], ['isConflicted', S.CONFLICTED],
];
const ENTRY_KEYS = ['bits', ...FLAGS.map(([name]) => name)];
const NUL_TEXT = 'libgit2 error: data contained a nul byte that could not be represented as a string';

// Every kind of change at once; rename detection needs files of some size.
function makeWorktree() {
  const dir = fx.emptyRepo();
  const long = Array.from({ length: 20 }, (_, i) => `line ${i}\n`).join('');
  fx.commit(dir, 'base', {
    '.gitignore': '*.log\n', 'clean.txt': 'clean\n', 'modified.txt': 'm\n', 'deleted.txt': 'd\n',
    'idx-old.txt': long, 'wt-old.txt': `${long}x\n`, 'link.txt': 'l\n', 'idx-link.txt': 'il\n',
    'staged-mod.txt': 's\n', 'staged-del.txt': 'sd\n',
  });
  const at = (name) => path.join(dir, name);
  fx.write(dir, 'new.txt', 'n\n');
  fx.write(dir, 'modified.txt', 'm2\n');
  fs.unlinkSync(at('deleted.txt'));
  fx.git(dir, ['mv', 'idx-old.txt', 'idx-new.txt']);
  fs.renameSync(at('wt-old.txt'), at('wt-new.txt'));
  fs.unlinkSync(at('link.txt'));
  fs.symlinkSync('clean.txt', at('link.txt'));
  fs.unlinkSync(at('idx-link.txt'));
  fs.symlinkSync('clean.txt', at('idx-link.txt'));
  fx.git(dir, ['add', 'idx-link.txt']);
  fx.write(dir, 'staged-mod.txt', 's2\n');
  fx.write(dir, 'staged-new.txt', 'sn\n');
  fx.git(dir, ['add', 'staged-mod.txt', 'staged-new.txt']);
  fx.git(dir, ['rm', '-q', 'staged-del.txt']);
  fx.write(dir, 'debug.log', 'log\n');
  fx.write(dir, 'udir/a.txt', 'a\n');
  fx.write(dir, 'udir/b.txt', 'b\n');
  return dir;
}

const DEFAULT = {
  'deleted.txt': S.WT_DELETED, 'idx-link.txt': S.INDEX_TYPECHANGE, 'idx-new.txt': S.INDEX_NEW,
  'idx-old.txt': S.INDEX_DELETED, 'link.txt': S.WT_TYPECHANGE, 'modified.txt': S.WT_MODIFIED, 'new.txt': S.WT_NEW,
  'staged-del.txt': S.INDEX_DELETED, 'staged-mod.txt': S.INDEX_MODIFIED, 'staged-new.txt': S.INDEX_NEW,
  'udir/': S.WT_NEW, 'wt-new.txt': S.WT_NEW, 'wt-old.txt': S.WT_DELETED,
};
function without(map, ...names) {
  const out = { ...map };
  for (const n of names) delete out[n];
  return out;
}
const INDEX_RENAME = { ...without(DEFAULT, 'idx-new.txt'), 'idx-old.txt': S.INDEX_RENAMED };
const WT_RENAME = { ...without(DEFAULT, 'wt-new.txt'), 'wt-old.txt': S.WT_RENAMED };

// path -> bits, refusing duplicate or missing paths.
function bitsByPath(entries) {
  const out = {};
  for (const e of entries) {
    assert.ok('path' in e, 'entry without path');
    assert.ok(!(e.path in out), `duplicate entry ${e.path}`);
    out[e.path] = e.bits;
  }
  return out;
}

let dir;
let repo;
before(() => {
  dir = makeWorktree();
  repo = new Repository(dir);
});

describe('statuses', () => {
  const cases = [
    ['no argument', [], DEFAULT],
    ['undefined', [undefined], DEFAULT],
    ['null', [null], DEFAULT],
    ['an empty object', [{}], DEFAULT],
    ['includeUntracked undefined', [{ includeUntracked: undefined }], DEFAULT],
    ['a non-object, read as an object without the properties', [5], DEFAULT],
    ['every flag false but includeUntracked', [{
      includeIgnored: false, includeUnmodified: false, excludeSubmodules: false, recurseUntrackedDirs: false,
      renamesHeadToIndex: false, renamesIndexToWorkdir: false,
    }], DEFAULT],
    ['extra properties', [{ bogus: 1, includeUntracked: true }], DEFAULT],
    ['includeUntracked false', [{ includeUntracked: false }], without(DEFAULT, 'new.txt', 'udir/', 'wt-new.txt')],
    ['includeIgnored', [{ includeIgnored: true }], { ...DEFAULT, 'debug.log': S.IGNORED }],
    ['includeUnmodified', [{ includeUnmodified: true }], { ...DEFAULT, '.gitignore': 0, 'clean.txt': 0 }],
    ['recurseUntrackedDirs', [{ recurseUntrackedDirs: true }],
      { ...without(DEFAULT, 'udir/'), 'udir/a.txt': S.WT_NEW, 'udir/b.txt': S.WT_NEW }],
    ['renamesHeadToIndex', [{ renamesHeadToIndex: true }], INDEX_RENAME],
    ['renamesIndexToWorkdir', [{ renamesIndexToWorkdir: true }], WT_RENAME],
    ['both rename options', [{ renamesHeadToIndex: true, renamesIndexToWorkdir: true }],
      { ...without(INDEX_RENAME, 'wt-new.txt'), 'wt-old.txt': S.WT_RENAMED }],
    ['an empty pathspec', [{ pathspec: [] }], DEFAULT],
    ['a glob pathspec', [{ pathspec: ['staged-*'] }],
      { 'staged-del.txt': S.INDEX_DELETED, 'staged-mod.txt': S.INDEX_MODIFIED, 'staged-new.txt': S.INDEX_NEW }],
    ['a pathspec of a directory and a file', [{ pathspec: ['udir', 'modified.txt'] }],
      { 'modified.txt': S.WT_MODIFIED, 'udir/': S.WT_NEW }],
    ['a pathspec with includeUntracked false', [{ pathspec: ['udir', 'modified.txt'], includeUntracked: false }],
      { 'modified.txt': S.WT_MODIFIED }],
  ];
  for (const [name, args, expected] of cases) {
    test(name, () => {
      assert.deepStrictEqual(bitsByPath(repo.statuses(...args)), expected);
    });
  }

  test('entries come in path order', () => {
    const paths = repo.statuses({ includeIgnored: true, includeUnmodified: true }).map((e) => e.path);
    assert.deepStrictEqual(paths, [...paths].sort());
  });

  test('a real merge conflict is one conflicted entry', () => {
    const r = new Repository(fx.makeConflictRepo());
    assert.deepStrictEqual(bitsByPath(r.statuses()), { 'both.txt': S.CONFLICTED });
    assert.strictEqual(r.statusFile('both.txt').isConflicted, true);
  });

  test('excludeSubmodules leaves out a changed submodule', () => {
    const inner = fx.emptyRepo('gn-status-inner-');
    fx.commit(inner, 'inner', { 'i.txt': 'i\n' });
    const outer = fx.emptyRepo();
    fx.commit(outer, 'base', { 'a.txt': 'a\n' });
    fx.git(outer, ['-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', inner, 'sub']);
    fx.git(outer, ['commit', '-q', '-m', 'sub']);
    fx.write(outer, 'sub/i.txt', 'changed\n');
    const r = new Repository(outer);
    assert.deepStrictEqual(bitsByPath(r.statuses()), { sub: S.WT_MODIFIED });
    assert.deepStrictEqual(r.statuses({ excludeSubmodules: true }), []);
  });

  test('a clean tree has no entries', () => {
    const clean = fx.emptyRepo();
    fx.commit(clean, 'base', { 'a.txt': 'a\n' });
    assert.deepStrictEqual(new Repository(clean).statuses(), []);
  });

  test('a pathspec with a NUL byte fails before any status work', () => {
    const e = thrown(() => repo.statuses({ pathspec: ['modified.txt', 'a\0b'] }));
    assert.strictEqual(e.message, NUL_TEXT);
    assert.strictEqual(e.code, 'GenericError');
  });
});

describe('StatusEntry objects', () => {
  test('properties: bits, twelve booleans, path, all plain data properties', () => {
    for (const entry of repo.statuses({ includeIgnored: true, includeUnmodified: true, renamesHeadToIndex: true })) {
      assert.deepStrictEqual(Object.keys(entry), [...ENTRY_KEYS, 'path']);
      assert.strictEqual(Object.getPrototypeOf(entry), Object.prototype);
      for (const key of Object.keys(entry)) {
        const d = Object.getOwnPropertyDescriptor(entry, key);
        assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
      }
      assert.strictEqual(entry.bits & ~0xdf9f, 0);
      for (const [name, bit] of FLAGS) assert.strictEqual(entry[name], (entry.bits & bit) !== 0, `${entry.path} ${name}`);
    }
  });

  test('a path that is not UTF-8 leaves the entry without a path property', () => {
    const d = fx.emptyRepo();
    fx.commit(d, 'base', { 'a.txt': 'a\n' });
    fs.writeFileSync(Buffer.concat([Buffer.from(`${d}/bad`), Buffer.from([0xff]), Buffer.from('.txt')]), 'x\n');
    const entries = new Repository(d).statuses();
    assert.strictEqual(entries.length, 1);
    assert.deepStrictEqual(Object.keys(entries[0]), ENTRY_KEYS);
    assert.strictEqual(entries[0].bits, S.WT_NEW);
  });
});

describe('statusFile', () => {
  const checks = [
    ['', 'repo path should not be empty'],
    ['/abs', 'repo path `/abs` should be relative'],
    ['.', 'repo path `.` should not start with `.`'],
    ['./clean.txt', 'repo path `./clean.txt` should not start with `.`'],
    ['..', 'repo path `..` should not start with `..`'],
    ['../clean.txt', 'repo path `../clean.txt` should not start with `..`'],
    ['clean\0.txt', 'data contained a nul byte that could not be represented as a string'],
  ];
  for (const [p, text] of checks) {
    test(`refuses ${JSON.stringify(p)}`, () => {
      const e = thrown(() => repo.statusFile(p));
      assert.strictEqual(e.message, `libgit2 error: ${text}`);
      assert.strictEqual(e.code, 'GenericError');
    });
  }

  const answers = [
    ['clean.txt', 0],
    ['.gitignore', 0],
    ['modified.txt', S.WT_MODIFIED],
    ['new.txt', S.WT_NEW],
    ['staged-mod.txt', S.INDEX_MODIFIED],
    ['deleted.txt', S.WT_DELETED],
    ['debug.log', S.IGNORED],
    ['link.txt', S.WT_TYPECHANGE],
  ];
  for (const [p, bits] of answers) {
    test(`answers ${p}`, () => {
      const entry = repo.statusFile(p);
      assert.deepStrictEqual(Object.keys(entry), [...ENTRY_KEYS, 'path']);
      assert.strictEqual(entry.bits, bits);
      assert.strictEqual(entry.path, p);
      for (const [name, bit] of FLAGS) assert.strictEqual(entry[name], (bits & bit) !== 0, name);
    });
  }

  test('libgit2 failures keep their codes', () => {
    for (const [p, code] of [['missing.txt', 'NotFound'], ['udir', 'Ambiguous'], ['udir/./a.txt', 'NotFound']]) {
      const e = thrown(() => repo.statusFile(p));
      assert.strictEqual(e.code, code, p);
      assert.match(e.message, /^libgit2 error: /);
      assert.doesNotMatch(e.message, /repo path/);
    }
  });
});

describe('option reader', () => {
  const bad = [
    [{ includeUntracked: null }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `null` into boolean on StatusOptions.includeUntracked'],
    [{ includeIgnored: 1 }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `number` into boolean on StatusOptions.includeIgnored'],
    [{ renamesIndexToWorkdir: 'yes' }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `string` into boolean on StatusOptions.renamesIndexToWorkdir'],
    [{ pathspec: 'modified.txt' }, 'ArrayExpected', 'Failed to get Array length on StatusOptions.pathspec'],
    [{ pathspec: null }, 'ArrayExpected', 'Failed to get Array length on StatusOptions.pathspec'],
    [{ pathspec: ['a.txt', 2] }, 'StringExpected',
      'Failed to convert JavaScript value `2` into string on StatusOptions.pathspec'],
    // The first failure in reading order wins.
    [{ pathspec: 1, excludeSubmodules: null }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `null` into boolean on StatusOptions.excludeSubmodules'],
  ];
  for (const [options, code, message] of bad) {
    test(`refuses ${JSON.stringify(options)}`, () => {
      for (const call of [() => repo.statuses(options), () => repo.statusesAsync(options)]) {
        const e = thrown(call);
        assert.strictEqual(e.code, code);
        assert.strictEqual(e.message, message);
      }
    });
  }

  test('reads each property once, in order, and stops at a throwing getter', () => {
    const order = [];
    const names = ['includeUntracked', 'includeIgnored', 'includeUnmodified', 'excludeSubmodules',
      'recurseUntrackedDirs', 'renamesHeadToIndex', 'renamesIndexToWorkdir', 'pathspec'];
    const options = {};
    for (const n of names) Object.defineProperty(options, n, { configurable: true, get: () => { order.push(n); return undefined; } });
    repo.statuses(options);
    assert.deepStrictEqual(order, names);

    order.length = 0;
    const boom = new Error('boom');
    Object.defineProperty(options, 'includeUnmodified', { get: () => { order.push('includeUnmodified'); throw boom; } });
    assert.strictEqual(thrown(() => repo.statuses(options)), boom);
    assert.deepStrictEqual(order, names.slice(0, 3));
  });
});

describe('disposed repository', () => {
  test('both methods refuse; malformed options are reported first', () => {
    const r = new Repository(dir);
    r.dispose();
    for (const call of [() => r.statuses(), () => r.statusFile('clean.txt'), () => r.statusesAsync()]) {
      const e = thrown(call);
      assert.strictEqual(e.message, DISPOSED_TEXT);
      assert.strictEqual(e.code, 'GenericError');
    }
    assert.strictEqual(thrown(() => r.statuses({ includeIgnored: null })).code, 'BooleanExpected');
  });
});

describe('statusesAsync', () => {
  const optionSets = [undefined, { includeIgnored: true, includeUnmodified: true }, { renamesHeadToIndex: true },
    { pathspec: ['udir', 'modified.txt'], includeUntracked: false }];
  for (const options of optionSets) {
    test(`resolves like statuses with ${JSON.stringify(options)}`, async () => {
      const p = repo.statusesAsync(options);
      assert.ok(p instanceof Promise);
      assert.deepStrictEqual(await p, repo.statuses(options));
    });
  }

  test('a conflicted tree resolves like its twin', async () => {
    const r = new Repository(fx.makeConflictRepo());
    assert.deepStrictEqual(await r.statusesAsync(null, null), r.statuses());
  });

  test('a NUL byte in the pathspec rejects with the twin\'s error', async () => {
    await assert.rejects(repo.statusesAsync({ pathspec: ['a\0b'] }), { message: NUL_TEXT, code: 'GenericError' });
  });

  test('disposing right after the call does not affect the task', async () => {
    const r = new Repository(dir);
    const p = r.statusesAsync();
    r.dispose();
    assert.deepStrictEqual(await p, repo.statuses());
  });
});
