'use strict';
// The Async methods: the same results as their synchronous twins, failures
// thrown before queueing against rejections after it, and cancellation.
const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const events = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture, makeRepo, tempDir, runNode, isolatedEnv, makeHome, ADDON } = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');

const SCENARIOS = path.join(__dirname, 'helpers', 'async-scenarios.js');
const { PATHS } = require(SCENARIOS);
const { DISPOSED_TEXT, NOT_A_SIGNAL } = require('./helpers/messages');

const T = { c1: 1000000000, c2: 1000001000, side: 1000001500, c3: 1000002000, merge: 1000003000 };

// Files changed and deleted, a directory, and a file that appears only in
// a merge commit.
function makeHistory() {
  const fx = makeRepo(
    { files: { 'a.txt': 'a1\n', 'dir/c.txt': 'c1\n', 'gone.txt': 'g\n' }, date: T.c1 },
    { files: { 'a.txt': 'a2\n', 'b.txt': 'b\n' }, date: T.c2 },
    { files: { 'side.txt': 's\n' }, branch: 'side', date: T.side },
  );
  fx.checkout('main');
  fx.commit({ files: { 'dir/c.txt': 'c2\n', 'gone.txt': null }, date: T.c3 });
  const date = `${T.merge} +0000`;
  const env = { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date };
  fx.gitWith({ env }, 'merge', '-q', '--no-ff', '--no-commit', 'side');
  fx.write('merged.txt', 'm\n');
  fx.git('add', 'merged.txt');
  fx.gitWith({ env }, 'commit', '-q', '-m', 'merge');
  return fx;
}

// One commit of many small files: cloning it keeps the only worker busy
// while the test queues work behind it.
function makeWide(count) {
  const fx = new Fixture();
  const lines = ['commit refs/heads/main', 'committer Bob <bob@example.com> 1000000000 +0000', 'data 4', 'wide'];
  for (let i = 0; i < count; i++) {
    const body = `file ${i}\n`;
    lines.push(`M 100644 inline d${i % 64}/f${i}.txt`, `data ${Buffer.byteLength(body)}`, body);
  }
  fx.gitWith({ input: `${lines.join('\n')}\n` }, 'fast-import', '--quiet');
  fx.git('reset', '-q', '--hard', 'main');
  return fx;
}

