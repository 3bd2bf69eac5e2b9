'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { git: cli, historyRepo, rawCommit } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT, DISPOSED_TEXT, NO_CONSTRUCTOR } = require('./helpers/messages');
const { inChild } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

const HEX40 = /^[0-9a-f]{40}$/;
const latin1 = (s) => Buffer.from(s, 'latin1');

// historyRepo plus commits whose texts, headers and times git would not
// write by itself.
function fixture() {
  const fx = historyRepo();
  const { dir, ids } = fx;
  ids.body = cli(dir, ['commit-tree', ids.tree2, '-p', ids.c2, '-m', 'subject line', '-m', 'body text']);
  // git records the configured encoding and leaves the bytes alone.
  ids.latin1 = cli(dir, ['-c', 'i18n.commitEncoding=ISO-8859-1', 'commit-tree', ids.tree1], {
    input: latin1('Caf\xe9 au lait\n\nCr\xe8me\n'),
  });
  ids.raw = rawCommit(dir, RAW(ids));
  return fx;
}

const RAW_HEADER = (ids) =>
  `tree ${ids.tree1}\n` +
  `parent ${ids.c1}\n` +
  'author N\xe9e Author <nee@example.com> 1000000000 +0200\n' +
  'committer Bob <bob@example.com> -86400 -0130\n' +
  'encoding ISO-8859-1\n' +
  'x-extra first\n second\n';
const RAW = (ids) => latin1(`${RAW_HEADER(ids)}\n\n\nHeadline\n\nBody \xff\n`);

// A commit whose committer time is `seconds`, author time `authorSeconds`.
function timedCommit(dir, ids, seconds, authorSeconds = seconds, offset = '+0000') {
  return rawCommit(dir, `tree ${ids.tree1}\nauthor A <a@example.com> ${authorSeconds} ${offset}\n` +
    `committer C <c@example.com> ${seconds} ${offset}\n\nm\n`);
}

