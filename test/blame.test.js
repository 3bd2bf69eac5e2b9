'use strict';
const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Repository } = require('..');
const fx = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');
const { DISPOSED_TEXT } = require('./helpers/messages');

const HUNK_KEYS = ['linesInHunk', 'finalCommitId', 'finalStartLine', 'finalTime', 'origCommitId', 'origStartLine',
  'isBoundary', 'finalAuthorName', 'finalAuthorEmail', 'origPath'];
const T = { c1: 1000000000, c2: 1000000100, c3: 1000000200, c4: 1000000300, side: 1000000400, c5: 1000000500,
  merge: 1000000600 };

// poem.txt: line 1 changed on a merged side branch, line 2 rewritten and
// then only its whitespace changed, line 3 from the root, lines 4-5 added.
function makeBlameRepo() {
  const dir = fx.emptyRepo('gn-blame-repo-');
  const ids = {};
  const at = (name, author) => ({ seconds: T[name], author });
  ids.c1 = fx.commit(dir, 'c1', { 'poem.txt': 'one\ntwo\nthree\n' }, at('c1', ['Ada', 'ada@example.com']));
  ids.c2 = fx.commit(dir, 'c2', { 'poem.txt': 'one\nTWO\nthree\n' }, at('c2', ['Bob', 'bob@example.com']));
  ids.c3 = fx.commit(dir, 'c3', { 'poem.txt': 'one\nTWO\nthree\nfour\nfive\n' }, at('c3', ['Cy', 'cy@example.com']));
  ids.c4 = fx.commit(dir, 'c4', { 'poem.txt': 'one\nTWO  \nthree\nfour\nfive\n' }, at('c4', ['Dee', 'dee@example.com']));
  fx.git(dir, ['checkout', '-q', '-b', 'side']);
  ids.side = fx.commit(dir, 'side', { 'poem.txt': 'ONE\nTWO  \nthree\nfour\nfive\n' },
    at('side', ['Eve', 'eve@example.com']));
  fx.git(dir, ['checkout', '-q', 'main']);
  ids.c5 = fx.commit(dir, 'c5', { 'other.txt': 'o\n' }, at('c5', ['Fay', 'fay@example.com']));
  const date = `${T.merge} +0000`;
  fx.git(dir, ['merge', '-q', '--no-ff', '-m', 'merge', 'side'], {
    env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date, GIT_AUTHOR_NAME: 'Gus', GIT_AUTHOR_EMAIL: 'gus@example.com' },
  });
  ids.merge = fx.git(dir, ['rev-parse', 'HEAD']).trim();
  fx.write(dir, '.mailmap', 'Ada Lovelace <ada@example.com>\n');
  return { dir, ids };
}

const AUTHORS = { c1: 'Ada', c2: 'Bob', c3: 'Cy', c4: 'Dee', side: 'Eve', c5: 'Fay', merge: 'Gus' };

let dir;
let ids;
let repo;
let names;
before(() => {
  ({ dir, ids } = makeBlameRepo());
  repo = new Repository(dir);
  names = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
});

// [start, lines, commit name, boundary] per hunk; also checks the fields
// that follow from the commit.
function summary(hunks, { mailmap = false } = {}) {
  return hunks.map((h) => {
    const name = names[h.finalCommitId];
    assert.strictEqual(h.origCommitId, h.finalCommitId);
    assert.strictEqual(h.origStartLine, h.finalStartLine);
    assert.strictEqual(h.origPath, 'poem.txt');
    assert.strictEqual(h.finalTime.getTime(), T[name] * 1000);
    const author = mailmap && name === 'c1' ? 'Ada Lovelace' : AUTHORS[name];
    assert.strictEqual(h.finalAuthorName, author);
    assert.strictEqual(h.finalAuthorEmail, `${AUTHORS[name].toLowerCase()}@example.com`);
    return [h.finalStartLine, h.linesInHunk, name, h.isBoundary];
  });
}

const HEAD_HUNKS = [[1, 1, 'side', false], [2, 1, 'c4', false], [3, 1, 'c1', true], [4, 2, 'c3', false]];

