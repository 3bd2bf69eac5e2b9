'use strict';
// The history index shared by every handle and task of a process: answers
// under concurrency equal the single-threaded ones, and every input of the
// walk (HEAD, new commits, grafts) gives fresh answers.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture, runNode } = require('./helpers/git-fixture');

// A history of 60 commits over a few directories, with a merge, a delete and
// a re-add.
function busyHistory() {
  const fx = new Fixture();
  const files = [];
  for (let i = 0; i < 60; i++) {
    const name = `d${i % 4}/s${i % 3}/f${i % 9}.txt`;
    if (!files.includes(name)) files.push(name);
    if (i === 30) fx.commit({ files: { 'side.txt': 'side\n' }, branch: 'topic' });
    if (i === 31) {
      fx.checkout('main');
      fx.git('merge', '-q', '--no-ff', '-m', 'merge topic', 'topic');
    }
    const change = { [name]: `v${i}\n` };
    if (i === 40) change['d0/s0/f0.txt'] = null;
    fx.commit({ files: change });
  }
  return { fx, paths: [...files, 'side.txt', 'd0', 'd1/s1', 'd2/', 'missing.txt'] };
}

const ANSWERS = `
async function answers(repo, paths, sync) {
  const wrap = async (f) => { try { return await f(); } catch (e) { return { message: e.message, code: e.code }; } };
  const out = {};
  for (const p of paths) {
    out[p] = sync
      ? [
          await wrap(() => repo.getFileLatestModified(p)),
          await wrap(() => repo.getFileLatestModifiedDate(p)),
          await wrap(() => repo.getFileLastModifiedDate(p)?.getTime() ?? null),
          await wrap(() => repo.getFileCreatedDate(p)),
        ]
      : await Promise.all([
          wrap(() => repo.getFileLatestModifiedAsync(p)),
          wrap(() => repo.getFileLatestModifiedDateAsync(p)),
          wrap(async () => (await repo.getFileLastModifiedDateAsync(p))?.getTime() ?? null),
          wrap(() => repo.getFileCreatedDateAsync(p)),
        ]);
  }
  out['*bulk'] = sync ? await wrap(() => repo.getFilesLatestModified(paths)) : await wrap(() => repo.getFilesLatestModifiedAsync(paths));
  return out;
}
`;

test('many handles and tasks at once, while the repository is repacked, answer as one thread does', () => {
  const { fx, paths } = busyHistory();
  // The single-threaded answers, from a process of their own.
  const alone = runNode(
    `${ANSWERS}
    answers(new addon.Repository(${JSON.stringify(fx.dir)}), ${JSON.stringify(paths)}, true)
      .then((a) => process.stdout.write(JSON.stringify(a)));`,
  );
  assert.strictEqual(alone.status, 0, alone.stderr);
  const expected = JSON.parse(alone.stdout);
  assert.strictEqual(expected['d1/s1/f1.txt'][0].commitId.length, 40);

  const r = runNode(
    `${ANSWERS}
    const { spawn } = require('node:child_process');
    (async () => {
      const dir = ${JSON.stringify(fx.dir)};
      const paths = ${JSON.stringify(paths)};
      const repack = new Promise((resolve) => spawn('git', ['-C', dir, 'repack', '-a', '-d', '-q']).on('exit', resolve));
      const runs = [];
      for (let k = 0; k < 8; k++) {
        const repo = new addon.Repository(dir);
        runs.push(answers(repo, paths, false));
        if (k % 2 === 0) runs.push(new Promise((resolve) => setImmediate(() => resolve(answers(repo, paths, true)))));
      }
      const all = await Promise.all(runs);
      await repack;
      all.push(await answers(new addon.Repository(dir), paths, false));
      process.stdout.write(JSON.stringify(all));
    })();`,
    { env: { UV_THREADPOOL_SIZE: '8' } },
  );
  assert.strictEqual(r.status, 0, r.stderr);
  const all = JSON.parse(r.stdout);
  assert.strictEqual(all.length, 13);
  for (const got of all) assert.deepStrictEqual(got, expected);
});

