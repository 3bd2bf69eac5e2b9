'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { git: cli, historyRepo, emptyRepo } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT, BORROW_CONFLICT } = require('./helpers/messages');
const { thrown, rejected } = require('./helpers/assert-helpers');

const HEX40 = /^[0-9a-f]{40}$/;

// The parents of a raw commit object, in order.
function parentsOf(dir, id) {
  return cli(dir, ['cat-file', '-p', id]).split('\n').filter((l) => l.startsWith('parent ')).map((l) => l.slice(7));
}

function setup() {
  const fx = historyRepo();
  const sig = fx.repo.signature();
  const tree = fx.repo.findTree(fx.ids.tree2);
  return { ...fx, sig, tree };
}

describe('commit', () => {
  test('without parents or update ref writes a root commit and moves nothing', () => {
    const { repo, dir, ids, sig, tree } = setup();
    const id = repo.commit(undefined, sig, sig, 'root', tree);
    assert.match(id, HEX40);
    assert.deepStrictEqual(parentsOf(dir, id), []);
    assert.strictEqual(cli(dir, ['rev-parse', 'HEAD']), ids.c2);
    // The message reaches the object unchanged: no newline is added.
    assert.strictEqual(cli(dir, ['cat-file', 'commit', id]).endsWith('\n\nroot'), true);
  });

  test('parents are written in list order, repeats included', () => {
    const { repo, dir, ids, sig, tree } = setup();
    for (const parents of [[ids.c2], [ids.c2, ids.c1], [ids.c1, ids.c1]]) {
      const id = repo.commit(null, sig, sig, 'p', tree, parents);
      assert.deepStrictEqual(parentsOf(dir, id), parents);
      assert.strictEqual(repo.findCommit(id).parentCount(), parents.length);
    }
  });

  test('an upper-case parent id is accepted', () => {
    const { repo, dir, ids, sig, tree } = setup();
    const id = repo.commit(null, sig, sig, 'p', tree, [ids.c2.toUpperCase()]);
    assert.deepStrictEqual(parentsOf(dir, id), [ids.c2]);
  });

  test('the update ref moves with the commit, and refuses a tip that is not the first parent', () => {
    const { repo, dir, ids, sig, tree } = setup();
    const id = repo.commit('HEAD', sig, sig, 'next', tree, [ids.c2]);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/main']), id);
    const created = repo.commit('refs/heads/fresh', sig, sig, 'fresh', tree);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/fresh']), created);
    for (const parents of [[], [ids.c1]]) {
      const e = thrown(() => repo.commit('HEAD', sig, sig, 'stale', tree, parents));
      assert.strictEqual(e.code, 'Modified');
      assert.strictEqual(e.message,
        'libgit2 error: failed to create commit: current tip is not the first parent; class=Object (11); code=Modified (-15)');
    }
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/heads/main']), id);
  });

  test('parent texts: parse and lookup failures', () => {
    const { repo, ids, sig, tree } = setup();
    const padded = 'abc' + '0'.repeat(37);
    const cases = [
      ['', 'Invalid OID []: unable to parse OID - too short; class=Invalid (3)', 'GenericError'],
      ['a'.repeat(41), `Invalid OID [${'a'.repeat(41)}]: unable to parse OID - too long; class=Invalid (3)`, 'GenericError'],
      ['xyz', 'Invalid OID [xyz]: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      ['abc', `Find commit from OID [${padded}] failed: object not found - no match for id (${padded}); class=Odb (9); code=NotFound (-3)`, 'NotFound'],
      ['ABC', `Find commit from OID [${padded}] failed: object not found - no match for id (${padded}); class=Odb (9); code=NotFound (-3)`, 'NotFound'],
    ];
    for (const [text, message, code] of cases) {
      const e = thrown(() => repo.commit(null, sig, sig, 'm', tree, [ids.c2, text, 'xyz']));
      assert.deepStrictEqual({ message: e.message, code: e.code }, { message, code }, JSON.stringify(text));
    }
    // A blob is not a commit.
    const e = thrown(() => repo.commit(null, sig, sig, 'm', tree, [ids.blobA1]));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith(`Find commit from OID [${ids.blobA1}] failed: `), e.message);
  });

  test('a NUL byte in the message or the update ref fails without context', () => {
    const { repo, dir, ids, sig, tree } = setup();
    for (const [ref, message] of [[null, 'a\0b'], ['refs/heads/x\0y', 'ok']]) {
      const e = thrown(() => repo.commit(ref, sig, sig, message, tree, [ids.c2]));
      assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
    }
    assert.strictEqual(cli(dir, ['rev-parse', 'HEAD']), ids.c2);
  });

  test('arguments are converted before anything else', () => {
    const { repo, sig, tree } = setup();
    const cases = [
      [() => repo.commit(null, {}, sig, 'm', tree), 'Failed to recover `Signature` type from napi value'],
      [() => repo.commit(null, sig, tree, 'm', tree), 'Failed to recover `Signature` type from napi value'],
      [() => repo.commit(null, sig, sig, 'm', sig), 'Failed to recover `Tree` type from napi value'],
      [() => repo.commit(null, sig, sig, 5, tree), 'Failed to convert JavaScript value `5` into string'],
    ];
    for (const [fn, message] of cases) {
      const e = thrown(fn);
      assert.strictEqual(e.message, message);
    }
  });

  test('disposed repository, tree or signature', () => {
    const live = setup();
    const gone = setup();
    const goneAuthor = gone.repo.findCommit(gone.ids.c1).author();
    gone.repo.dispose();
    const cases = [
      () => live.repo.commit(null, live.sig, live.sig, 'm', gone.tree),
      () => live.repo.commit(null, goneAuthor, live.sig, 'm', live.tree),
      () => live.repo.commit(null, live.sig, goneAuthor, 'm', live.tree),
      () => gone.repo.commit(null, live.sig, live.sig, 'm', gone.tree),
      () => gone.repo.commit(null, live.sig, live.sig, 'm', live.tree),
    ];
    for (const fn of cases) {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code }, DISPOSED);
    }
    // The parents are resolved before the repository's own test.
    const e = thrown(() => gone.repo.commit(null, live.sig, live.sig, 'm', live.tree, ['xyz']));
    assert.ok(e.message.startsWith('Invalid OID [xyz]'), e.message);
  });

  test('objects of another repository are refused', () => {
    const a = setup();
    const b = setup();
    const e = thrown(() => a.repo.commit(null, a.sig, a.sig, 'm', b.tree));
    assert.deepStrictEqual({ message: e.message, code: e.code }, { message: 'Tree belongs to another repository', code: 'InvalidArg' });
    // Signatures are plain data: a commit's author serves in any repository.
    const own = a.repo.findCommit(a.ids.c1).author();
    const foreign = b.repo.findCommit(b.ids.c1).author();
    assert.match(a.repo.commit(null, own, own, 'm', a.tree), HEX40);
    assert.match(a.repo.commit(null, foreign, foreign, 'm', a.tree), HEX40);
  });
});