describe('blameFile', () => {
  test('a file with several hunks, as git blame sees it', () => {
    assert.deepStrictEqual(summary(repo.blameFile('poem.txt')), HEAD_HUNKS);
    const porcelain = fx.git(dir, ['blame', '--porcelain', 'poem.txt']);
    const starts = porcelain.split('\n').filter((l) => /^[0-9a-f]{40} \d+ \d+ \d+$/.test(l)).map((l) => l.split(' '));
    assert.deepStrictEqual(starts.map(([id, , line, n]) => [Number(line), Number(n), names[id]]),
      HEAD_HUNKS.map(([s, n, c]) => [s, n, c]));
  });

  // Options that must not change anything, and each option's own effect.
  const cases = [
    ['no options', () => undefined, HEAD_HUNKS],
    ['null', () => null, HEAD_HUNKS],
    ['an empty object', () => ({}), HEAD_HUNKS],
    ['every property undefined', () => ({ firstParent: undefined, newestCommit: undefined, minLine: undefined }),
      HEAD_HUNKS],
    ['every flag false', () => ({
      trackCopiesSameFile: false, trackCopiesSameCommitMoves: false, firstParent: false, useMailmap: false,
      ignoreWhitespace: false,
    }), HEAD_HUNKS],
    ['the copy-tracking flags', () => ({ trackCopiesSameFile: true, trackCopiesSameCommitMoves: true }), HEAD_HUNKS],
    ['ignoreWhitespace', () => ({ ignoreWhitespace: true }),
      [[1, 1, 'side', false], [2, 1, 'c2', false], [3, 1, 'c1', true], [4, 2, 'c3', false]]],
    ['firstParent', () => ({ firstParent: true }),
      [[1, 1, 'merge', false], [2, 1, 'c4', false], [3, 1, 'c1', true], [4, 2, 'c3', false]]],
    ['newestCommit', () => ({ newestCommit: ids.c2 }), [[1, 1, 'c1', true], [2, 1, 'c2', false], [3, 1, 'c1', true]]],
    ['oldestCommit', () => ({ oldestCommit: ids.c2 }),
      [[1, 1, 'side', false], [2, 1, 'c4', false], [3, 1, 'c2', true], [4, 2, 'c3', false]]],
    ['minLine and maxLine', () => ({ minLine: 2, maxLine: 3 }), [[2, 1, 'c4', false], [3, 1, 'c1', true]]],
  ];
  for (const [name, options, expected] of cases) {
    test(name, () => {
      assert.deepStrictEqual(summary(repo.blameFile('poem.txt', options())), expected);
    });
  }

  test('useMailmap', () => {
    assert.deepStrictEqual(summary(repo.blameFile('poem.txt', { useMailmap: true }), { mailmap: true }), HEAD_HUNKS);
  });

  test('a short newestCommit is a zero-padded id, not an abbreviation', () => {
    const e = thrown(() => repo.blameFile('poem.txt', { newestCommit: ids.c2.slice(0, 7) }));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.includes(`${ids.c2.slice(0, 7)}${'0'.repeat(33)}`), e.message);
  });

  test('a path that the newest commit does not hold fails in libgit2\'s words, before libgit2 runs', async () => {
    const missing = (p) => ({ message: `libgit2 error: the path '${p}' does not exist in the given tree; class=Tree (14); code=NotFound (-3)`, code: 'NotFound' });
    const errorOf = (fn) => { const e = thrown(fn); return { message: e.message, code: e.code }; };
    assert.deepStrictEqual(errorOf(() => repo.blameFile('missing.txt')), missing('missing.txt'));
    assert.deepStrictEqual(errorOf(() => repo.blameLine('nope', 1)), missing('nope'));
    assert.deepStrictEqual(errorOf(() => repo.blameFile('other.txt', { newestCommit: ids.c4 })), missing('other.txt'));
    assert.deepStrictEqual(errorOf(() => repo.blameFile('poem.txt/x')), {
      message: "libgit2 error: the path 'poem.txt' exists but is not a tree; class=Tree (14); code=NotFound (-3)", code: 'NotFound' });
    const e = await repo.blameFileAsync('nope').then(() => assert.fail('resolved'), (x) => x);
    assert.deepStrictEqual({ message: e.message, code: e.code }, missing('nope'));
  });

  test('line bounds outside the file fail as git fails them; bounds inside it answer their lines', async () => {
    const d = fx.emptyRepo('gn-blame-bounds-');
    fx.commit(d, 'c1', { 'one.txt': 'x\n', 'open.txt': 'x\ny', 'empty.txt': '' });
    const r = new Repository(d);
    const invalid = (message) => ({ message, code: 'InvalidArg' });
    const cases = [
      [repo, 'poem.txt', { minLine: 3, maxLine: 2 }, invalid('minLine (3) is greater than maxLine (2)')],
      [repo, 'poem.txt', { minLine: 6 }, invalid('file poem.txt has only 5 lines')],
      [repo, 'poem.txt', { maxLine: 6 }, invalid('file poem.txt has only 5 lines')],
      [repo, 'poem.txt', { minLine: 2, maxLine: 4294967295 }, invalid('file poem.txt has only 5 lines')],
      [repo, 'poem.txt', { maxLine: 4, newestCommit: ids.c1 }, invalid('file poem.txt has only 3 lines')],
      [repo, 'poem.txt', { minLine: 5, maxLine: 5 }, [[5, 1]]],
      [repo, 'poem.txt', { minLine: 0, maxLine: 0 }, [[1, 1], [2, 1], [3, 1], [4, 2]]],
      [r, 'one.txt', { maxLine: 2 }, invalid('file one.txt has only 1 line')],
      // A last line without its newline is a line.
      [r, 'open.txt', { minLine: 2 }, [[2, 1]]],
      [r, 'open.txt', { maxLine: 3 }, invalid('file open.txt has only 2 lines')],
      [r, 'empty.txt', { minLine: 1 }, invalid('file empty.txt has only 0 lines')],
    ];
    for (const [on, file, options, expected] of cases) {
      const label = `${file} ${JSON.stringify(options)}`;
      if (Array.isArray(expected)) {
        assert.deepStrictEqual(on.blameFile(file, options).map((h) => [h.finalStartLine, h.linesInHunk]), expected, label);
        continue;
      }
      for (const call of [() => on.blameFile(file, options), () => on.blameLine(file, 1, options)]) {
        const e = thrown(call);
        assert.deepStrictEqual({ message: e.message, code: e.code }, expected, label);
      }
      const e = await on.blameFileAsync(file, options).then(() => assert.fail('resolved'), (x) => x);
      assert.deepStrictEqual({ message: e.message, code: e.code }, expected, label);
    }
  });

  test('in a partial clone, blobs that older commits need and the clone lacks fail the blame', async () => {
    const server = fx.emptyRepo('gn-blame-server-');
    fx.commit(server, 'c1', { 'f.txt': 'one\ntwo\nthree\n' });
    fx.commit(server, 'c2', { 'f.txt': 'one\nTWO\nthree\n' });
    const c3 = fx.commit(server, 'c3', { 'g.txt': 'new\n' });
    const older = fx.git(server, ['rev-parse', 'HEAD~2:f.txt']).trim();
    fx.git(server, ['config', 'uploadpack.allowFilter', 'true']);
    const clone = path.join(fx.tempDir('gn-blame-partial-'), 'clone');
    // Only the blobs of the checkout come along; nothing here fetches more.
    fx.git(server, ['clone', '-q', '--filter=blob:none', `file://${server}`, clone]);
    const r = new Repository(clone);
    const expected = {
      message: `libgit2 error: object not found - cannot read header for (${older}); class=Odb (9); code=NotFound (-3)`,
      code: 'NotFound',
    };
    for (const call of [() => r.blameFile('f.txt'), () => r.blameLine('f.txt', 1)]) {
      const e = thrown(call);
      assert.deepStrictEqual({ message: e.message, code: e.code }, expected);
    }
    const e = await r.blameFileAsync('f.txt').then(() => assert.fail('resolved'), (x) => x);
    assert.deepStrictEqual({ message: e.message, code: e.code }, expected);
    // A file whose history the clone holds whole is blamed.
    assert.deepStrictEqual(r.blameFile('g.txt').map((h) => [h.linesInHunk, h.finalCommitId]), [[1, c3.trim()]]);
  });

  test('a final time past the last representable second fails the whole blame', () => {
    const d = fx.emptyRepo('gn-blame-far-');
    fx.commit(d, 'c1', { 'f.txt': 'x\n' });
    const tree = fx.git(d, ['rev-parse', 'HEAD^{tree}']).trim();
    const literal = (seconds) => fx.git(d, ['hash-object', '-t', 'commit', '-w', '--stdin', '--literally'], {
      input: `tree ${tree}\nauthor Zed <z@example.com> ${seconds} +0000\ncommitter Zed <z@example.com> 1 +0000\n\nfar\n`,
    });
    const last = literal(8210266876799);
    fx.git(d, ['update-ref', 'refs/heads/main', literal(8210266876800)]);
    const r = new Repository(d);
    const e = thrown(() => r.blameFile('f.txt'));
    assert.deepStrictEqual([e.message, e.code], ['Invalid blame final time', 'GenericError']);
    assert.strictEqual(r.blameFile('f.txt', { newestCommit: last })[0].finalTime.getTime(), 8210266876799000);
  });
});

