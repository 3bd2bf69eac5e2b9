'use strict';
// fetchAsync and pushAsync against the servers, their refusals, and tasks
// that are cancelled or outlive their Remote.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const servers = require('./helpers/servers');
const { makeRepo, tempDir, runGit, runNode, client } = require('./helpers/git-fixture');
const { errorOf, rejected } = require('./helpers/assert-helpers');

const home = servers.makeNetHome();
servers.useNetEnv(home);
const git = require('..');
const { DISPOSED, FETCH_OPTIONS_USED } = require('./helpers/messages');

const source = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'first' }, { files: { 'b.txt': 'two\n' }, message: 'second' });
const MAIN = source.ids[1];
const baseDir = tempDir('gn-served-');
const revParse = (gitDir, ref) => runGit(gitDir, home, ['--git-dir', gitDir, 'rev-parse', ref]);
const hasRef = (gitDir, ref) => runGit(gitDir, home, ['--git-dir', gitDir, 'for-each-ref', ref]) !== '';

const withCallbacks = (O) => new O().remoteCallback(new git.RemoteCallbacks());

describe('fetchAsync and pushAsync', () => {
  let s;
  before(async () => {
    s = await servers.startServers({ baseDir, home });
  });
  after(() => s.stop());

  it('fetch and push over git:// and over http with credentials in the URL', async () => {
    const creds = `${s.web.user}:${encodeURIComponent(s.web.password)}@`;
    for (const [name, urlOf] of [['daemon', (n) => `${s.daemon.url}${n}`],
      ['http', (n) => `${s.web.urls.auth}${n}`.replace('://', `://${creds}`)]]) {
      const bare = servers.serveRepo(baseDir, `async-${name}.git`, source);
      const { fx, repo, mine } = client();
      const remote = repo.remote('origin', urlOf(`async-${name}.git`));
      assert.equal(await remote.fetchAsync([]), undefined);
      assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/main'), MAIN);
      await remote.pushAsync(['+refs/heads/main:refs/heads/async'], new git.PushOptions());
      assert.equal(revParse(bare, 'refs/heads/async'), mine);
      await repo.remoteAnonymous(urlOf(`async-${name}.git`)).fetchAsync(['+refs/heads/async:refs/remotes/anon/async'], new git.FetchOptions());
      assert.equal(revParse(fx.gitDir, 'refs/remotes/anon/async'), mine);
    }
  });

  it('refuse options with callbacks and used options at once', () => {
    const { repo } = client();
    const remote = repo.remote('origin', `${s.daemon.url}none.git`);
    const cases = [
      [() => remote.fetchAsync([], withCallbacks(git.FetchOptions)), 'fetchAsync does not support RemoteCallbacks; use the synchronous fetch() instead'],
      [() => remote.pushAsync([], withCallbacks(git.PushOptions)), 'pushAsync does not support RemoteCallbacks; use the synchronous push() instead'],
    ];
    for (const [fn, message] of cases) assert.deepEqual(errorOf(fn), { message, code: 'InvalidArg' });

    // Refused options stay usable by the synchronous methods.
    const bare = servers.serveRepo(baseDir, 'refused.git', source);
    const sync = repo.remote('sync', `${s.daemon.url}refused.git`);
    const fo = withCallbacks(git.FetchOptions);
    assert.throws(() => sync.fetchAsync([], fo), { code: 'InvalidArg' });
    sync.fetch([], fo);
    const po = withCallbacks(git.PushOptions);
    assert.throws(() => sync.pushAsync([], po), { code: 'InvalidArg' });
    sync.push(['refs/heads/main:refs/heads/sync'], po);
    assert.ok(hasRef(bare, 'refs/heads/sync'));

    for (const [fn, message] of [
      [() => sync.fetchAsync([], fo), FETCH_OPTIONS_USED],
      [() => sync.pushAsync([], po), 'PushOptions can only be used once'],
    ]) assert.deepEqual(errorOf(fn), { message, code: 'InvalidArg' });
    // Used before it was refused for its callbacks.
    assert.equal(errorOf(() => remote.fetchAsync([], fo)).message, FETCH_OPTIONS_USED);
    repo.dispose();
    assert.deepEqual(errorOf(() => remote.fetchAsync([])), DISPOSED);
  });

  it('push the configured push refspecs to the push URL', async () => {
    const url = servers.serveRepo(baseDir, 'url.git', source);
    const pushUrl = servers.serveRepo(baseDir, 'pushurl.git', source);
    const { repo, mine } = client();
    repo.remote('origin', `${s.daemon.url}url.git`);
    repo.remoteSetPushUrl('origin', `${s.daemon.url}pushurl.git`).remoteAddPush('origin', 'refs/heads/main:refs/heads/configured');
    await repo.findRemote('origin').pushAsync([]);
    assert.equal(revParse(pushUrl, 'refs/heads/configured'), mine);
    assert.ok(!hasRef(url, 'refs/heads/configured'));
  });

  it('work on after the Remote and its Repository are disposed', async () => {
    const bare = servers.serveRepo(baseDir, 'disposed.git', source);
    const { fx, repo, mine } = client();
    const remote = repo.remote('origin', `${s.daemon.url}disposed.git`);
    const fetched = remote.fetchAsync([]);
    const pushed = remote.pushAsync(['refs/heads/main:refs/heads/after']);
    repo.dispose();
    await Promise.all([fetched, pushed]);
    assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/main'), MAIN);
    assert.equal(revParse(bare, 'refs/heads/after'), mine);
  });

  it('reject with the transfer error and show no password', async () => {
    const secret = 'sup3r-secret-pw';
    const { repo } = client();
    const cases = [
      `${s.web.urls.auth}async-http.git`.replace('://', `://${s.web.user}:${secret}@`),
      `${s.web.urls.auth}missing.git`.replace('://', `://${s.web.user}:${secret}@`),
      `http://${s.web.user}:${secret}@127.0.0.1:1/x.git`,
    ];
    for (const url of cases) {
      for (const start of [() => repo.remoteAnonymous(url).fetchAsync([]),
        () => repo.remoteAnonymous(url).pushAsync(['refs/heads/main:refs/heads/x'])]) {
        const e = await rejected(start());
        assert.match(e.message, /^libgit2 error: /);
        assert.ok(!e.message.includes(secret), e.message);
      }
    }
  });

  it('cancel queued tasks and see a remote deleted in the meantime', () => {
    // One worker thread, held by a read of a FIFO until the tasks are queued.
    const bare = servers.serveRepo(baseDir, 'queued.git', source);
    const { fx } = client();
    const fifo = path.join(tempDir('gn-fifo-'), 'hold');
    require('node:child_process').execFileSync('mkfifo', [fifo]);
    const r = runNode(`
      const fs = require('node:fs');
      const git = addon;
      const held = fs.promises.readFile(${JSON.stringify(fifo)});
      const repo = new git.Repository(${JSON.stringify(fx.dir)});
      const url = ${JSON.stringify(`${s.daemon.url}queued.git`)};
      const named = repo.remote('origin', url);
      const ac = new AbortController();
      const options = [];
      const tasks = [];
      for (let i = 0; i < 8; i++) {
        const o = new git.FetchOptions();
        options.push(o);
        tasks.push(repo.remoteAnonymous(url).fetchAsync(['+refs/heads/main:refs/remotes/c' + i + '/main'], o, ac.signal));
      }
      const gone = named.fetchAsync([]);
      const kept = repo.remoteAnonymous(url).pushAsync(['refs/heads/main:refs/heads/kept'], undefined, ac.signal);
      const all = Promise.allSettled([...tasks, kept, gone]);
      repo.remoteDelete('origin');
      ac.abort();
      fs.writeFileSync(${JSON.stringify(fifo)}, 'go');
      (async () => {
        await held;
        const settled = await all;
        const used = options.map((o) => { try { named.fetchAsync([], o); return 'usable'; } catch (e) { return e.message; } });
        console.log(JSON.stringify({
          settled: settled.map((x) => x.status === 'fulfilled' ? 'ok' : { message: x.reason.message, name: x.reason.name, code: x.reason.code }),
          used,
        }));
      })();`, { home, env: servers.netEnv(home, { UV_THREADPOOL_SIZE: '1' }) });
    assert.equal(r.status, 0, r.stderr);
    const { settled, used } = JSON.parse(r.stdout);
    const abort = { message: 'AbortError', name: 'AbortError', code: 'Cancelled' };
    assert.deepEqual(settled.slice(0, 9), Array(9).fill(abort));
    assert.equal(settled[9].code, 'NotFound');
    assert.match(settled[9].message, /^Failed to resolve remote: remote 'origin' does not exist/);
    assert.deepEqual(used, Array(8).fill(FETCH_OPTIONS_USED));
    assert.ok(!hasRef(bare, 'refs/heads/kept'));
    assert.ok(!hasRef(fx.gitDir, 'refs/remotes'));
  });
});
