'use strict';
// File-history queries on damaged or extreme repositories: very deep trees,
// huge paths, a missing ancestor commit, a replaced object file.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture, BASE_TIME, STEP, runNode } = require('./helpers/git-fixture');
const { errorOf, rejectionOf } = require('./helpers/assert-helpers');
const { echoed } = require('./helpers/messages');

// A commit of `tree` made with git commit-tree, dated `n` steps after the
// base time.
function commitTree(fx, tree, parent, n) {
  const date = `${BASE_TIME + n * STEP} +0000`;
  const env = { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date };
  return fx.gitWith({ env }, 'commit-tree', tree, ...(parent ? ['-p', parent] : []), '-m', `c${n}`);
}

function setHead(fx, id) {
  fx.git('update-ref', 'refs/heads/main', id);
  fx.git('symbolic-ref', 'HEAD', 'refs/heads/main');
}

// Every query of one path, synchronous and on the worker pool; errors as
// { message, code }.
const QUERIES = `
async function all(repo, p) {
  const wrap = async (f) => { try { return await f(); } catch (e) { return { message: e.message, code: e.code }; } };
  return {
    latest: await wrap(() => repo.getFileLatestModified(p)),
    last: await wrap(() => repo.getFileLastModifiedDate(p)?.getTime() ?? null),
    latestDate: await wrap(() => repo.getFileLatestModifiedDate(p)),
    created: await wrap(() => repo.getFileCreatedDate(p)),
    bulk: await wrap(() => repo.getFilesLatestModified([p])[p]),
    latestAsync: await wrap(() => repo.getFileLatestModifiedAsync(p)),
    lastAsync: await wrap(async () => (await repo.getFileLastModifiedDateAsync(p))?.getTime() ?? null),
    latestDateAsync: await wrap(() => repo.getFileLatestModifiedDateAsync(p)),
    createdAsync: await wrap(() => repo.getFileCreatedDateAsync(p)),
    bulkAsync: await wrap(async () => (await repo.getFilesLatestModifiedAsync([p]))[p]),
  };
}
`;

// Two commits of a file `depth` directories down (a/a/.../f), changed by the second.
function deepHistory(depth) {
  const fx = new Fixture({ bare: true });
  const chain = (content) => {
    let id = fx.writeTree([['100644', 'f', fx.writeObject('blob', content)]]);
    for (let i = 0; i < depth; i++) id = fx.writeTree([['40000', 'a', id]]);
    return id;
  };
  const c1 = commitTree(fx, chain('1\n'), null, 1);
  const c2 = commitTree(fx, chain('2\n'), c1, 2);
  setHead(fx, c2);
  return { fx, c1, c2, deep: 'a/'.repeat(depth) + 'f' };
}