describe('BlameHunk objects', () => {
  test('ten plain data properties in order', () => {
    for (const hunk of repo.blameFile('poem.txt')) {
      assert.deepStrictEqual(Object.keys(hunk), HUNK_KEYS);
      assert.strictEqual(Object.getPrototypeOf(hunk), Object.prototype);
      for (const key of HUNK_KEYS) {
        const d = Object.getOwnPropertyDescriptor(hunk, key);
        assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], key);
      }
      assert.ok(hunk.finalTime instanceof Date);
      assert.match(hunk.finalCommitId, /^[0-9a-f]{40}$/);
    }
  });
});

describe('blameLine', () => {
  const lines = [[0, null], [1, 'side'], [2, 'c4'], [3, 'c1'], [4, 'c3'], [5, 'c3'], [6, null], [4294967295, null]];
  for (const [line, commit] of lines) {
    test(`line ${line}`, () => {
      const hunk = repo.blameLine('poem.txt', line);
      if (commit === null) {
        assert.strictEqual(hunk, null);
        return;
      }
      assert.strictEqual(names[hunk.finalCommitId], commit);
      assert.deepStrictEqual(hunk, repo.blameFile('poem.txt').find((h) => h.finalCommitId === hunk.finalCommitId));
    });
  }

  test('takes the options', () => {
    assert.strictEqual(names[repo.blameLine('poem.txt', 2, { ignoreWhitespace: true }).finalCommitId], 'c2');
    assert.strictEqual(repo.blameLine('poem.txt', 4, { newestCommit: ids.c2 }), null);
  });
});