describe('commitAsync', () => {
  test('resolves with the id of the same commit as commit', async () => {
    const { repo, dir, ids, sig, tree } = setup();
    const root = await repo.commitAsync(null, sig, sig, 'root', tree);
    assert.match(root, HEX40);
    assert.deepStrictEqual(parentsOf(dir, root), []);
    assert.strictEqual(cli(dir, ['rev-parse', 'HEAD']), ids.c2);
    const id = await repo.commitAsync('HEAD', sig, sig, 'next', tree, [ids.c2, ids.c1]);
    assert.deepStrictEqual(parentsOf(dir, id), [ids.c2, ids.c1]);
    assert.strictEqual(cli(dir, ['rev-parse', 'HEAD']), id);
    assert.strictEqual(repo.findCommit(id).message(), 'next');
  });

  test('parent and tree failures reject the promise', async () => {
    const { repo, ids, sig, tree } = setup();
    const padded = 'abc' + '0'.repeat(37);
    const cases = [
      [[ids.c2, 'xyz'], 'Invalid OID [xyz]: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      [['abc', 'xyz'], `Find commit from OID [${padded}] failed: object not found - no match for id (${padded}); class=Odb (9); code=NotFound (-3)`, 'NotFound'],
    ];
    for (const [parents, message, code] of cases) {
      const e = await rejected(repo.commitAsync(null, sig, sig, 'm', tree, parents));
      assert.deepStrictEqual({ message: e.message, code: e.code }, { message, code });
    }
    const e = await rejected(repo.commitAsync('HEAD', sig, sig, 'm', tree, []));
    assert.strictEqual(e.code, 'Modified');
    const nul = await rejected(repo.commitAsync(null, sig, sig, 'a\0b', tree));
    assert.deepStrictEqual({ message: nul.message, code: nul.code }, { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
  });

  test('a tree is carried by id: one of another repository is looked up again', async () => {
    const { repo, dir, sig } = setup();
    // Same content, so the same tree id.
    const twin = setup();
    const id = await repo.commitAsync(null, sig, sig, 'm', twin.tree);
    assert.strictEqual(cli(dir, ['rev-parse', `${id}^{tree}`]), twin.ids.tree2);
    const other = emptyRepo('gn-object-repo-', { signed: true });
    fs.writeFileSync(path.join(other, 'f.txt'), 'only here\n');
    cli(other, ['add', 'f.txt']);
    const treeId = cli(other, ['write-tree']);
    const lonely = new git.Repository(other).findTree(treeId);
    const e = await rejected(repo.commitAsync(null, sig, sig, 'm', lonely));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith(`Find tree from OID [${treeId}] failed: `), e.message);
  });

  test('takes an AbortSignal last', async () => {
    const { repo, ids, sig, tree } = setup();
    const ac = new AbortController();
    assert.match(await repo.commitAsync(null, sig, sig, 'm', tree, [ids.c2], ac.signal), HEX40);
    ac.abort();
    const e = await rejected(repo.commitAsync('HEAD', sig, sig, 'never', tree, [ids.c2], ac.signal));
    assert.strictEqual(e.name, 'AbortError');
    assert.strictEqual(cli(repo.path(), ['rev-parse', 'HEAD']), ids.c2);
  });

  test('a disposed repository, tree or signature throws at once', () => {
    const live = setup();
    const gone = setup();
    const goneAuthor = gone.repo.findCommit(gone.ids.c1).author();
    gone.repo.dispose();
    for (const fn of [
      () => gone.repo.commitAsync(null, live.sig, live.sig, 'm', live.tree),
      () => live.repo.commitAsync(null, live.sig, live.sig, 'm', gone.tree),
      () => live.repo.commitAsync(null, goneAuthor, live.sig, 'm', live.tree),
    ]) {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code }, DISPOSED);
    }
  });

  test('the repository may be disposed while the task runs', async () => {
    const { repo, dir, ids, sig, tree } = setup();
    const p = repo.commitAsync('HEAD', sig, sig, 'late', tree, [ids.c2]);
    repo.dispose();
    const id = await p;
    assert.strictEqual(cli(dir, ['rev-parse', 'HEAD']), id);
  });
});