describe('deep trees and huge paths', () => {
  test('a directory nested 20,000 levels deep is compared without exhausting the stack', () => {
    const depth = 20000;
    const { fx, c1, c2, deep } = deepHistory(depth);
    const r = runNode(
      `${QUERIES}
      (async () => {
        const repo = new addon.Repository(${JSON.stringify(fx.dir)});
        const out = {};
        for (const p of ['a', 'a/', ${JSON.stringify(deep)}]) out[p.length > 10 ? 'deep' : p] = await all(repo, p);
        process.stdout.write(JSON.stringify(out));
      })();`,
    );
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    const t1 = (BASE_TIME + STEP) * 1000;
    const t2 = (BASE_TIME + 2 * STEP) * 1000;
    for (const key of ['a', 'a/', 'deep']) {
      const q = out[key];
      for (const form of ['latest', 'latestAsync', 'bulk', 'bulkAsync']) {
        assert.strictEqual(q[form].commitId, c2, `${key} ${form}`);
        // A directory at HEAD has no creating file.
        assert.strictEqual(q[form].created?.commitId, key === 'deep' ? c1 : undefined, `${key} ${form}`);
      }
      for (const form of ['last', 'latestDate', 'lastAsync', 'latestDateAsync']) assert.strictEqual(q[form], t2, key);
      for (const form of ['created', 'createdAsync']) assert.strictEqual(q[form], t1, key);
    }
  });

  test('the bulk query on a directory nested 8,000 levels deep takes memory linear in the depth', () => {
    // Held as text, every path of such a tree costs its depth: 8,000 levels
    // took 240 MB that way.
    const depth = 8000;
    const { fx, c1, c2, deep } = deepHistory(depth);
    const r = runNode(
      `const repo = new addon.Repository(${JSON.stringify(fx.dir)});
      const before = process.memoryUsage.rss();
      const out = repo.getFilesLatestModified([${JSON.stringify(deep)}, 'a', 'a/a/']);
      const grown = (process.resourceUsage().maxRSS * 1024 - before) / 1048576;
      const ids = Object.values(out).map((m) => [m.commitId, m.created?.commitId ?? null]);
      process.stdout.write(JSON.stringify({ grown, ids }));`,
    );
    assert.strictEqual(r.status, 0, r.stderr);
    const { grown, ids } = JSON.parse(r.stdout);
    assert.deepStrictEqual(ids, [[c2, c1], [c2, null], [c2, null]]);
    // AddressSanitizer keeps freed memory in quarantine: the peak then
    // shows what was allocated in all, not what was held.
    if (!/libasan/.test(process.env.LD_PRELOAD ?? '')) assert.ok(grown < 64, `${grown} MB`);
  });

  test('a 10 MB path costs little when its first segments are already missing', () => {
    const fx = new Fixture();
    fx.commit({ files: { 'a/a/b.txt': '1\n' } });
    const r = runNode(
      `${QUERIES}
      (async () => {
        const repo = new addon.Repository(${JSON.stringify(fx.dir)});
        const p = 'a/'.repeat(5 * 1024 * 1024) + 'x';
        await all(repo, 'a/a/b.txt');
        const before = process.resourceUsage().maxRSS;
        const out = await all(repo, p);
        const grown = (process.resourceUsage().maxRSS - before) / 1024;
        for (const v of Object.values(out)) if (v && v.message) v.message = v.message.length;
        process.stdout.write(JSON.stringify({ grown, out }));
      })();`,
    );
    assert.strictEqual(r.status, 0, r.stderr);
    const { grown, out } = JSON.parse(r.stdout);
    // The path's own copies (JavaScript, UTF-8, checked, split) stay well
    // below this; per-segment state would take gigabytes.
    assert.ok(grown < 400, `peak RSS grew by ${grown} MiB`);
    // The message quotes a bounded prefix of the path.
    const len = echoed('a/'.repeat(5 * 1024 * 1024) + 'x').length;
    for (const form of ['latest', 'last', 'bulk', 'latestAsync', 'lastAsync', 'bulkAsync']) assert.strictEqual(out[form], null, form);
    for (const form of ['latestDate', 'latestDateAsync']) {
      assert.deepStrictEqual(out[form], { message: 'Failed to get commit for ['.length + len + 1, code: 'GenericError' });
    }
    for (const form of ['created', 'createdAsync']) {
      assert.deepStrictEqual(out[form], { message: 'Failed to get created date for ['.length + len + 1, code: 'GenericError' });
    }
  });
});

// Every query of `p` (the bulk ones with `other` beside it), synchronous
// and on the pool, fails with `expected`.
async function everyQueryFails(repo, p, other, expected) {
  assert.deepStrictEqual(errorOf(() => repo.getFileLatestModified(p)), expected, p);
  assert.deepStrictEqual(errorOf(() => repo.getFileLastModifiedDate(p)), expected, p);
  assert.deepStrictEqual(errorOf(() => repo.getFileLatestModifiedDate(p)), expected, p);
  assert.deepStrictEqual(errorOf(() => repo.getFileCreatedDate(p)), expected, p);
  assert.deepStrictEqual(errorOf(() => repo.getFilesLatestModified([p, other])), expected, p);
  assert.deepStrictEqual(await rejectionOf(repo.getFileLatestModifiedDateAsync(p)), expected, p);
  assert.deepStrictEqual(await rejectionOf(repo.getFilesLatestModifiedAsync([p])), expected, p);
}