describe('failures and their order', () => {
  const PATHS = [
    ['', 'repo path should not be empty'],
    ['/poem.txt', 'repo path `/poem.txt` should be relative'],
    ['./poem.txt', 'repo path `./poem.txt` should not start with `.`'],
    ['../poem.txt', 'repo path `../poem.txt` should not start with `..`'],
    ['poem\0.txt', 'data contained a nul byte that could not be represented as a string'],
  ];
  for (const [p, text] of PATHS) {
    test(`the path ${JSON.stringify(p)} is refused`, () => {
      for (const call of [() => repo.blameFile(p), () => repo.blameLine(p, 1)]) {
        const e = thrown(call);
        assert.deepStrictEqual([e.message, e.code], [`libgit2 error: ${text}`, 'GenericError']);
      }
    });
  }

  test('a bad newestCommit is reported before the path, and oldestCommit is then not examined', () => {
    for (const call of [
      () => repo.blameFile('', { newestCommit: 'zz', oldestCommit: 'yy' }),
      () => repo.blameLine('', 1, { newestCommit: 'zz', oldestCommit: 'yy' }),
    ]) {
      const e = thrown(call);
      assert.strictEqual(e.code, 'GenericError');
      assert.match(e.message, /^Invalid newest_commit OID \[zz\]: .+/);
    }
    const e = thrown(() => repo.blameFile('poem.txt', { oldestCommit: 'yy' }));
    assert.match(e.message, /^Invalid oldest_commit OID \[yy\]: .+/);
    assert.match(thrown(() => repo.blameFile('poem.txt', { newestCommit: '' })).message, /^Invalid newest_commit OID \[\]: /);
  });

  test('the disposed check comes before the options and the path', () => {
    const r = new Repository(dir);
    r.dispose();
    for (const call of [() => r.blameFile('', { newestCommit: 'zz' }), () => r.blameLine('', 1, { newestCommit: 'zz' }),
      () => r.blameFileAsync('poem.txt')]) {
      const e = thrown(call);
      assert.deepStrictEqual([e.message, e.code], [DISPOSED_TEXT, 'GenericError']);
    }
    assert.strictEqual(thrown(() => r.blameFile('poem.txt', { firstParent: null })).code, 'BooleanExpected');
  });

  const BAD_OPTIONS = [
    [{ trackCopiesSameFile: null }, 'BooleanExpected', 'value of type `null` into boolean on BlameOptions.trackCopiesSameFile'],
    [{ newestCommit: 5 }, 'StringExpected', 'value `5` into string on BlameOptions.newestCommit'],
    [{ oldestCommit: null }, 'StringExpected', 'value `null` into string on BlameOptions.oldestCommit'],
    [{ ignoreWhitespace: 'yes' }, 'BooleanExpected', 'value of type `string` into boolean on BlameOptions.ignoreWhitespace'],
    [{ minLine: '2' }, 'NumberExpected', 'value of type `string` into number on BlameOptions.minLine'],
    [{ maxLine: null }, 'NumberExpected', 'value of type `null` into number on BlameOptions.maxLine'],
    [{ maxLine: null, useMailmap: 0 }, 'BooleanExpected', 'value of type `number` into boolean on BlameOptions.useMailmap'],
  ];
  for (const [options, code, tail] of BAD_OPTIONS) {
    test(`the options ${JSON.stringify(options)} are refused while reading`, () => {
      for (const call of [() => repo.blameFile('poem.txt', options), () => repo.blameLine('poem.txt', 1, options),
        () => repo.blameFileAsync('poem.txt', options)]) {
        const e = thrown(call);
        assert.strictEqual(e.code, code);
        assert.strictEqual(e.message, `Failed to convert JavaScript ${tail}`);
      }
    });
  }

  test('the line argument must be a number', () => {
    assert.strictEqual(thrown(() => repo.blameLine('poem.txt', '1')).code, 'NumberExpected');
  });
});