function tagSetup() {
  const fx = setup();
  const target = fx.repo.findCommit(fx.ids.c1).asObject();
  return { ...fx, target };
}

describe('tag creation and deletion', () => {
  test('tag writes an annotated tag and its reference', () => {
    const { repo, dir, ids, sig, target } = tagSetup();
    const id = repo.tag('t1', target, sig, 'hello', false);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/tags/t1']), id);
    assert.strictEqual(cli(dir, ['rev-parse', 't1^{commit}']), ids.c1);
    const tag = repo.findTag(id);
    assert.deepStrictEqual([tag.name(), tag.message()], ['t1', 'hello']);
  });

  test('an existing name needs force', () => {
    const { repo, dir, sig, target } = tagSetup();
    const cases = [
      () => repo.tag('v1', target, sig, 'again', false),
      () => repo.tagLightweight('v1', target, false),
    ];
    const messages = ['Failed to create tag', 'Failed to create lightweight tag'];
    cases.forEach((fn, i) => {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code },
        { message: `${messages[i]}: tag already exists; class=Tag (13); code=Exists (-4)`, code: 'Exists' });
    });
    const replaced = repo.tag('v1', target, sig, 'again', true);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/tags/v1']), replaced);
  });

  test('tagAnnotation writes no reference; tagLightweight answers the target', () => {
    const { repo, dir, ids, sig, target } = tagSetup();
    const before = repo.tagNames();
    const id = repo.tagAnnotation('floating', target, sig, 'no ref');
    assert.match(id, HEX40);
    assert.deepStrictEqual(repo.tagNames(), before);
    assert.strictEqual(repo.findTag(id).name(), 'floating');
    assert.strictEqual(cli(dir, ['for-each-ref', '--format=%(objectname)']).includes(id), false);
    assert.strictEqual(repo.tagLightweight('plain', target, false), ids.c1);
    assert.strictEqual(cli(dir, ['rev-parse', 'refs/tags/plain']), ids.c1);
  });

  test('a NUL byte in a name or message fails under the context', () => {
    const { repo, sig, target } = tagSetup();
    const cases = [
      [() => repo.tag('a\0b', target, sig, 'm', false), 'Failed to create tag'],
      [() => repo.tag('ok', target, sig, 'm\0', false), 'Failed to create tag'],
      [() => repo.tagAnnotation('ok', target, sig, 'm\0'), 'Failed to create tag annotation'],
      [() => repo.tagLightweight('a\0b', target, false), 'Failed to create lightweight tag'],
    ];
    for (const [fn, context] of cases) {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `${context}: ${NUL_TEXT}`, code: 'GenericError' });
    }
    const e = thrown(() => repo.tagDelete('a\0b'));
    assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
  });

  test('disposed target, tagger or repository; objects of another repository', () => {
    const live = tagSetup();
    const gone = tagSetup();
    const goneTagger = gone.repo.findCommit(gone.ids.c1).author();
    gone.repo.dispose();
    for (const fn of [
      () => live.repo.tag('x', gone.target, live.sig, 'm', false),
      () => live.repo.tag('x', live.target, goneTagger, 'm', false),
      () => gone.repo.tag('x', live.target, live.sig, 'm', false),
      () => live.repo.tagAnnotation('x', gone.target, live.sig, 'm'),
      () => live.repo.tagLightweight('x', gone.target, false),
      () => gone.repo.tagLightweight('x', live.target, false),
      () => gone.repo.tagDelete('v1'),
      () => gone.repo.tagNames(),
      () => gone.repo.tagForeach(() => true),
    ]) {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code }, DISPOSED);
    }
    const other = tagSetup();
    const otherTagger = other.repo.findCommit(other.ids.c1).author();
    for (const [fn, what] of [
      [() => live.repo.tag('x', other.target, live.sig, 'm', false), 'GitObject'],
      [() => live.repo.tagAnnotation('x', other.target, live.sig, 'm'), 'GitObject'],
      [() => live.repo.tagLightweight('x', other.target, false), 'GitObject'],
    ]) {
      const e = thrown(fn);
      assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `${what} belongs to another repository`, code: 'InvalidArg' });
    }
    assert.deepStrictEqual(live.repo.tagNames(), ['light', 'v1']);
    // A tagger from a commit of another repository is plain data.
    assert.match(live.repo.tag('x', live.target, otherTagger, 'm', false), /^[0-9a-f]{40}$/);
  });

  test('tagDelete removes the reference; a missing tag is NotFound', () => {
    const { repo, dir } = tagSetup();
    assert.strictEqual(repo.tagDelete('light'), undefined);
    assert.deepStrictEqual(repo.tagNames(), ['v1']);
    assert.strictEqual(cli(dir, ['tag', '-l']), 'v1');
    const e = thrown(() => repo.tagDelete('light'));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith('libgit2 error: '), e.message);
  });
});