function scenario(name, args, nodeArgs = []) {
  const r = runNode(`require(${JSON.stringify(SCENARIOS)}).run(${JSON.stringify(name)}, ${JSON.stringify(args)});`, {
    args: nodeArgs,
    env: { UV_THREADPOOL_SIZE: '1' },
  });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

async function rejection(promise) {
  assert.ok(promise instanceof Promise);
  try {
    await promise;
  } catch (e) {
    return { message: e.message, code: e.code, name: e.name };
  }
  assert.fail('expected a rejection');
}

const ABORT = { message: 'AbortError', code: 'Cancelled', name: 'AbortError' };

let fx;
let repo;
before(() => {
  fx = makeHistory();
  repo = new git.Repository(fx.dir);
});

describe('tasks resolve with what their twins return', () => {
  const QUERIES = ['getFileCreatedDate', 'getFileLastModifiedDate', 'getFileLatestModifiedDate', 'getFileLatestModified'];
  const outcome = async (fn) => {
    try {
      return { value: await fn() };
    } catch (e) {
      return { error: e.message, code: e.code };
    }
  };

  test('each history query over every path of the fixture', async () => {
    for (const m of QUERIES) {
      for (const p of PATHS) {
        const sync = await outcome(() => repo[m](p));
        const got = await outcome(() => repo[`${m}Async`](p));
        assert.deepStrictEqual(got, sync, `${m}(${JSON.stringify(p)})`);
        if ('value' in got) assert.strictEqual(JSON.stringify(got.value), JSON.stringify(sync.value), 'property order');
      }
    }
  });

  test('the bulk query, duplicates and all', async () => {
    const valid = PATHS.filter((p) => p !== '');
    for (const paths of [valid, PATHS, ['a.txt', 'a.txt', 'merged.txt'], []]) {
      const sync = await outcome(() => repo.getFilesLatestModified(paths));
      assert.deepStrictEqual(await outcome(() => repo.getFilesLatestModifiedAsync(paths)), sync);
    }
  });

  test('kinds and values of the date results', async () => {
    assert.strictEqual(await repo.getFileCreatedDateAsync('b.txt'), T.c2 * 1000);
    assert.strictEqual(await repo.getFileLatestModifiedDateAsync('dir'), T.c3 * 1000);
    const last = await repo.getFileLastModifiedDateAsync('a.txt');
    assert.ok(last instanceof Date);
    assert.strictEqual(last.getTime(), T.c2 * 1000);
    assert.strictEqual(await repo.getFileLastModifiedDateAsync('missing.txt'), null);
    assert.strictEqual(await repo.getFileLatestModifiedAsync('missing.txt'), null);
  });

  test('repositories from openExt and bare ones reopen alike', async () => {
    const bare = tempDir('gn-bare-');
    fx.git('clone', '-q', '--bare', fx.dir, bare);
    const repos = [git.Repository.openExt(fx.dir, git.RepositoryOpenFlags.NoSearch, []), new git.Repository(bare)];
    for (const r of repos) {
      assert.strictEqual(await r.getFileLatestModifiedDateAsync('a.txt'), r.getFileLatestModifiedDate('a.txt'));
      assert.deepStrictEqual(await r.getFileLatestModifiedAsync('gone.txt'), r.getFileLatestModified('gone.txt'));
    }
  });

  test('cloneAsync resolves an open, independent Repository', async () => {
    const dest = path.join(tempDir('gn-clone-'), 'copy');
    const source = new git.Repository(fx.dir);
    const clone = await git.Repository.cloneAsync(fx.dir, dest);
    source.dispose();
    assert.ok(clone instanceof git.Repository);
    assert.strictEqual(clone.path(), path.join(dest, '.git') + path.sep);
    assert.strictEqual(await clone.getFileCreatedDateAsync('a.txt'), T.c1 * 1000);
    assert.strictEqual(clone.getFileLatestModifiedDate('a.txt'), T.c2 * 1000);
  });
});

describe('failures before queueing throw; failures of the work reject', () => {
  test('synchronous throws', () => {
    const disposed = new git.Repository(fx.dir);
    disposed.dispose();
    const cases = [
      [() => repo.getFileCreatedDateAsync(5), 'StringExpected'],
      [() => repo.getFilesLatestModifiedAsync('a.txt'), 'ArrayExpected'],
      [() => git.Repository.cloneAsync(1, 'x'), 'StringExpected'],
      [() => disposed.getFileLatestModifiedAsync('a.txt'), 'GenericError', DISPOSED_TEXT],
      [() => disposed.getFilesLatestModifiedAsync([]), 'GenericError', DISPOSED_TEXT],
      [() => repo.getFileCreatedDateAsync('a.txt', 5), 'InvalidArg', 'Wrap AbortSignal failed'],
      [() => repo.getFileCreatedDateAsync('a.txt', 'signal'), 'InvalidArg', 'Wrap AbortSignal failed'],
      [() => repo.getFileCreatedDateAsync('a.txt', repo), 'InvalidArg', NOT_A_SIGNAL],
      [() => git.Repository.cloneAsync(fx.dir, 'x', repo), 'InvalidArg', NOT_A_SIGNAL],
    ];
    for (const [fn, code, message] of cases) {
      const e = thrown(fn);
      assert.strictEqual(e.code, code, `${fn}: ${e.message}`);
      if (message) assert.strictEqual(e.message, message);
    }
  });

  test('rejections carry the message and code of the work', async () => {
    const broken = makeHistory();
    const gone = new git.Repository(broken.dir);
    fs.rmSync(broken.dir, { recursive: true });
    const moved = new git.Repository(fx.dir);
    const workdir = tempDir('gn-workdir-');
    moved.setWorkdir(workdir, false);
    fs.rmSync(workdir, { recursive: true });
    const cases = [
      [() => repo.getFileLatestModifiedDateAsync('merged.txt'), 'GenericError', /^Failed to get commit for \[merged\.txt\]$/],
      [() => repo.getFileCreatedDateAsync('missing.txt'), 'GenericError', /^Failed to get created date for \[missing\.txt\]$/],
      [() => repo.getFileCreatedDateAsync(''), 'GenericError', /^libgit2 error: repo path should not be empty$/],
      [() => repo.getFilesLatestModifiedAsync(['a.txt', 'a\0b']), 'GenericError', /^libgit2 error: data contained a nul byte/],
      [() => git.Repository.cloneAsync(fx.dir, fx.dir), 'Exists', /^Failed to clone repo: /],
      [() => gone.getFileCreatedDateAsync('a.txt'), 'NotFound', new RegExp(`^Failed to open git repo: \\[${broken.gitDir}\\]: `)],
      [() => moved.getFileCreatedDateAsync('a.txt'), 'GenericError', /^Failed to restore repository workdir: /],
    ];
    for (const [start, code, message] of cases) {
      const e = await rejection(start());
      assert.strictEqual(e.code, code, e.message);
      assert.match(e.message, message);
      assert.strictEqual(e.name, 'Error');
    }
  });
});

describe('signals', () => {
  test('an already aborted signal rejects at once and runs nothing', async () => {
    const ac = new AbortController();
    ac.abort();
    for (const signal of [ac.signal, { aborted: true }]) {
      const p = repo.getFileCreatedDateAsync('a.txt', signal);
      // Settled before anything else could run.
      const first = await Promise.race([p, Promise.resolve('pending')]).then(() => 'not rejected', () => 'rejected');
      assert.strictEqual(first, 'rejected');
      assert.deepStrictEqual(await rejection(p), ABORT);
    }
  });

  test('a real signal gets one listener and keeps its own onabort', async () => {
    const ac = new AbortController();
    const before = events.getEventListeners(ac.signal, 'abort').length;
    const work = [];
    for (let i = 0; i < 20; i++) work.push(repo.getFileCreatedDateAsync('a.txt', ac.signal));
    await Promise.all(work);
    assert.strictEqual(events.getEventListeners(ac.signal, 'abort').length, before + 1);
    assert.strictEqual(ac.signal.onabort, null);
    ac.abort();  // nothing left to cancel
  });

  test('an object without addEventListener gets the handler as onabort', async () => {
    const signal = { onabort: 'theirs' };
    assert.strictEqual(await repo.getFileCreatedDateAsync('a.txt', signal), T.c1 * 1000);
    assert.strictEqual(typeof signal.onabort, 'function');
    assert.strictEqual(signal.onabort(), undefined);
    const cases = [[{}, 'InvalidArg'], [repo, 'InvalidArg', NOT_A_SIGNAL]];
    for (const [self, code, message] of cases) {
      const e = thrown(() => signal.onabort.call(self));
      assert.strictEqual(e.code, code);
      if (message) assert.strictEqual(e.message, message);
    }
  });

  describe('cancellation with one worker', () => {
    let wide;
    before(() => {
      wide = makeWide(20000);
    });

    test('abort cancels the queued tasks of its signal only', () => {
      const r = scenario('cancel', { history: fx.dir, wide: wide.dir, tmp: tempDir('gn-cancel-') });
      assert.strictEqual(r.done, T.c2 * 1000, 'the completed task');
      assert.deepStrictEqual(r.blocker, { fulfilled: 'Repository' }, 'the running task');
      assert.deepStrictEqual(r.queued, Array(6).fill(ABORT), 'the queued tasks');
      assert.strictEqual(r.unsignalled, T.c2 * 1000, 'a task without the signal');
      assert.strictEqual(r.queuedCloneWritten, false);
      assert.deepStrictEqual(r.late, ABORT, 'a task given the aborted signal');
      assert.strictEqual(r.lateCloneWritten, false);
      assert.strictEqual(r.listenersAdded, 1);
      assert.strictEqual(r.ownCalls, 1);
      assert.strictEqual(r.onabortKept, true);
    });

    test('the onabort of a plain object cancels its queued tasks', () => {
      const r = scenario('plain', { history: fx.dir, wide: wide.dir, tmp: tempDir('gn-cancel-') });
      assert.strictEqual(r.handler, 'function');
      assert.deepStrictEqual(r.blocker, { fulfilled: 'Repository' });
      assert.deepStrictEqual(r.queued, [ABORT, ABORT]);
    });
  });
});

describe('tasks and their repository', () => {
  test('hundreds of tasks in flight on one repository equal their twins', () => {
    const r = scenario('flood', { history: fx.dir, copies: 7 });
    assert.ok(r.inFlight >= 200, `${r.inFlight} in flight`);
    assert.strictEqual(r.settled, r.inFlight);
    assert.deepStrictEqual(r.mismatches, []);
  });

  test('disposing or collecting the repository leaves its tasks alone', () => {
    const r = scenario('dispose', { history: fx.dir }, ['--expose-gc']);
    assert.deepStrictEqual(r.disposedThrows, { error: DISPOSED_TEXT, code: 'GenericError' });
    assert.strictEqual(r.disposedSame, true);
    assert.strictEqual(r.droppedSame, true);
  });

  test('a git directory and a namespace that are not UTF-8 reach the task as bytes', () => {
    const parent = tempDir('gn-raw-');
    const raw = Buffer.concat([Buffer.from(`${parent}/repo-`), Buffer.from([0xff])]);
    const moved = makeHistory();
    fs.renameSync(moved.dir, raw);
    fs.symlinkSync(raw, `${parent}/link`);
    // The namespace's main stops at the first commit.
    const ns = Buffer.concat([raw, Buffer.from('/.git/refs/namespaces/'), Buffer.from([0xff])]);
    fs.mkdirSync(Buffer.concat([ns, Buffer.from('/refs/heads')]), { recursive: true });
    fs.writeFileSync(Buffer.concat([ns, Buffer.from('/HEAD')]), 'ref: refs/heads/main\n');
    fs.writeFileSync(Buffer.concat([ns, Buffer.from('/refs/heads/main')]), `${moved.ids[0]}\n`);
    // Environment values from node are UTF-8; the shell sets the raw byte.
    const r = spawnSync('/bin/sh', ['-c', 'GIT_NAMESPACE="$(printf "\\377")" exec "$@"', 'sh', process.execPath, SCENARIOS,
      'raw', JSON.stringify({ link: `${parent}/link` })], {
      env: isolatedEnv(makeHome(), { GIT_NATIVE_ADDON: ADDON }),
      encoding: 'utf8',
    });
    assert.strictEqual(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.strictEqual(out.path, `${parent}/repo-\ufffd/.git/`);
    assert.strictEqual(out.namespace, null);
    assert.strictEqual(out.latestA, T.c1 * 1000, 'the namespace was restored');
    assert.deepStrictEqual(out.mismatches, []);
  });
});