describe('blameFileAsync', () => {
  const optionSets = [undefined, { ignoreWhitespace: true }, { firstParent: true, minLine: 1, maxLine: 2 },
    { useMailmap: true }];
  for (const options of optionSets) {
    test(`resolves like blameFile with ${JSON.stringify(options)}`, async () => {
      const p = repo.blameFileAsync('poem.txt', options);
      assert.ok(p instanceof Promise);
      assert.deepStrictEqual(await p, repo.blameFile('poem.txt', options));
    });
  }

  test('an invalid newestCommit rejects, it does not throw', async () => {
    const p = repo.blameFileAsync('poem.txt', { newestCommit: 'zz' });
    assert.ok(p instanceof Promise);
    const twin = thrown(() => repo.blameFile('poem.txt', { newestCommit: 'zz' }));
    await assert.rejects(p, { message: twin.message, code: twin.code });
  });

  test('a refused path rejects with the twin\'s error', async () => {
    await assert.rejects(repo.blameFileAsync('../poem.txt'),
      { message: 'libgit2 error: repo path `../poem.txt` should not start with `..`', code: 'GenericError' });
  });
});

// Per final line: [commit name, line in that commit's file, that file's path].
function lineOrigins(hunks, names) {
  const out = [];
  for (const h of hunks) {
    for (let i = 0; i < h.linesInHunk; i++) out.push([names[h.finalCommitId], h.origStartLine + i, h.origPath]);
  }
  return out;
}

