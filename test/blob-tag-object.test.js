'use strict';
// Blob, Tag and GitObject against what the git CLI says of the same objects.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { Fixture, inChild } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');
const { impostor } = require('./helpers/git-fixture');
const { DISPOSED, NO_CONSTRUCTOR } = require('./helpers/messages');

const BINARY = Buffer.from([0x50, 0x4b, 0x00, 0x01, 0xff, 0x00]);

// main: one commit with a text, a binary and an empty file; annotated tags
// on the commit (v1), on v1 (outer), on a blob and on a tree; a tag without
// a message; a tag whose name and message are not UTF-8; a tag of a missing
// object.
function objectRepo() {
  const fx = new Fixture();
  fx.write('bin.dat', BINARY);
  fx.git('add', 'bin.dat');
  fx.commit({ files: { 'a.txt': 'one\n', 'empty.txt': '' } });
  const rev = (r) => fx.git('rev-parse', r);
  const ids = { commit: rev('HEAD'), tree: rev('HEAD^{tree}'), text: rev('HEAD:a.txt'), bin: rev('HEAD:bin.dat'), empty: rev('HEAD:empty.txt') };
  ids.v1 = fx.tag({ name: 'v1', message: 'release one' });
  ids.outer = fx.tag({ name: 'outer', message: 'about v1', at: 'v1' });
  ids.onBlob = fx.tag({ name: 'on-blob', message: 'a blob', at: ids.text });
  ids.onTree = fx.tag({ name: 'on-tree', message: 'a tree', at: ids.tree });
  const tagger = 'tagger T <t@example.com> 1000000000 +0000\n';
  const raw = (bytes, literally) => fx.gitWith({ input: bytes }, 'hash-object', '-t', 'tag', '-w', '--stdin', ...(literally ? ['--literally'] : []));
  ids.bare = raw(`object ${ids.commit}\ntype commit\ntag bare\n${tagger}`);
  ids.raw = raw(Buffer.concat([Buffer.from(`object ${ids.commit}\ntype commit\ntag `), Buffer.from([0xff, 0xfe]),
    Buffer.from(`\n${tagger}\nmsg `), Buffer.from([0xc3, 0x28]), Buffer.from('\n')]), true);
  ids.dangling = raw(`object ${'1'.repeat(40)}\ntype commit\ntag dangling\n${tagger}\nnothing\n`, true);
  return { fx, ids, repo: new git.Repository(fx.dir) };
}

const fixture = objectRepo();
const { fx, ids } = fixture;
const repo = fixture.repo;
const tagObj = (name) => repo.findTag(ids[name]);
const peelError = (id, kind, n, code) =>
  `the git_object of id '${id}' can not be successfully peeled into a ${kind} (git_object_t=${n}).; class=Object (11); code=${code}`;

describe('Blob', () => {
  test('id, content, size and the binary test agree with git', () => {
    for (const [file, binary, path] of [['text', false, 'a.txt'], ['bin', true, 'bin.dat'], ['empty', false, 'empty.txt']]) {
      const blob = repo.findBlob(ids[file]);
      const content = blob.content();
      assert.ok(Buffer.isBuffer(content));
      assert.strictEqual(blob.id(), fx.git('hash-object', path));
      assert.strictEqual(blob.size(), Number(fx.git('cat-file', '-s', ids[file])), file);
      assert.strictEqual(blob.size(), content.length, file);
      assert.strictEqual(blob.isBinary(), binary, file);
    }
    assert.deepStrictEqual(repo.findBlob(ids.bin).content(), BINARY);
    assert.deepStrictEqual(repo.findBlob(ids.text).content(), Buffer.from('one\n'));
    assert.strictEqual(repo.findBlob(ids.empty).content().length, 0);
  });
});