describe('tagNames', () => {
  test('patterns', () => {
    const { repo, target } = tagSetup();
    repo.tagLightweight('v2', target, false);
    const cases = [[[], ['light', 'v1', 'v2']], [[undefined], ['light', 'v1', 'v2']], [[null], ['light', 'v1', 'v2']],
      [[''], ['light', 'v1', 'v2']], [['v*'], ['v1', 'v2']], [['nothing*'], []]];
    for (const [args, names] of cases) assert.deepStrictEqual(repo.tagNames(...args), names, JSON.stringify(args));
    const e = thrown(() => repo.tagNames('v\0'));
    assert.deepStrictEqual({ message: e.message, code: e.code }, { message: `Failed to get tag names: ${NUL_TEXT}`, code: 'GenericError' });
    assert.deepStrictEqual(new git.Repository(emptyRepo('gn-object-repo-', { signed: true })).tagNames(), []);
  });
});

describe('tagForeach', () => {
  function visit(repo, answer) {
    const seen = [];
    const result = repo.tagForeach(function (o) {
      seen.push({ self: this, keys: Object.keys(o), id: o.id, name: o.nameBytes.toString('latin1'), isBuffer: Buffer.isBuffer(o.nameBytes) });
      return typeof answer === 'function' ? answer(o) : answer;
    });
    assert.strictEqual(result, undefined);
    return seen;
  }

  test('the function sees every tag while it answers true', () => {
    const { repo, ids } = tagSetup();
    const seen = visit(repo, true);
    assert.deepStrictEqual(seen, [
      { self: undefined, keys: ['id', 'nameBytes'], id: ids.c2, name: 'refs/tags/light', isBuffer: true },
      { self: undefined, keys: ['id', 'nameBytes'], id: ids.v1, name: 'refs/tags/v1', isBuffer: true },
    ]);
  });

  test('any other answer stops the visit', () => {
    const { repo } = tagSetup();
    for (const answer of [undefined, false, 1, 'true', {}]) assert.strictEqual(visit(repo, answer).length, 1, String(answer));
    assert.strictEqual(repo.tagForeach(5), undefined);
    assert.strictEqual(repo.tagForeach(), undefined);
    assert.strictEqual(visit(new git.Repository(emptyRepo('gn-object-repo-', { signed: true })), true).length, 0);
  });

  test('a throw of the function stops the visit and reaches the caller', () => {
    const { repo } = tagSetup();
    const boom = new Error('boom');
    let calls = 0;
    const e = thrown(() => repo.tagForeach(() => {
      calls++;
      throw boom;
    }));
    assert.strictEqual(e, boom);
    assert.strictEqual(calls, 1);
    // Thrown primitives come through unchanged as well.
    assert.strictEqual(thrown(() => repo.tagForeach(() => { throw 7; })), 7);
    // The repository stays usable.
    assert.deepStrictEqual(repo.tagNames(), ['light', 'v1']);
  });

  test('inside the function the repository is borrowed shared', () => {
    const { repo, ids } = tagSetup();
    const names = [];
    visit(repo, (o) => {
      const tag = repo.findTag(o.id);
      names.push(tag ? tag.name() : null);
      return true;
    });
    assert.deepStrictEqual(names, [null, 'v1']);
    const e = thrown(() => repo.tagForeach(() => repo.dispose()));
    assert.deepStrictEqual({ message: e.message, code: e.code },
      { message: BORROW_CONFLICT, code: 'InvalidArg' });
    assert.strictEqual(repo.findCommit(ids.c1).id(), ids.c1);
  });

  test('a tag whose name is not UTF-8 is visited but not listed', () => {
    const { repo, dir, ids } = tagSetup();
    const name = Buffer.concat([Buffer.from(path.join(dir, '.git', 'refs', 'tags') + path.sep), Buffer.from([0xff, 0x41])]);
    fs.writeFileSync(name, ids.c1 + '\n');
    assert.deepStrictEqual(repo.tagNames(), ['light', 'v1']);
    const seen = [];
    repo.tagForeach((o) => {
      seen.push(o.nameBytes);
      return true;
    });
    assert.ok(seen.some((b) => b.equals(Buffer.concat([Buffer.from('refs/tags/'), Buffer.from([0xff, 0x41])]))));
  });

  test('a failure of the walk is thrown', () => {
    const { repo, dir } = tagSetup();
    fs.writeFileSync(path.join(dir, '.git', 'refs', 'tags', 'dangling'), 'ref: refs/heads/nowhere\n');
    const e = thrown(() => repo.tagForeach(() => true));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith('libgit2 error: '), e.message);
  });
});