function gitLineOrigins(d, file, names) {
  const text = fx.git(d, ['blame', '--porcelain', 'HEAD', '--', file]);
  const fileOf = {};
  const out = [];
  let cur;
  for (const l of text.split('\n')) {
    const m = /^([0-9a-f]{40}) (\d+) \d+/.exec(l);
    if (m) cur = { id: m[1], line: Number(m[2]) };
    else if (l.startsWith('filename ')) fileOf[cur.id] = l.slice('filename '.length);
    else if (l.startsWith('\t')) out.push([names[cur.id], cur.line, fileOf[cur.id]]);
  }
  return out;
}

const lines = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}\n`).join('');

describe('blame across renames and merges', () => {
  // Each case builds its history and names the expected origin of every
  // line, which git gives as well.
  const cases = [
    ['a file renamed with a change, then changed again', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'old.txt': lines('line', 10) }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'old.txt': lines('line', 10).replace('line 2\n', 'line two\n') }, { seconds: T.c2 });
      fx.git(d, ['mv', 'old.txt', 'new.txt']);
      ids.c3 = fx.commit(d, 'c3', { 'new.txt': `${lines('line', 10).replace('line 2\n', 'line two\n')}line 11\n` },
        { seconds: T.c3 });
      ids.c4 = fx.commit(d, 'c4', { 'new.txt': `${lines('line', 10).replace('line 2\n', 'line two\n').replace('line 9\n', 'line nine\n')}line 11\n` },
        { seconds: T.c4 });
      return { ids, file: 'new.txt' };
    }, [['c1', 1, 'old.txt'], ['c2', 2, 'old.txt'], ...[3, 4, 5, 6, 7, 8].map((n) => ['c1', n, 'old.txt']),
      ['c4', 9, 'new.txt'], ['c1', 10, 'old.txt'], ['c3', 11, 'new.txt']]],
    ['a file added on a side branch and merged', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'base.txt': 'base\n' }, { seconds: T.c1 });
      fx.git(d, ['checkout', '-q', '-b', 'side']);
      ids.side = fx.commit(d, 'side', { 'side.txt': lines('side', 3) }, { seconds: T.side });
      fx.git(d, ['checkout', '-q', 'main']);
      ids.c2 = fx.commit(d, 'c2', { 'base.txt': 'base\nmore\n' }, { seconds: T.c2 });
      fx.git(d, ['merge', '-q', '--no-ff', '-m', 'merge', 'side'], { env: { GIT_AUTHOR_DATE: `${T.merge} +0000`, GIT_COMMITTER_DATE: `${T.merge} +0000` } });
      ids.merge = fx.git(d, ['rev-parse', 'HEAD']).trim();
      return { ids, file: 'side.txt' };
    }, [1, 2, 3].map((n) => ['side', n, 'side.txt'])],
    ['a file added by the merge commit itself', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'a.txt': 'a\n' }, { seconds: T.c1 });
      fx.git(d, ['checkout', '-q', '-b', 'side']);
      ids.side = fx.commit(d, 'side', { 'b.txt': 'b\n' }, { seconds: T.side });
      fx.git(d, ['checkout', '-q', 'main']);
      ids.c2 = fx.commit(d, 'c2', { 'a.txt': 'a\nA\n' }, { seconds: T.c2 });
      fx.git(d, ['merge', '-q', '--no-ff', '--no-commit', 'side']);
      fx.write(d, 'merged.txt', 'from the merge\nsecond\n');
      fx.git(d, ['add', 'merged.txt']);
      fx.git(d, ['commit', '-q', '-m', 'merge'], { env: { GIT_AUTHOR_DATE: `${T.merge} +0000`, GIT_COMMITTER_DATE: `${T.merge} +0000` } });
      ids.merge = fx.git(d, ['rev-parse', 'HEAD']).trim();
      return { ids, file: 'merged.txt' };
    }, [['merge', 1, 'merged.txt'], ['merge', 2, 'merged.txt']]],
    // The change check took the path as a glob pattern: a change of a1.txt
    // stopped the history of a[1].txt at that commit.
    ['a name with glob characters beside a name it matches', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'a[1].txt': lines('glob', 3), 'a1.txt': 'x\n' }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'a1.txt': 'y\n' }, { seconds: T.c2 });
      ids.c3 = fx.commit(d, 'c3', { 'a[1].txt': `${lines('glob', 3)}glob 4\n` }, { seconds: T.c3 });
      return { ids, file: 'a[1].txt' };
    }, [['c1', 1, 'a[1].txt'], ['c1', 2, 'a[1].txt'], ['c1', 3, 'a[1].txt'], ['c3', 4, 'a[1].txt']]],
    // Every name the file had was matched against every older commit: the
    // deletion of another file that once had the new name took the lines.
    ['a rename onto a name that an older, deleted file had', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'a.txt': lines('a', 6), 'b.txt': lines('other', 6) }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'b.txt': null, 'c.txt': 'c\n' }, { seconds: T.c2 });
      fx.git(d, ['mv', 'a.txt', 'b.txt']);
      ids.c3 = fx.commit(d, 'c3', {}, { seconds: T.c3 });
      ids.c4 = fx.commit(d, 'c4', { 'b.txt': `${lines('a', 6)}a 7\n` }, { seconds: T.c4 });
      return { ids, file: 'b.txt' };
    }, [...[1, 2, 3, 4, 5, 6].map((n) => ['c1', n, 'a.txt']), ['c4', 7, 'b.txt']]],
  ];
  for (const [name, build, expected] of cases) {
    test(name, async () => {
      const d = fx.emptyRepo('gn-blame-history-');
      const { ids: built, file } = build(d);
      const byId = Object.fromEntries(Object.entries(built).map(([k, v]) => [v.trim(), k]));
      const r = new Repository(d);
      assert.deepStrictEqual(gitLineOrigins(d, file, byId), expected, 'git');
      assert.deepStrictEqual(lineOrigins(r.blameFile(file), byId), expected);
      assert.deepStrictEqual(lineOrigins(await r.blameFileAsync(file), byId), expected);
    });
  }
});

// libgit2 pairs the added and deleted files of a commit as a whole: an
// added file may lose the deleted file it resembles most to another added
// file that resembles it more, and then take its next best one. git looks
// at the blamed path alone, so it answers the first two cases otherwise.
describe('blame when added files compete for a deleted one', () => {
  const base = lines('line', 10);
  const changed = (text, ...numbers) => numbers.reduce((t, n) => t.replace(`line ${n}\n`, `line ${n} changed\n`), text);
  const cases = [
    ['another added file is an exact copy: the blamed file is no rename', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'a.txt': base }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'a.txt': null, 'b.txt': changed(base, 3, 8), 'c.txt': base }, { seconds: T.c2 });
      return { ids, file: 'b.txt' };
    }, Array.from({ length: 10 }, (_, i) => ['c2', i + 1, 'b.txt']),
    [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => ([3, 8].includes(n) ? ['c2', n, 'b.txt'] : ['c1', n, 'a.txt']))],
    ['another added file takes the best match: the blamed file takes its next best', (d) => {
      const ids = {};
      const y = `${lines('line', 7)}y 1\ny 2\ny 3\n`;
      ids.c1 = fx.commit(d, 'c1', { 'x.txt': base, 'y.txt': y }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'x.txt': null, 'y.txt': null, 'b.txt': changed(base, 9), 'c.txt': base },
        { seconds: T.c2 });
      return { ids, file: 'b.txt' };
    }, [...[1, 2, 3, 4, 5, 6, 7].map((n) => ['c1', n, 'y.txt']), ['c2', 8, 'b.txt'], ['c2', 9, 'b.txt'],
      ['c2', 10, 'b.txt']],
    [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => (n === 9 ? ['c2', n, 'b.txt'] : ['c1', n, 'x.txt']))],
    ['another added file is a worse match: the blamed file keeps the source', (d) => {
      const ids = {};
      ids.c1 = fx.commit(d, 'c1', { 'a.txt': base }, { seconds: T.c1 });
      ids.c2 = fx.commit(d, 'c2', { 'a.txt': null, 'b.txt': changed(base, 5), 'c.txt': changed(base, 2, 4, 6, 8) },
        { seconds: T.c2 });
      return { ids, file: 'b.txt' };
    }, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => (n === 5 ? ['c2', n, 'b.txt'] : ['c1', n, 'a.txt'])), null],
  ];
  for (const [name, build, expected, gitExpected] of cases) {
    test(name, async () => {
      const d = fx.emptyRepo('gn-blame-compete-');
      const { ids: built, file } = build(d);
      const byId = Object.fromEntries(Object.entries(built).map(([k, v]) => [v.trim(), k]));
      const r = new Repository(d);
      assert.deepStrictEqual(gitLineOrigins(d, file, byId), gitExpected ?? expected, 'git');
      assert.deepStrictEqual(lineOrigins(r.blameFile(file), byId), expected);
      assert.deepStrictEqual(lineOrigins(await r.blameFileAsync(file), byId), expected);
    });
  }
});

describe('reading a blame ahead', () => {
  // The native check reads ahead what the blame of dir2/f.txt asks for: the
  // walk reaches the rename (from dir1/f.txt) after 3 commits, waits for the
  // blame to find it, and then goes on along the old path: 9 commits in all,
  // both sides of the merge included. Before the rename the blame reads one
  // version of the file from a parent (the one before the last change).
  test('the walk follows the blame past a rename and a merge, and changes no answer',
    { skip: process.platform !== 'linux' }, () => {
      const { spawnSync } = require('node:child_process');
      const f = new fx.Fixture();
      const text = (changed) => Array.from({ length: 10 }, (_, i) => changed[i + 1] || `line ${i + 1}\n`).join('');
      f.commit({ files: { 'dir1/f.txt': text({}) } });
      f.commit({ files: { 'dir1/f.txt': text({ 2: 'two\n' }) } });
      f.branch('side');
      f.commit({ files: { 'dir1/f.txt': text({ 2: 'two\n', 3: 'three\n' }) } });
      f.commit({ branch: 'side', files: { 'dir1/f.txt': text({ 2: 'two\n', 8: 'eight\n' }) } });
      f.checkout(fx.DEFAULT_BRANCH);
      const date = `${fx.BASE_TIME + 4 * fx.STEP + 1} +0000`;
      f.gitWith({ env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date } }, 'merge', '-q', '--no-ff', '-m', 'merge', 'side');
      const merged = text({ 2: 'two\n', 3: 'three\n', 8: 'eight\n' });
      f.ids.push(f.git('rev-parse', 'HEAD'));
      f.commit({ files: { 'other.txt': 'other\n' } });
      f.commit({ files: { 'dir1/f.txt': null, 'dir2/f.txt': merged } });
      // The newest two stay loose, as a user's own commits on a clone do.
      f.git('repack', '-adq');
      f.commit({ files: { 'dir2/f.txt': text({ 2: 'two\n', 3: 'three\n', 8: 'eight\n', 10: 'ten\n' }) } });
      f.commit({ files: { 'other.txt': 'other, again\n' } });
      const bin = path.join(path.dirname(fx.ADDON), 'blame_read_ahead_test');
      const r = spawnSync(bin, [f.dir, 'dir2/f.txt', '3', '9', '1'], { encoding: 'utf8' });
      assert.strictEqual(r.error, undefined);
      assert.strictEqual(r.status, 0, r.stdout + r.stderr);
    });
});