describe('Tag', () => {
  test('id, name and message as git wrote them', () => {
    const tag = tagObj('v1');
    assert.strictEqual(tag.id(), ids.v1);
    assert.strictEqual(tag.name(), 'v1');
    assert.deepStrictEqual(tag.nameBytes(), Buffer.from('v1'));
    assert.strictEqual(tag.message(), `${fx.git('cat-file', 'tag', 'v1').split('\n\n')[1]}\n`);
    assert.deepStrictEqual(tag.messageBytes(), Buffer.from('release one\n'));
  });

  test('a tag without a message answers null from both getters', () => {
    const tag = tagObj('bare');
    assert.strictEqual(tag.name(), 'bare');
    assert.strictEqual(tag.message(), null);
    assert.strictEqual(tag.messageBytes(), null);
  });

  test('texts that are not UTF-8 are null; their bytes are kept', () => {
    const tag = tagObj('raw');
    assert.strictEqual(tag.name(), null);
    assert.deepStrictEqual(tag.nameBytes(), Buffer.from([0xff, 0xfe]));
    assert.strictEqual(tag.message(), null);
    assert.deepStrictEqual(tag.messageBytes(), Buffer.from([0x6d, 0x73, 0x67, 0x20, 0xc3, 0x28, 0x0a]));
  });

  test('peel answers the first object that is not a tag', () => {
    const cases = [['v1', ids.commit, 1], ['outer', ids.commit, 1], ['onBlob', ids.text, 3], ['onTree', ids.tree, 2]];
    for (const [name, id, kind] of cases) {
      const obj = tagObj(name).peel();
      assert.ok(obj instanceof git.GitObject);
      assert.deepStrictEqual([obj.id(), obj.kind()], [id, kind], name);
      assert.strictEqual(obj.id(), fx.git('rev-parse', `${tagObj(name).id()}^{}`), name);
    }
  });

  test('a tag of a missing object fails to peel with the context', () => {
    assert.deepStrictEqual(errorOf(() => tagObj('dangling').peel()), {
      // libgit2's own text, its empty kind name included.
      message: `Peel tag failed: the git_object of id '${ids.dangling}' can not be successfully peeled into a  (git_object_t=-2).; class=Object (11); code=NotFound (-3)`,
      code: 'NotFound',
    });
  });

  test('isValidName needs no repository', () => {
    const cases = [
      ['release-one', true], ['v1.0', true], ['-x', false], ['a\0b', false], ['', false], ['a..b', false],
      ['x.lock', false], ['a b', false], ['@', true], ['x'.repeat(100), true], ['x'.repeat(5000), false],
      [`${'a/'.repeat(100000)}a`, false],
    ];
    for (const [name, valid] of cases) assert.strictEqual(git.Tag.isValidName(name), valid, name.slice(0, 20));
    // git's own reference rules agree where git has no rule of its own for tags.
    for (const [name, valid] of cases.filter(([n]) => n.length < 200 && !n.includes('\0') && !n.startsWith('-') && n !== '')) {
      let gitValid = true;
      try { fx.git('check-ref-format', `refs/tags/${name}`); } catch { gitValid = false; }
      assert.strictEqual(gitValid, valid, name);
    }
    assert.strictEqual(errorOf(() => git.Tag.isValidName(5)).code, 'StringExpected');
  });
});

describe('GitObject', () => {
  const commitObj = () => repo.findCommit(ids.commit).asObject();

  test('kind answers the ObjectType of each kind', () => {
    const tree = commitObj().peel(git.ObjectType.Tree);
    const blob = tagObj('onBlob').peel();
    for (const [obj, id, kind] of [[commitObj(), ids.commit, 1], [tree, ids.tree, 2], [blob, ids.text, 3]]) {
      assert.deepStrictEqual([obj.id(), obj.kind()], [id, kind]);
      assert.strictEqual(fx.git('cat-file', '-t', id), ['', 'commit', 'tree', 'blob'][kind]);
    }
  });

  test('peel to each kind, or the libgit2 failure in context', () => {
    const tree = () => commitObj().peel(git.ObjectType.Tree);
    const blob = () => tagObj('onBlob').peel();
    const { Any, Commit, Tree, Blob, Tag } = git.ObjectType;
    const bad = (id, kind, n, code) => ({ message: `Peel object failed: ${peelError(id, kind, n, code)}`, code: code.split(' ')[0] });
    const cases = [
      [commitObj, Any, ids.tree], [commitObj, Commit, ids.commit], [commitObj, Tree, ids.tree],
      [commitObj, Blob, bad(ids.commit, 'blob', 3, 'InvalidSpec (-12)')], [commitObj, Tag, bad(ids.commit, 'tag', 4, 'InvalidSpec (-12)')],
      [tree, Tree, ids.tree], [tree, Any, bad(ids.tree, '', -2, 'InvalidSpec (-12)')], [tree, Commit, bad(ids.tree, 'commit', 1, 'InvalidSpec (-12)')],
      [blob, Blob, ids.text], [blob, Any, bad(ids.text, '', -2, 'InvalidSpec (-12)')], [blob, Tree, bad(ids.text, 'tree', 2, 'InvalidSpec (-12)')],
    ];
    for (const [from, kind, expected] of cases) {
      const source = from();
      if (typeof expected === 'string') {
        const peeled = source.peel(kind);
        assert.strictEqual(peeled.id(), expected, `${source.id()} -> ${kind}`);
        if (kind !== Any) assert.strictEqual(peeled.id(), fx.git('rev-parse', `${source.id()}^{${['', 'commit', 'tree', 'blob'][kind]}}`));
      } else {
        assert.deepStrictEqual(errorOf(() => source.peel(kind)), expected, `${source.id()} -> ${kind}`);
      }
    }
  });

  test('a bad kind fails before the object is looked at, even when disposed', () => {
    const other = objectRepo();
    const obj = other.repo.findCommit(other.ids.commit).asObject();
    other.repo.dispose();
    assert.deepStrictEqual(errorOf(() => obj.peel(99)), { message: 'value `99` does not match any variant of enum `ObjectType`', code: 'InvalidArg' });
    const e = errorOf(() => obj.peel('tree'));
    assert.ok(e.message.startsWith('Failed to convert napi value into enum `ObjectType`. '), e.message);
    assert.strictEqual(e.code, 'NumberExpected');
    assert.deepStrictEqual(errorOf(() => obj.peel(git.ObjectType.Tree)), DISPOSED);
  });

  test('peelToBlob answers a blob; a tree or a commit fails with the peel text', () => {
    const blob = tagObj('onBlob').peel().peelToBlob();
    assert.ok(blob instanceof git.Blob);
    assert.deepStrictEqual([blob.id(), blob.content().toString()], [ids.text, 'one\n']);
    for (const [obj, id] of [[commitObj(), ids.commit], [commitObj().peel(git.ObjectType.Tree), ids.tree]]) {
      assert.deepStrictEqual(errorOf(() => obj.peelToBlob()), {
        message: `libgit2 error: ${peelError(id, 'blob', 3, 'InvalidSpec (-12)')}`,
        code: 'InvalidSpec',
      });
    }
  });
});

