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

// A linear history of 4,600 commits written by fast-import, whose pass runs
// on a thread of its own: commit i changes one of 40 busy files, the first
// 200 each add a file never changed again, one file is deleted midway.
// Answers are known from how it was made.
function longLinearHistory() {
  const fx = new Fixture({ bare: true });
  const n = 4600;
  const t0 = 1600000000;
  const last = new Map();
  let script = '';
  for (let i = 0; i < n; i++) {
    const changes = [];
    const busy = `busy/b${i % 40}.txt`;
    changes.push(`M 100644 inline ${busy}\ndata <<EOF\nv${i}\nEOF\n`);
    last.set(busy, i);
    if (i < 200) {
      const cold = `cold/c${i}.txt`;
      changes.push(`M 100644 inline ${cold}\ndata <<EOF\nc${i}\nEOF\n`);
      last.set(cold, i);
    }
    if (i === 100 || i === 3000) {
      changes.push(i === 100 ? 'M 100644 inline gone.txt\ndata <<EOF\ng\nEOF\n' : 'D gone.txt\n');
      last.set('gone.txt', i);
    }
    const when = `${t0 + i * 60} +0000`;
    script += `commit refs/heads/main\nmark :${i + 1}\ncommitter C <c@example.org> ${when}\ndata <<EOF\nc${i}\nEOF\n`;
    script += changes.join('');
  }
  fx.gitWith({ input: script }, 'fast-import', '--quiet');
  fx.git('symbolic-ref', 'HEAD', 'refs/heads/main');
  fx.git('repack', '-a', '-d', '-q');
  last.set('busy', n - 1);
  last.set('cold', 199);
  const expected = {};
  for (const [p, i] of last) expected[p] = (t0 + i * 60) * 1000;
  for (const p of ['missing.txt', 'cold/none', 'busy/b1.txt/x']) expected[p] = null;
  return { fx, expected };
}

test('many newest-change tasks at once, answered while the index is built, answer as the walk does', () => {
  const { fx, expected } = longLinearHistory();
  const paths = Object.keys(expected);
  const r = runNode(
    `(async () => {
      const dir = ${JSON.stringify(fx.dir)};
      const paths = ${JSON.stringify(paths)};
      const repo = new addon.Repository(dir);
      const other = new addon.Repository(dir);
      const date = (x) => (x === null ? null : x.getTime());
      const wrap = (p) => p.catch((e) => (e.message.startsWith('Failed to get commit for') ? null : e.message));
      // Every path through both newest-change tasks, on two handles, in
      // opposite orders, with queries that need the whole pass among them.
      const runs = [];
      for (const [k, p] of paths.entries()) {
        runs.push(wrap(repo.getFileLatestModifiedDateAsync(p)));
        runs.push(wrap(other.getFileLastModifiedDateAsync(paths[paths.length - 1 - k]).then(date)));
        if (k % 50 === 0) runs.push(repo.getFileLatestModifiedAsync(p).then((m) => m && m.committerTime.getTime()));
      }
      const got = await Promise.all(runs);
      // Then once more, synchronously, from the finished index.
      const again = paths.map((p) => date(repo.getFileLastModifiedDate(p)));
      process.stdout.write(JSON.stringify({ got, again }));
    })();`,
    { env: { UV_THREADPOOL_SIZE: '8' } },
  );
  assert.strictEqual(r.status, 0, r.stderr);
  const { got, again } = JSON.parse(r.stdout);
  const want = [];
  for (const [k, p] of paths.entries()) {
    want.push(expected[p]);
    want.push(expected[paths[paths.length - 1 - k]]);
    if (k % 50 === 0) want.push(expected[p]);
  }
  assert.deepStrictEqual(got, want);
  assert.deepStrictEqual(again, paths.map((p) => expected[p]));
});

test('a process or worker that ends while the index is built in the background exits at once and cleanly', () => {
  const { fx, expected } = longLinearHistory();
  const body = `
    const lib = require(process.env.GIT_NATIVE_ADDON);
    const repo = new lib.Repository(${JSON.stringify(fx.dir)});
    repo.getFileLastModifiedDate('missing.txt');
    // Answered from the first windows; the pass goes on.
    if (repo.getFileLatestModifiedDate('busy/b0.txt') !== ${expected['busy/b0.txt']}) throw new Error('wrong answer');`;
  const ends = [
    '',
    'process.exit(0);',
    "repo.getFileLatestModifiedDateAsync('cold/c1.txt'); setImmediate(() => process.exit(0));",
  ];
  for (const end of ends) {
    const r = runNode(body + end, { timeout: 30000 });
    assert.deepStrictEqual([r.status, r.signal, r.stderr], [0, null, ''], end);
  }
  // A worker terminated meanwhile; the main thread then asks again.
  const r = runNode(
    `const { Worker } = require('node:worker_threads');
    const w = new Worker(${JSON.stringify(body + "require('node:worker_threads').parentPort.postMessage('answered');")}, { eval: true });
    w.on('message', () => w.terminate().then(() => {
      const repo = new addon.Repository(${JSON.stringify(fx.dir)});
      process.stdout.write(JSON.stringify(repo.getFileLatestModifiedDate('cold/c1.txt')));
    }));
    w.on('error', (e) => { console.error(e); process.exitCode = 1; });`,
    { timeout: 30000 },
  );
  assert.deepStrictEqual([r.status, r.signal, r.stderr, r.stdout], [0, null, '', String(expected['cold/c1.txt'])]);
});