// The answers of `paths`, synchronous or on the pool, from a process of
// their own.
function answersOf(dir, paths, sync) {
  const r = runNode(
    `${ANSWERS}
    answers(new addon.Repository(${JSON.stringify(dir)}), ${JSON.stringify(paths)}, ${sync})
      .then((a) => process.stdout.write(JSON.stringify(a)));`,
  );
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('trees read from long delta chains in packs answer as loose objects do', () => {
  const { fx, paths } = busyHistory();
  const loose = answersOf(fx.dir, paths, true);
  fx.git('repack', '-a', '-d', '-f', '-q', '--depth=50', '--window=250');
  // Trees stored as deltas of deltas: their bases are resolved once and
  // shared by every commit that holds them.
  const packIdx = fs.readdirSync(path.join(fx.gitDir, 'objects', 'pack')).find((f) => f.endsWith('.idx'));
  const chained = fx
    .git('verify-pack', '-v', path.join(fx.gitDir, 'objects', 'pack', packIdx))
    .split('\n')
    .filter((line) => / tree /.test(line) && Number(line.trim().split(/\s+/)[5]) >= 2);
  assert.ok(chained.length > 10, `${chained.length} trees in chains`);
  assert.deepStrictEqual(answersOf(fx.dir, paths, true), loose);
  assert.deepStrictEqual(answersOf(fx.dir, paths, false), loose);
});

test('a new commit, a moved HEAD and a new graft each give fresh answers', () => {
  const fx = new Fixture();
  const c0 = fx.commit({ files: { 'a.txt': '1\n', 'b.txt': '1\n' } });
  const c1 = fx.commit({ files: { 'a.txt': '2\n' } });
  const c2 = fx.commit({ files: { 'b.txt': '2\n' } });
  const repo = new git.Repository(fx.dir);
  const other = new git.Repository(fx.dir);
  // Twice each: the second query of an index answers from its second level.
  const latest = (r, p) => [r.getFileLatestModified(p).commitId, r.getFileLatestModified(p).commitId];
  assert.deepStrictEqual(latest(repo, 'a.txt'), [c1, c1]);
  assert.deepStrictEqual(latest(other, 'b.txt'), [c2, c2]);

  const c3 = fx.commit({ files: { 'a.txt': '3\n' } });
  assert.deepStrictEqual(latest(repo, 'a.txt'), [c3, c3]);
  assert.deepStrictEqual(latest(other, 'a.txt'), [c3, c3]);
  assert.strictEqual(repo.getFilesLatestModified(['a.txt'])['a.txt'].commitId, c3);

  fx.git('update-ref', 'refs/heads/main', c1);
  assert.deepStrictEqual(latest(repo, 'a.txt'), [c1, c1]);
  assert.deepStrictEqual(latest(other, 'b.txt'), [c0, c0]);
  assert.strictEqual(other.getFilesLatestModified(['b.txt'])['b.txt'].commitId, c0);

  // c1 made a root: it holds b.txt, so it is b.txt's newest change.
  fs.mkdirSync(path.join(fx.gitDir, 'info'), { recursive: true });
  fs.writeFileSync(path.join(fx.gitDir, 'info', 'grafts'), `${c1}\n`);
  const grafted = new git.Repository(fx.dir);
  assert.deepStrictEqual(latest(grafted, 'b.txt'), [c1, c1]);
  assert.strictEqual(grafted.getFilesLatestModified(['b.txt'])['b.txt'].commitId, c1);
  assert.strictEqual(grafted.getFileLatestModified('b.txt').created.commitId, c1);
  // libgit2 reads grafts when a handle opens: the older handles keep the
  // parents they had, whichever handle asks first.
  assert.deepStrictEqual(latest(other, 'b.txt'), [c0, c0]);
  assert.strictEqual(other.getFilesLatestModified(['b.txt'])['b.txt'].commitId, c0);
  assert.deepStrictEqual(latest(grafted, 'b.txt'), [c1, c1]);
});
