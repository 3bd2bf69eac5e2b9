'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { git: cli, historyRepo } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT } = require('./helpers/messages');
const { inChild, runNode } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

describe('Signature', () => {
  test('has the members of its class table; now is static', () => {
    assert.deepStrictEqual(Object.keys(git.Signature.prototype), ['email', 'name', 'when']);
    const now = Object.getOwnPropertyDescriptor(git.Signature, 'now');
    assert.deepStrictEqual([typeof now.value, now.writable, now.enumerable, now.configurable], ['function', false, false, false]);
    assert.strictEqual('now' in git.Signature.prototype, false);
  });

  test('the constructor keeps the name, the e-mail and the whole seconds of the Date', () => {
    const cases = [
      [new Date(1500), 1000],
      [new Date(-1), -1000],
      [new Date(-1500), -2000],
      [new Date(NaN), 0],
      [new Date(8210266876799999), 8210266876799000],
      [new Date(-8334601315200000), -8334601315200000],
    ];
    for (const [date, ms] of cases) {
      const s = new git.Signature('Zoë Name', 'zoe@example.com', date);
      assert.ok(s instanceof git.Signature);
      assert.deepStrictEqual([s.name(), s.email(), s.when()], ['Zoë Name', 'zoe@example.com', new Date(ms)], String(ms));
    }
  });

  test('constructor failures', () => {
    const d = new Date(0);
    const cases = [
      [() => new git.Signature('n', 'e', new Date(8.64e15)), { message: 'Found invalid date', code: 'DateExpected' }],
      [() => new git.Signature('n', 'e', new Date(-8334601315200001)), { message: 'Found invalid date', code: 'DateExpected' }],
      [() => new git.Signature('a\0b', 'e', d), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' }],
      [() => new git.Signature('n', 'e\0', d), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' }],
    ];
    for (const [fn, expected] of cases) assert.deepStrictEqual(errorOf(fn), expected);
    for (const [args, code] of [[['n', 'e', 0], 'DateExpected'], [['n', 'e', '2020-01-01'], 'DateExpected'],
      [[1, 'e', d], 'StringExpected'], [['n', null, d], 'StringExpected']]) {
      assert.strictEqual(errorOf(() => new git.Signature(...args)).code, code, JSON.stringify(args));
    }
    const empty = errorOf(() => new git.Signature('', 'e', d));
    assert.strictEqual(empty.code, 'GenericError');
    assert.ok(empty.message.startsWith('libgit2 error: '), empty.message);
  });

  test('now: the current second, the host offset; the constructor always offset 0', () => {
    const { dir, ids } = historyRepo();
    const result = inChild(`
      const before = Date.now();
      const sig = addon.Signature.now('Now Name', 'now@example.com');
      const after = Date.now();
      const made = new addon.Signature('Made', 'made@example.com', new Date(1000000000000));
      const repo = new addon.Repository(dir);
      const tree = repo.findCommit(ids.c1).tree();
      const written = [sig, made].map((s) => repo.commit(null, s, s, 'm', tree));
      const when = sig.when().getTime();
      return {
        names: [sig.name(), sig.email()],
        inSecond: when % 1000 === 0 && when >= Math.floor(before / 1000) * 1000 && when <= after,
        written,
      };
    `, { dir, ids }, { env: { TZ: 'Asia/Kolkata' } });
    assert.deepStrictEqual(result.names, ['Now Name', 'now@example.com']);
    assert.strictEqual(result.inSecond, true);
    const authorLine = (id) => cli(dir, ['cat-file', 'commit', id]).split('\n').find((l) => l.startsWith('author '));
    assert.match(authorLine(result.written[0]), /^author Now Name <now@example.com> \d+ \+0530$/);
    assert.strictEqual(authorLine(result.written[1]), 'author Made <made@example.com> 1000000000 +0000');
  });

  test('now failures', () => {
    assert.deepStrictEqual(errorOf(() => git.Signature.now('a\0', 'e')), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
    assert.strictEqual(errorOf(() => git.Signature.now('n', 1)).code, 'StringExpected');
    assert.ok(errorOf(() => git.Signature.now('', 'e')).message.startsWith('libgit2 error: '));
  });

  test('made signatures never depend on a repository; a commit\'s do', () => {
    const { repo, ids } = historyRepo();
    const made = [new git.Signature('n', 'e@example.com', new Date(0)), git.Signature.now('n', 'e@example.com'), repo.signature()];
    const fromCommit = repo.findCommit(ids.c1).author();
    const read = () => made.map((s) => [s.name(), s.email(), s.when()]);
    const before = read();
    repo.dispose();
    assert.deepStrictEqual(read(), before);
    assert.deepStrictEqual(before[2].slice(0, 2), ['Ada', 'ada@example.com']);
    for (const m of ['name', 'email', 'when']) assert.deepStrictEqual(errorOf(() => fromCommit[m]()), DISPOSED);
  });

  test('a commit\'s signatures are Signatures like made ones, in every use', async () => {
    const { dir, repo, ids } = historyRepo();
    const c = repo.findCommit(ids.c2);
    const [author, committer] = [c.author(), c.committer()];
    for (const s of [author, committer]) {
      assert.strictEqual(Object.getPrototypeOf(s), git.Signature.prototype);
      assert.ok(s instanceof git.Signature);
      assert.deepStrictEqual(Reflect.ownKeys(s), []);
    }
    assert.notStrictEqual(c.author(), author);
    assert.deepStrictEqual([author.name(), author.email(), author.when()], ['Ada Author', 'ada@example.com', new Date(1000001000000)]);
    // The methods keep the shape of the native ones and refuse what is no
    // Signature with the module's own error.
    const nativeShape = Object.getOwnPropertyNames(git.Commit.prototype.id);
    for (const [cls, m] of [['Signature', 'name'], ['Signature', 'email'], ['Signature', 'when'], ['Commit', 'author'], ['Commit', 'committer']]) {
      const fn = git[cls].prototype[m];
      assert.deepStrictEqual([fn.name, fn.length, Object.getOwnPropertyNames(fn)], [m, 0, nativeShape], m);
      for (const self of [{}, Object.create(git[cls].prototype), 1, undefined, cls === 'Signature' ? c : author]) {
        assert.deepStrictEqual(errorOf(() => fn.call(self)),
          { message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`, code: 'InvalidArg' }, m);
      }
    }
    // As arguments they write what the commit holds, like its copies would.
    const header = (id, field) => cli(dir, ['cat-file', 'commit', id]).split('\n').find((l) => l.startsWith(`${field} `));
    const tree = c.tree();
    const written = [
      repo.commit(null, author, committer, 'again', tree),
      await repo.commitAsync(null, author, committer, 'again', tree),
      repo.findCommit(ids.c1).amend(null, author, committer),
    ];
    for (const id of written) {
      for (const field of ['author', 'committer']) assert.strictEqual(header(id, field), header(ids.c2, field), field);
    }
    const tag = repo.tag('signed-by-a-commit', repo.findCommit(ids.c1).asObject(), committer, 'm', false);
    assert.ok(cli(dir, ['cat-file', 'tag', tag]).split('\n').includes(header(ids.c2, 'committer').replace('committer', 'tagger')));
    // Once the repository is gone, so are they, also as arguments.
    const other = historyRepo();
    repo.dispose();
    assert.deepStrictEqual(errorOf(() => author.name()), DISPOSED);
    assert.deepStrictEqual(errorOf(() => other.repo.commit(null, author, author, 'm', other.repo.findCommit(other.ids.c1).tree())), DISPOSED);
    other.repo.dispose();
  });

  test('a commit\'s signatures work where code may not be made from strings', () => {
    const { dir, ids } = historyRepo();
    const out = runNode(`const repo = new addon.Repository(${JSON.stringify(dir)});
      const s = repo.findCommit(${JSON.stringify(ids.c1)}).author();
      const walked = [...repo.revWalk().pushHead()].length;
      process.stdout.write(JSON.stringify([s.name(), s instanceof addon.Signature, walked]));`,
    { args: ['--disallow-code-generation-from-strings'] });
    assert.deepStrictEqual([out.status, out.stderr, out.stdout], [0, '', JSON.stringify(['Ada Author', true, 2])]);
  });

  test('a commit\'s signature keeps the commit readable after it is dropped', () => {
    const { dir, ids } = historyRepo();
    const result = inChild(`
      const repo = new addon.Repository(dir);
      let commit = repo.findCommit(ids.c2);
      const weak = new WeakRef(commit);
      const sig = commit.committer();
      commit = null;
      const collected = await fixture.collectUntil(() => weak.deref() === undefined, 10);
      return { collected, sig: [sig.name(), sig.email(), sig.when().getTime()] };
    `, { dir, ids });
    assert.deepStrictEqual(result, { collected: false, sig: ['Bob Committer', 'bob@example.com', 1000001000000] });
  });
});

describe('text arguments of every length arrive whole', () => {
  // Short texts are read into a buffer of the call and long ones on the
  // heap; a character of several bytes where the short buffer ends must not
  // be cut, whichever way the text is read.
  const when = new Date(1500000000000);
  const cases = [];
  for (const ch of ['é', '€', '😀']) {
    for (let ascii = 80; ascii <= 100; ascii++) cases.push(['x'.repeat(ascii) + ch + 'yz', ch]);
  }
  cases.push(['', 'empty'], ['a'.repeat(5000), 'long']);
  test('a Signature answers the name and email it was made with', () => {
    for (const [text] of cases) {
      const name = text || 'n';
      const sig = new git.Signature(name, `${text}@example.com`, when);
      assert.strictEqual(sig.name(), name, `${Buffer.byteLength(name)} bytes`);
      assert.strictEqual(sig.email(), `${text}@example.com`, `${Buffer.byteLength(text)} bytes`);
    }
  });
});
