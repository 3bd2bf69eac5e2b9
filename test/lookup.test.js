'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { git: cli, historyRepo, emptyRepo, Fixture } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT } = require('./helpers/messages');
const { errorOf } = require('./helpers/assert-helpers');

function disposedRepo() {
  const fx = historyRepo();
  fx.repo.dispose();
  return fx;
}

describe('findCommit and findTree answer null for every miss', () => {
  test('findCommit resolves prefixes', () => {
    const { repo, ids } = historyRepo();
    assert.strictEqual(repo.findCommit(ids.c1).id(), ids.c1);
    assert.strictEqual(repo.findCommit(ids.c1.slice(0, 7)).id(), ids.c1);
    assert.strictEqual(repo.findCommit(ids.c2.toUpperCase()).message(), 'second\n');
    const misses = ['', ids.c1.slice(0, 3), 'xyz', 'a'.repeat(41), '1'.repeat(40), ids.tree1, ids.v1];
    for (const text of misses) assert.strictEqual(repo.findCommit(text), null, text);
  });

  test('findCommit answers null for an ambiguous prefix', () => {
    const { repo } = historyRepo();
    const sig = repo.signature();
    const tree = repo.findTree(repo.treebuilder().write());
    const seen = new Map();
    let pair = null;
    for (let i = 0; !pair && i < 20000; i++) {
      const id = repo.commit(null, sig, sig, `probe ${i}`, tree);
      const prefix = id.slice(0, 4);
      if (seen.has(prefix)) pair = [seen.get(prefix), id];
      else seen.set(prefix, id);
    }
    assert.ok(pair);
    assert.strictEqual(repo.findCommit(pair[0].slice(0, 4)), null);
    assert.strictEqual(repo.findCommit(pair[1]).id(), pair[1]);
  });

  test('findTree takes the whole id: a prefix is padded, not resolved', () => {
    const { repo, ids } = historyRepo();
    assert.strictEqual(repo.findTree(ids.tree1).id(), ids.tree1);
    for (const text of [ids.tree1.slice(0, 7), ids.c1, 'xyz', '', '1'.repeat(40)]) assert.strictEqual(repo.findTree(text), null, text);
  });

  test('on a disposed repository both answer null', () => {
    const { repo, ids } = disposedRepo();
    assert.strictEqual(repo.findCommit(ids.c1), null);
    assert.strictEqual(repo.findTree(ids.tree1), null);
  });

  test('objects found earlier fail once the repository is disposed', () => {
    const { repo, ids } = historyRepo();
    const commit = repo.findCommit(ids.c1);
    const tree = repo.findTree(ids.tree1);
    repo.dispose();
    assert.deepStrictEqual(errorOf(() => commit.id()), DISPOSED);
    assert.deepStrictEqual(errorOf(() => tree.id()), DISPOSED);
  });
});