describe('damaged repositories fail as libgit2 fails', () => {
  test('a missing ancestor commit fails every query with the missing commit', async () => {
    const fx = new Fixture();
    const c0 = fx.commit({ files: { 'old.txt': '1\n' } });
    fx.commit({ files: { 'mid.txt': '1\n' } });
    fx.commit({ files: { 'new.txt': '1\n' } });
    fs.rmSync(fx.objectPath(c0));
    const repo = new git.Repository(fx.dir);
    const expected = errorOf(() => repo.getFilesLatestModified(['new.txt']));
    assert.match(expected.message, new RegExp(`^libgit2 error: object not found - no match for id \\(${c0}`));
    assert.strictEqual(expected.code, 'NotFound');
    // The newest commit answers new.txt, but the history is incomplete.
    for (const p of ['new.txt', 'mid.txt', 'missing.txt']) await everyQueryFails(repo, p, 'mid.txt', expected);
  });

  test('a damaged tree in a pack fails every query that reads it as libgit2 fails', async () => {
    const fx = new Fixture();
    const commits = [fx.commit({ files: { 'old.txt': '1\n', 'dir/x.txt': '0\n', 'dir/y.txt': '1\n' } })];
    for (let i = 1; i <= 12; i++) commits.push(fx.commit({ files: { 'dir/x.txt': `${i}\n`, [`f${i}.txt`]: `${i}\n` } }));
    fx.git('repack', '-a', '-d', '-f', '-q', '--depth=50', '--window=250');
    const packDir = path.join(fx.gitDir, 'objects', 'pack');
    const base = fs.readdirSync(packDir).find((f) => f.endsWith('.idx')).slice(0, -4);
    const tree = fx.git('rev-parse', `${commits[2]}^{tree}`);
    const line = fx
      .git('verify-pack', '-v', path.join(packDir, `${base}.idx`))
      .split('\n')
      .find((l) => l.startsWith(`${tree} `));
    const [, type, , inPack, offset] = line.trim().split(/\s+/);
    assert.strictEqual(type, 'tree');
    // A byte in the middle of its compressed data.
    const pack = path.join(packDir, `${base}.pack`);
    fs.chmodSync(pack, 0o644);
    const bytes = fs.readFileSync(pack);
    assert.ok(Number(inPack) >= 16, line);
    bytes[Number(offset) + Math.floor(Number(inPack) / 2)] ^= 0xff;
    fs.writeFileSync(pack, bytes);

    const repo = new git.Repository(fx.dir);
    const expected = errorOf(() => repo.getFileLatestModified('old.txt'));
    assert.match(expected.message, /^libgit2 error: /);
    // old.txt last changed in the first commit: every walk reads the
    // damaged tree, whichever level answers.
    for (let round = 0; round < 2; round++) {
      for (const p of ['old.txt', 'missing.txt']) await everyQueryFails(repo, p, 'dir/x.txt', expected);
    }
  });

  test('a tree whose object file holds another tree fails with the hash mismatch', async () => {
    const fx = new Fixture();
    fx.commit({ files: { 'dir/x.txt': '1\n', 'dir/y.txt': '1\n', 'top.txt': '1\n' } });
    const dirBefore = fx.git('rev-parse', 'HEAD:dir');
    fx.commit({ files: { 'dir/x.txt': '2\n' } });
    fx.commit({ files: { 'top.txt': '2\n' } });
    const dirAfter = fx.git('rev-parse', 'HEAD:dir');
    fs.chmodSync(fx.objectPath(dirBefore), 0o644);
    fs.copyFileSync(fx.objectPath(dirAfter), fx.objectPath(dirBefore));
    const repo = new git.Repository(fx.dir);
    const expected = {
      message: `libgit2 error: object hash mismatch - expected ${dirBefore} but got ${dirAfter}; class=Odb (9); code=HashsumMismatch (-33)`,
      code: 'HashsumMismatch',
    };
    assert.deepStrictEqual(errorOf(() => repo.getFileLatestModified('dir/y.txt')), expected);
    for (const paths of [['dir/y.txt'], ['dir/x.txt', 'top.txt'], ['dir/y.txt', 'dir/x.txt', 'dir', 'top.txt']]) {
      assert.deepStrictEqual(errorOf(() => repo.getFilesLatestModified(paths)), expected, paths.join());
      assert.deepStrictEqual(await rejectionOf(repo.getFilesLatestModifiedAsync(paths)), expected, paths.join());
    }
  });
});