test('after dispose every instance method fails; Tag.isValidName still answers', () => {
  const other = objectRepo();
  const blob = other.repo.findBlob(other.ids.text);
  const tag = other.repo.findTag(other.ids.v1);
  const obj = tag.peel();
  other.repo.dispose();
  const calls = [
    () => blob.content(), () => blob.id(), () => blob.isBinary(), () => blob.size(),
    () => tag.id(), () => tag.name(), () => tag.nameBytes(), () => tag.message(), () => tag.messageBytes(), () => tag.peel(),
    () => obj.id(), () => obj.kind(), () => obj.peel(1), () => obj.peelToBlob(),
  ];
  for (const f of calls) assert.deepStrictEqual(errorOf(f), DISPOSED, f.toString());
  assert.strictEqual(git.Tag.isValidName('release-one'), true);
});

// A foreign `this` reaches the module's own check.
test('a method called on an object of another class fails to unwrap', () => {
  const blob = repo.findBlob(ids.text);
  const tag = tagObj('v1');
  for (const [cls, method, other] of [['Blob', 'content', tag], ['Tag', 'name', blob], ['GitObject', 'kind', tag]]) {
    assert.throws(() => git[cls].prototype[method].call(other), {
      code: 'InvalidArg',
      message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`,
    });
  }
  for (const [cls, method] of [['Blob', 'content'], ['Tag', 'name'], ['GitObject', 'kind']]) {
    assert.deepStrictEqual(errorOf(() => impostor(cls)[method]()), {
      message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`,
      code: 'InvalidArg',
    });
  }
  assert.throws(() => new git.Blob(), { message: NO_CONSTRUCTOR });
});

test('the class members, with isValidName static on Tag', () => {
  const members = {
    Tag: ['id', 'message', 'messageBytes', 'name', 'nameBytes', 'peel'],
    Blob: ['content', 'id', 'isBinary', 'size'],
    GitObject: ['id', 'kind', 'peel', 'peelToBlob'],
  };
  for (const [cls, names] of Object.entries(members)) assert.deepStrictEqual(Object.keys(git[cls].prototype), names, cls);
  const d = Object.getOwnPropertyDescriptor(git.Tag, 'isValidName');
  assert.deepStrictEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', false, false, false]);
  assert.strictEqual('isValidName' in git.Tag.prototype, false);
});

// Lifetimes, in a process of their own with --expose-gc.
const vars = { dir: fx.dir, ids };

test('an owned GitObject that outlives its collected Repository fails as disposed', () => {
  const result = inChild(`
    let repo = new addon.Repository(dir);
    const fromTag = repo.findTag(ids.v1).peel();
    const fromCommit = repo.findCommit(ids.commit).asObject();
    const peeled = fromCommit.peel(addon.ObjectType.Tree);
    const before = [fromTag.kind(), fromCommit.kind(), peeled.kind()];
    const weak = new WeakRef(repo);
    repo = null;
    const collected = await fixture.collectUntil(() => weak.deref() === undefined);
    const errors = [];
    for (const o of [fromTag, fromCommit, peeled]) {
      for (const f of [() => o.id(), () => o.kind(), () => o.peel(addon.ObjectType.Tree), () => o.peelToBlob()]) {
        try { f(); errors.push(null); } catch (e) { errors.push(e.message + '/' + e.code); }
      }
    }
    return { before, collected, errors: [...new Set(errors)] };
  `, vars);
  assert.deepStrictEqual(result, { before: [1, 1, 2], collected: true, errors: ['Repository has been disposed/GenericError'] });
});

test('a Blob from peelToBlob keeps its GitObject alive', () => {
  const result = inChild(`
    const repo = new addon.Repository(dir);
    let obj = repo.findTag(ids.onBlob).peel();
    const blob = obj.peelToBlob();
    const weak = new WeakRef(obj);
    obj = null;
    const early = await fixture.collectUntil(() => weak.deref() === undefined, 10);
    return { early, content: blob.content().toString(), size: blob.size() };
  `, vars);
  assert.deepStrictEqual(result, { early: false, content: 'one\n', size: 4 });
});