describe('findBlob throws every failure', () => {
  test('found, missing, not a blob, not an id', () => {
    const { repo, ids } = historyRepo();
    const blob = repo.findBlob(ids.blobA1);
    assert.deepStrictEqual([blob.id(), blob.content().toString(), blob.size()], [ids.blobA1, 'one\n', 4]);
    const missing = '1'.repeat(40);
    const cases = [
      [missing, `Find blob from OID [${missing}] failed: object not found - no match for id (${missing}); class=Odb (9); code=NotFound (-3)`, 'NotFound'],
      [ids.c1, `Find blob from OID [${ids.c1}] failed: the requested type does not match the type in the ODB; class=Invalid (3); code=NotFound (-3)`, 'NotFound'],
      ['xyz', 'Invalid OID [xyz]: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
    ];
    for (const [text, message, code] of cases) assert.deepStrictEqual(errorOf(() => repo.findBlob(text)), { message, code }, text);
  });

  test('on a disposed repository', () => {
    const { repo, ids } = disposedRepo();
    for (const text of [ids.blobA1, 'xyz']) assert.deepStrictEqual(errorOf(() => repo.findBlob(text)), DISPOSED);
  });
});

describe('reading a pack with one damaged object', () => {
  // The objects around it read as before, however the reads interleave:
  // a failed inflate leaves nothing behind for the next read of the pack.
  test('the damaged blob fails each time; every other object reads whole', () => {
    const fx = new Fixture();
    const contents = {};
    for (let i = 0; i < 6; i++) contents[`f${i}.bin`] = require('node:crypto').randomBytes(3000 + i * 500).toString('base64');
    fx.commit({ files: contents });
    fx.git('repack', '-adq');
    const ids = Object.fromEntries(Object.keys(contents).map((name) => [name, fx.git('rev-parse', `HEAD:${name}`)]));
    const pack = fs.readdirSync(path.join(fx.gitDir, 'objects', 'pack')).find((f) => f.endsWith('.pack'));
    const packPath = path.join(fx.gitDir, 'objects', 'pack', pack);
    // verify-pack -v: "<id> <type> <size> <size in pack> <offset>"
    const rows = fx.git('verify-pack', '-v', packPath.replace(/\.pack$/, '.idx')).split('\n');
    const row = rows.find((r) => r.startsWith(ids['f2.bin'])).split(/\s+/);
    const [inPack, offset] = [Number(row[3]), Number(row[4])];
    const bytes = fs.readFileSync(packPath);
    bytes.fill(0xff, offset + Math.floor(inPack / 2), offset + Math.floor(inPack / 2) + 16);
    fs.writeFileSync(packPath, bytes);
    const repo = new git.Repository(fx.dir);
    const bad = errorOf(() => repo.findBlob(ids['f2.bin']));
    assert.match(bad.message, /class=Zlib \(5\)/, bad.message);
    for (let round = 0; round < 3; round++) {
      for (const [name, content] of Object.entries(contents)) {
        if (name === 'f2.bin') {
          assert.deepStrictEqual(errorOf(() => repo.findBlob(ids[name])), bad, `round ${round}`);
          continue;
        }
        assert.strictEqual(repo.findBlob(ids[name]).content().toString(), content, `${name} round ${round}`);
      }
    }
  });
});

describe('findTag and findTagByPrefix', () => {
  test('an annotated tag is found; other objects and misses are null', () => {
    const { repo, ids } = historyRepo();
    const tag = repo.findTag(ids.v1);
    assert.deepStrictEqual([tag.id(), tag.name(), tag.message()], [ids.v1, 'v1', 'release one\n']);
    for (const text of [ids.c1, '1'.repeat(40), 'abc']) assert.strictEqual(repo.findTag(text), null, text);
    assert.deepStrictEqual(errorOf(() => repo.findTag('xyz')),
      { message: 'Invalid OID [xyz]: unable to parse OID - contains invalid characters; class=Invalid (3)', code: 'GenericError' });
  });

  test('findTagByPrefix resolves a prefix', () => {
    const { repo, ids } = historyRepo();
    assert.strictEqual(repo.findTagByPrefix(ids.v1.slice(0, 7)).id(), ids.v1);
    assert.strictEqual(repo.findTagByPrefix(ids.v1).name(), 'v1');
    assert.strictEqual(repo.findTagByPrefix('1111111'), null);
    for (const [text, tail, code] of [
      ['xyz', 'unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      ['abc', 'ambiguous lookup - OID prefix is too short; class=Object (11); code=Ambiguous (-5)', 'Ambiguous'],
    ]) {
      assert.deepStrictEqual(errorOf(() => repo.findTagByPrefix(text)), { message: `Find tag from OID [${text}] failed: ${tail}`, code });
    }
  });

  test('on a disposed repository: null, except an id findTag cannot parse', () => {
    const { repo, ids } = disposedRepo();
    assert.strictEqual(repo.findTag(ids.v1), null);
    assert.strictEqual(repo.findTagByPrefix(ids.v1.slice(0, 7)), null);
    assert.strictEqual(repo.findTagByPrefix('xyz'), null);
    assert.ok(errorOf(() => repo.findTag('xyz')).message.startsWith('Invalid OID [xyz]: '));
  });
});

describe('findBranch and branches', () => {
  function withRemote() {
    const fx = historyRepo();
    cli(fx.dir, ['update-ref', 'refs/remotes/origin/main', fx.ids.c1]);
    return fx;
  }

  test('findBranch by name and kind', () => {
    const { repo } = withRemote();
    assert.strictEqual(repo.findBranch('side', git.BranchType.Local).name(), 'side');
    assert.strictEqual(repo.findBranch('origin/main', git.BranchType.Remote).referenceName(), 'refs/remotes/origin/main');
    for (const [name, type] of [['nothing', git.BranchType.Local], ['side', git.BranchType.Remote], ['origin/main', git.BranchType.Local]]) {
      assert.strictEqual(repo.findBranch(name, type), null, name);
    }
    assert.deepStrictEqual(errorOf(() => repo.findBranch('a\0b', git.BranchType.Local)),
      { message: `Find branch [a\0b] failed: ${NUL_TEXT}`, code: 'GenericError' });
    const e = errorOf(() => repo.findBranch('side', git.BranchType.Local + 5));
    assert.strictEqual(e.message, 'value `5` does not match any variant of enum `BranchType`');
    assert.strictEqual(errorOf(() => repo.findBranch('side')).message.startsWith('Failed to convert napi value into enum `BranchType`'), true);
  });

  test('branches by kind, in listing order', () => {
    const { repo } = withRemote();
    const names = (list) => list.map((b) => b.referenceName());
    assert.deepStrictEqual(names(repo.branches()), ['refs/heads/main', 'refs/heads/side', 'refs/remotes/origin/main']);
    assert.deepStrictEqual(names(repo.branches(null)), names(repo.branches()));
    assert.deepStrictEqual(names(repo.branches(git.BranchType.Local)), ['refs/heads/main', 'refs/heads/side']);
    assert.deepStrictEqual(names(repo.branches(git.BranchType.Remote)), ['refs/remotes/origin/main']);
    assert.deepStrictEqual(new git.Repository(emptyRepo('gn-object-repo-', { signed: true })).branches(), []);
  });

  test('a branch whose name is not UTF-8 is left out', () => {
    const { repo, dir, ids } = historyRepo();
    fs.writeFileSync(Buffer.concat([Buffer.from(path.join(dir, '.git', 'refs', 'heads') + path.sep), Buffer.from([0xfe])]), ids.c1 + '\n');
    assert.deepStrictEqual(repo.branches().map((b) => b.name()), ['main', 'side']);
  });

  test('on a disposed repository both throw', () => {
    const { repo } = disposedRepo();
    assert.deepStrictEqual(errorOf(() => repo.findBranch('main', git.BranchType.Local)), DISPOSED);
    assert.deepStrictEqual(errorOf(() => repo.branches()), DISPOSED);
  });
});

describe('tree diffs', () => {
  const statuses = (diff) => [...diff.deltas()].map((d) => d.status());

  test('diffTreeToTree', () => {
    const { repo, ids } = historyRepo();
    const t1 = repo.findTree(ids.tree1);
    const t2 = repo.findTree(ids.tree2);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree()), []);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(null, undefined, null)), []);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(t1, t2)), [git.Delta.Modified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(t1, t2, { showUnmodified: false })), [git.Delta.Modified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(t1, t2, { showUnmodified: true })), [git.Delta.Modified, git.Delta.Unmodified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(null, t1)), [git.Delta.Added, git.Delta.Added]);
    assert.deepStrictEqual(statuses(repo.diffTreeToTree(t1, null)), [git.Delta.Deleted, git.Delta.Deleted]);
    assert.strictEqual(errorOf(() => repo.diffTreeToTree(t1, t2, { showUnmodified: 1 })).message,
      'Failed to convert JavaScript value of type `number` into boolean on DiffOptions.showUnmodified');
  });

  test('diffTreeToWorkdir and diffTreeToWorkdirWithIndex', () => {
    const { repo, dir, ids } = historyRepo();
    const t2 = repo.findTree(ids.tree2);
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdir(t2)), []);
    fs.writeFileSync(path.join(dir, 'dir', 'b.txt'), 'changed\n');
    fs.writeFileSync(path.join(dir, 'a.txt'), 'staged\n');
    cli(dir, ['add', 'a.txt']);
    fs.rmSync(path.join(dir, 'a.txt'));
    // Against the working directory alone a.txt is gone; through the index
    // it is modified (staged) and only then deleted.
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdir(t2)), [git.Delta.Deleted, git.Delta.Modified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdirWithIndex(t2)), [git.Delta.Deleted, git.Delta.Modified]);
    cli(dir, ['checkout', '--', 'a.txt']);
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdir(t2)), [git.Delta.Modified, git.Delta.Modified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdirWithIndex(t2)), [git.Delta.Modified, git.Delta.Modified]);
    assert.deepStrictEqual(statuses(repo.diffTreeToWorkdir(t2, { showUnmodified: true })), [git.Delta.Modified, git.Delta.Modified]);
  });

  test('disposed trees and repositories; trees of another repository', () => {
    const live = historyRepo();
    const gone = historyRepo();
    const goneTree = gone.repo.findTree(gone.ids.tree1);
    gone.repo.dispose();
    const t1 = live.repo.findTree(live.ids.tree1);
    for (const fn of [
      () => live.repo.diffTreeToTree(goneTree, t1),
      () => live.repo.diffTreeToTree(t1, goneTree),
      () => live.repo.diffTreeToWorkdir(goneTree),
      () => live.repo.diffTreeToWorkdirWithIndex(goneTree),
      () => gone.repo.diffTreeToTree(),
      () => gone.repo.diffTreeToWorkdir(),
      () => gone.repo.diffTreeToWorkdirWithIndex(),
    ]) {
      assert.deepStrictEqual(errorOf(fn), DISPOSED);
    }
    const other = historyRepo();
    const foreign = other.repo.findTree(other.ids.tree1);
    for (const fn of [
      () => live.repo.diffTreeToTree(foreign, t1),
      () => live.repo.diffTreeToTree(t1, foreign),
      () => live.repo.diffTreeToWorkdir(foreign),
      () => live.repo.diffTreeToWorkdirWithIndex(foreign),
    ]) {
      assert.deepStrictEqual(errorOf(fn), { message: 'Tree belongs to another repository', code: 'InvalidArg' });
    }
  });

  test('a diff of a bare repository against the working directory fails in libgit2', () => {
    const { dir } = historyRepo();
    const bare = path.join(path.dirname(dir), path.basename(dir) + '.git');
    cli(path.dirname(dir), ['clone', '-q', '--bare', dir, bare]);
    const repo = new git.Repository(bare);
    const e = errorOf(() => repo.diffTreeToWorkdir());
    assert.strictEqual(e.code, 'BareRepo');
    assert.ok(e.message.startsWith('libgit2 error: '), e.message);
    fs.rmSync(bare, { recursive: true, force: true });
  });

  test('deltas end at once after dispose', () => {
    const { repo, ids } = historyRepo();
    const it = repo.diffTreeToTree(repo.findTree(ids.tree1), repo.findTree(ids.tree2)).deltas();
    repo.dispose();
    assert.deepStrictEqual(it.next(), { done: true });
  });
});

test('listings over a packed-refs file with a garbage line fail, whatever ran before', () => {
  const corrupt = 'corrupted packed references file; class=Reference (4)';
  const listings = {
    tagNames: [(r) => r.tagNames(), `Failed to get tag names: ${corrupt}`],
    tagNamesMatching: [(r) => r.tagNames('v*'), `Failed to get tag names: ${corrupt}`],
    branches: [(r) => r.branches(), `Failed to list branches: ${corrupt}`],
    tagForeach: [(r) => r.tagForeach(() => true), `libgit2 error: ${corrupt}`],
  };
  const names = Object.keys(listings);
  // Each listing first, then all of them twice.
  for (const first of names) {
    const { repo, dir } = historyRepo();
    cli(dir, ['pack-refs', '--all']);
    fs.appendFileSync(path.join(dir, '.git', 'packed-refs'), 'not a reference line\n');
    for (const name of [first, ...names, ...names]) {
      const [call, message] = listings[name];
      assert.deepStrictEqual(errorOf(() => call(repo)), { message, code: 'GenericError' }, `${first}: ${name}`);
    }
  }
});