describe('Commit', () => {
  test('has the members of its class table and no constructor', () => {
    assert.deepStrictEqual(Object.keys(git.Commit.prototype), [
      'amend', 'asObject', 'author', 'body', 'bodyBytes', 'committer', 'headerFieldBytes', 'id', 'message',
      'messageBytes', 'messageEncoding', 'messageRaw', 'messageRawBytes', 'parent', 'parentCount', 'parentId',
      'rawHeader', 'rawHeaderBytes', 'summary', 'summaryBytes', 'time', 'tree', 'treeId',
    ]);
    assert.throws(() => new git.Commit(), { message: NO_CONSTRUCTOR });
  });

  test('ids, parents and tree', () => {
    const { repo, ids } = fixture();
    const root = repo.findCommit(ids.c1);
    const second = repo.findCommit(ids.c2);
    assert.deepStrictEqual([root.id(), root.treeId(), root.parentCount()], [ids.c1, ids.tree1, 0]);
    assert.deepStrictEqual([second.id(), second.treeId(), second.parentCount()], [ids.c2, ids.tree2, 1]);
    assert.strictEqual(second.parentId(0), ids.c1);
    const parent = second.parent(0);
    assert.deepStrictEqual([parent.id(), parent.parentCount(), parent.message()], [ids.c1, 0, 'first\n']);
    assert.strictEqual(second.tree().id(), ids.tree2);
    assert.strictEqual(parent.tree().id(), ids.tree1);
    const object = second.asObject();
    assert.deepStrictEqual([object.id(), object.kind()], [ids.c2, git.ObjectType.Commit]);
  });

  test('parent lookups beyond the parents fail with their context', () => {
    const { repo, ids } = fixture();
    const root = repo.findCommit(ids.c1);
    const second = repo.findCommit(ids.c2);
    for (const [commit, index] of [[root, 0], [second, 1], [second, -1]]) {
      const e = errorOf(() => commit.parent(index));
      assert.strictEqual(e.code, 'NotFound');
      assert.ok(e.message.startsWith('Find parent commit failed: '), e.message);
      assert.deepStrictEqual(errorOf(() => commit.parentId(index)),
        { message: 'Find parent commit failed: parent index out of bounds', code: 'GenericError' });
    }
    for (const m of ['parent', 'parentId']) {
      assert.strictEqual(errorOf(() => second[m]('0')).code, 'NumberExpected');
    }
  });

  test('texts and their Bytes twins', () => {
    const { repo, ids } = fixture();
    const buf = (s) => (s === null ? null : latin1(s));
    // [commit, message, messageRaw, summary, body, messageEncoding] as bytes
    // (latin1), and whether each is valid UTF-8.
    const cases = [
      [ids.c1, 'first\n', 'first\n', 'first', null, null],
      [ids.body, 'subject line\n\nbody text\n', 'subject line\n\nbody text\n', 'subject line', 'body text', null],
      [ids.latin1, 'Caf\xe9 au lait\n\nCr\xe8me\n', 'Caf\xe9 au lait\n\nCr\xe8me\n', 'Caf\xe9 au lait', 'Cr\xe8me', 'ISO-8859-1'],
      [ids.raw, 'Headline\n\nBody \xff\n', '\n\nHeadline\n\nBody \xff\n', 'Headline', 'Body \xff', 'ISO-8859-1'],
    ];
    const text = (s) => (s === null || /[\x80-\xff]/.test(s) ? null : s);
    for (const [id, message, raw, summary, body, encoding] of cases) {
      const c = repo.findCommit(id);
      const got = {
        message: c.message(), messageBytes: c.messageBytes(), messageRaw: c.messageRaw(), messageRawBytes: c.messageRawBytes(),
        summary: c.summary(), summaryBytes: c.summaryBytes(), body: c.body(), bodyBytes: c.bodyBytes(),
        messageEncoding: c.messageEncoding(),
      };
      assert.deepStrictEqual(got, {
        message: text(message), messageBytes: buf(message), messageRaw: text(raw), messageRawBytes: buf(raw),
        summary: text(summary), summaryBytes: buf(summary), body: text(body), bodyBytes: buf(body),
        messageEncoding: encoding,
      }, id);
    }
  });

  test('raw header and header fields', () => {
    const { repo, ids } = fixture();
    const raw = repo.findCommit(ids.raw);
    assert.strictEqual(raw.rawHeader(), null);
    assert.deepStrictEqual(raw.rawHeaderBytes(), latin1(RAW_HEADER(ids)));
    const plain = repo.findCommit(ids.latin1);
    assert.strictEqual(plain.rawHeader(), plain.rawHeaderBytes().toString());
    assert.match(plain.rawHeader(), /\nencoding ISO-8859-1\n$/);
    for (const [field, value] of [['tree', ids.tree1], ['parent', ids.c1], ['encoding', 'ISO-8859-1'],
      ['x-extra', 'first\nsecond'], ['author', 'N\xe9e Author <nee@example.com> 1000000000 +0200']]) {
      assert.deepStrictEqual(raw.headerFieldBytes(field), latin1(value), field);
    }
    const missing = errorOf(() => raw.headerFieldBytes('x-missing'));
    assert.strictEqual(missing.code, 'NotFound');
    assert.ok(missing.message.startsWith('libgit2 error: '), missing.message);
    assert.deepStrictEqual(errorOf(() => raw.headerFieldBytes('tr\0ee')), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
    assert.strictEqual(errorOf(() => raw.headerFieldBytes(1)).code, 'StringExpected');
  });

  test('times are the instant, without the offset, within the range of Dates', () => {
    const { repo, dir, ids } = fixture();
    const raw = repo.findCommit(ids.raw);
    assert.deepStrictEqual(raw.time(), new Date(-86400000));
    assert.deepStrictEqual(raw.author().when(), new Date(1000000000000));
    assert.deepStrictEqual(raw.committer().when(), new Date(-86400000));
    for (const [seconds, offset] of [[0, '+0000'], [-1, '-1200'], [8210266876799, '+1400'], [-8334601315200, '+0000']]) {
      const c = repo.findCommit(timedCommit(dir, ids, seconds, seconds, offset));
      assert.deepStrictEqual([c.time(), c.committer().when(), c.author().when()], Array(3).fill(new Date(seconds * 1000)));
    }
    for (const seconds of [8210266876800, -8334601315201, 99999999999999]) {
      const c = repo.findCommit(timedCommit(dir, ids, seconds, 0));
      assert.deepStrictEqual(errorOf(() => c.time()), { message: 'Invalid commit time', code: 'GenericError' });
      assert.deepStrictEqual(errorOf(() => c.committer().when()), { message: 'Invalid signature time', code: 'GenericError' });
      assert.deepStrictEqual(c.author().when(), new Date(0));
    }
  });

  test('author and committer', () => {
    const { repo, ids } = fixture();
    const c = repo.findCommit(ids.c1);
    const [a, m] = [c.author(), c.committer()];
    assert.ok(a instanceof git.Signature);
    assert.deepStrictEqual([a.name(), a.email(), a.when()], ['Ada Author', 'ada@example.com', new Date(1000000000000)]);
    assert.deepStrictEqual([m.name(), m.email()], ['Bob Committer', 'bob@example.com']);
    const raw = repo.findCommit(ids.raw).author();
    assert.deepStrictEqual([raw.name(), raw.email()], [null, 'nee@example.com']);
  });

  test('after dispose every method fails, also on objects it handed out', () => {
    const { repo, ids } = fixture();
    const c = repo.findCommit(ids.c2);
    const owned = [c.parent(0), c.author(), c.tree(), c.asObject()];
    const sig = git.Signature.now('n', 'e@example.com');
    repo.dispose();
    const calls = [
      ...['asObject', 'author', 'body', 'bodyBytes', 'committer', 'id', 'message', 'messageBytes', 'messageEncoding',
        'messageRaw', 'messageRawBytes', 'parentCount', 'rawHeader', 'rawHeaderBytes', 'summary', 'summaryBytes',
        'time', 'tree', 'treeId'].map((m) => () => c[m]()),
      () => c.parent(0), () => c.parentId(0), () => c.headerFieldBytes('tree'), () => c.amend(),
      () => owned[0].id(), () => owned[0].parent(0), () => owned[1].name(), () => owned[1].when(), () => owned[2].id(),
      () => owned[3].id(),
    ];
    for (const fn of calls) assert.deepStrictEqual(errorOf(fn), DISPOSED, fn.toString());
    // Argument errors come first.
    assert.strictEqual(errorOf(() => c.parent('x')).code, 'NumberExpected');
    assert.strictEqual(sig.name(), 'n');
  });
});

describe('Commit.amend', () => {
  const headOf = (dir) => cli(dir, ['rev-parse', 'HEAD']);

  test('with nothing given writes the same commit', () => {
    const { repo, dir, ids } = fixture();
    assert.strictEqual(repo.findCommit(ids.c2).amend(), ids.c2);
    assert.strictEqual(repo.findCommit(ids.c2).amend(null, null, null, null, null, null), ids.c2);
    assert.strictEqual(headOf(dir), ids.c2);
  });

  test('replaces what is given and moves the update ref', () => {
    const { repo, dir, ids } = fixture();
    const author = new git.Signature('New Author', 'new@example.com', new Date(2000000000000));
    const committer = repo.findCommit(ids.raw).author();  // inside a commit, non-UTF-8 name
    const tree = repo.findTree(ids.tree1);
    const id = repo.findCommit(ids.c2).amend('HEAD', author, committer, 'ISO-8859-1', 'amended\n', tree);
    assert.match(id, HEX40);
    assert.strictEqual(headOf(dir), id);
    const c = repo.findCommit(id);
    assert.deepStrictEqual(
      [c.message(), c.messageEncoding(), c.treeId(), c.parentId(0), c.parentCount(), c.author().name(), c.author().when()],
      ['amended\n', 'ISO-8859-1', ids.tree1, ids.c1, 1, 'New Author', new Date(2000000000000)]);
    assert.deepStrictEqual(c.committer().name(), null);
    assert.deepStrictEqual(c.headerFieldBytes('committer').subarray(0, 10), latin1('N\xe9e Author'));
    // Only the message: the rest is this commit's.
    const only = repo.findCommit(repo.findCommit(ids.c1).amend(undefined, undefined, undefined, undefined, 'other'));
    assert.deepStrictEqual([only.message(), only.author().name(), only.treeId(), only.parentCount()],
      ['other', 'Ada Author', ids.tree1, 0]);
    assert.strictEqual(headOf(dir), id);
  });

  test('objects of another repository: a signature is data, a tree is refused', () => {
    const a = fixture();
    const b = fixture();
    const foreign = b.repo.findCommit(b.ids.raw).author();
    const id = a.repo.findCommit(a.ids.c2).amend(null, foreign, foreign);
    assert.deepStrictEqual(a.repo.findCommit(id).author().email(), 'nee@example.com');
    const e = errorOf(() => a.repo.findCommit(a.ids.c2).amend('HEAD', null, null, null, 'm', b.repo.findTree(b.ids.tree1)));
    assert.deepStrictEqual(e, { message: 'Tree belongs to another repository', code: 'InvalidArg' });
    assert.strictEqual(headOf(a.dir), a.ids.c2);
  });

  test('failures', () => {
    const { repo, dir, ids } = fixture();
    const c2 = repo.findCommit(ids.c2);
    const tree = repo.findTree(ids.tree1);
    assert.deepStrictEqual(errorOf(() => repo.findCommit(ids.c1).amend('HEAD')), {
      message: 'Amend commit failed: commit to amend is not the tip of the given branch; class=Reference (4)',
      code: 'GenericError',
    });
    for (const args of [['HE\0AD'], [null, null, null, 'UTF\0-8'], [null, null, null, null, 'a\0b'], ['HEAD', null, null, null, 'a\0b']]) {
      assert.deepStrictEqual(errorOf(() => c2.amend(...args)), { message: `Amend commit failed: ${NUL_TEXT}`, code: 'GenericError' });
    }
    assert.strictEqual(headOf(dir), ids.c2);
    const wrong = [
      [[null, tree], 'Failed to recover `Signature` type from napi value', 'InvalidArg'],
      [[null, null, c2], 'Failed to recover `Signature` type from napi value', 'InvalidArg'],
      [[null, null, null, null, null, c2], 'Failed to recover `Tree` type from napi value', 'InvalidArg'],
      [[null, null, null, null, null, {}], 'Failed to recover `Tree` type from napi value', 'InvalidArg'],
    ];
    for (const [args, message, code] of wrong) assert.deepStrictEqual(errorOf(() => c2.amend(...args)), { message, code });
    assert.strictEqual(errorOf(() => c2.amend(5)).code, 'StringExpected');
    // Disposed objects, in argument order after this commit.
    const gone = fixture();
    const goneAuthor = gone.repo.findCommit(gone.ids.c1).author();
    const goneTree = gone.repo.findTree(gone.ids.tree1);
    gone.repo.dispose();
    for (const args of [[null, goneAuthor], [null, null, goneAuthor], [null, null, null, null, null, goneTree]]) {
      assert.deepStrictEqual(errorOf(() => c2.amend(...args)), DISPOSED);
    }
  });
});

describe('Commit lifetimes', () => {
  test('a tree and signatures keep their commit; owned objects outlive the repository and then fail', () => {
    const { dir, ids } = fixture();
    const result = inChild(`
      let repo = new addon.Repository(dir);
      const weakRepo = new WeakRef(repo);
      let commit = repo.findCommit(ids.c2);
      const weakCommit = new WeakRef(commit);
      let tree = commit.tree();
      let author = commit.author();
      commit = null;
      const commitKept = !(await fixture.collectUntil(() => weakCommit.deref() === undefined, 10));
      const fromCommit = [tree.id(), author.name(), author.when().getTime()];
      // Owned: only the AliveFlag ties them to the repository.
      const parent = repo.findCommit(ids.c2).parent(0);
      const object = repo.findCommit(ids.c2).asObject();
      const parentTree = parent.tree();
      const before = [parent.id(), object.id(), parentTree.id()];
      repo = null;
      tree = null;
      author = null;
      const repoCollected = await fixture.collectUntil(() => weakRepo.deref() === undefined);
      const after = [() => parent.id(), () => parent.tree(), () => parent.parentCount(), () => parent.author(),
        () => object.id(), () => parentTree.id()].map((f) => { try { return f(); } catch (e) { return [e.message, e.code]; } });
      return { commitKept, fromCommit, before, repoCollected, after };
    `, { dir: `${dir}`, ids });
    const disposed = [DISPOSED_TEXT, 'GenericError'];
    assert.deepStrictEqual(result, {
      commitKept: true,
      fromCommit: [ids.tree2, 'Ada Author', 1000001000000],
      before: [ids.c1, ids.c2, ids.tree1],
      repoCollected: true,
      after: Array(6).fill(disposed),
    });
  });
});
