'use strict';
// A pack index entry past the end of its pack is an error, not a read
// outside the pack. Each case runs in a child process so that a crash fails
// only its own test.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const { inChild } = require('./helpers/git-fixture');
const { packPastEnd, packWithDeltaCycle } = require('./helpers/pack-fixture');

// What `query(repo, ids)` answers in a child process, or what it threw.
function readInChild(fx, query) {
  return inChild(
    `const repo = new addon.Repository(dir);
     try { return { value: (${query})(repo, ids) }; }
     catch (e) { return { message: e.message, code: e.code, git: addon.isGitError(e) }; }`,
    { dir: fx.dir, ids: fx.ids },
    { timeout: 60000, allowStderr: true },
  );
}

describe('pack offsets beyond the end of the pack', () => {
  for (const beyond of [1, 1000, 100000000]) {
    test(`${beyond} bytes past the end: findBlob throws, findTree answers null`, () => {
      const fx = packPastEnd(beyond);
      const blob = readInChild(fx, '(repo, ids) => repo.findBlob(ids.blobA1)');
      assert.deepStrictEqual(blob, {
        message: `Find blob from OID [${fx.ids.blobA1}] failed: offset beyond end of packfile; class=Odb (9)`,
        code: 'GenericError',
        git: true,
      });
      assert.deepStrictEqual(readInChild(fx, '(repo, ids) => repo.findTree(ids.tree1)'), { value: null });
      // Objects the index places correctly still read.
      assert.deepStrictEqual(readInChild(fx, '(repo, ids) => repo.findTree(ids.tree2).id()'), { value: fx.ids.tree2 });
    });
  }
});

test('a cycle of delta bases fails every read of it instead of being followed for ever', () => {
  const fx = packWithDeltaCycle();
  const cycle = { message: 'libgit2 error: invalid pack file - delta chain too long; class=Odb (9)', code: 'GenericError', git: true };
  for (const query of [
    "(repo) => repo.getFileLatestModified('x')",
    "(repo) => repo.getFileCreatedDate('x')",
    "(repo) => { repo.getFileLatestModifiedDate('x'); return repo.getFileLatestModifiedDate('x'); }",
    "(repo) => repo.getFilesLatestModified(['x', 'y'])",
  ]) {
    assert.deepStrictEqual(readInChild(fx, query), cycle, query);
  }
  assert.deepStrictEqual(readInChild(fx, '(repo, ids) => repo.findTree(ids.tree)'), { value: null });
  assert.strictEqual(readInChild(fx, '(repo, ids) => repo.findCommit(ids.commit).id()').value, fx.ids.commit);
});

test('the history engine holds packs to the bounds the libgit2 patches hold them to', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const root = path.join(__dirname, '..');
  const bounds = fs.readFileSync(path.join(root, 'src/history/store/bounds.h'), 'utf8');
  const chainPatch = fs.readFileSync(path.join(root, 'scripts/patches/libgit2/0004-delta-chain-bound.patch'), 'utf8');
  const offsetPatch = fs.readFileSync(path.join(root, 'scripts/patches/libgit2/0002-pack-offset-beyond-end.patch'), 'utf8');
  const ours = /constexpr size_t kMaxDeltaChain = (\d+);/.exec(bounds);
  const theirs = /^\+#define PACK_MAX_DELTA_CHAIN (\d+)$/m.exec(chainPatch);
  assert.ok(ours && theirs, 'both bounds are stated');
  assert.strictEqual(ours[1], theirs[1]);
  // Both refuse an entry at or past the pack's end; ours also the trailer.
  assert.match(offsetPatch, /^\+\tif \(offset < 0 \|\| offset >= size\) \{$/m);
  assert.match(bounds, /offset < pack_len - kTrailerLen/);
});
