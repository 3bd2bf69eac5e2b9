'use strict';
// The settings objects and their single-use rules, the callbacks libgit2
// calls during a synchronous transfer, and what reaches the servers.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const servers = require('./helpers/servers');
const { makeRepo, tempDir, runGit, runNode, client } = require('./helpers/git-fixture');
const { errorOf, rejected } = require('./helpers/assert-helpers');

const home = servers.makeNetHome();
servers.useNetEnv(home, { SSL_CERT_FILE: servers.makeTestCA().caFile });
const git = require('..');
const { BORROW_CONFLICT, DISPOSED_TEXT, FETCH_OPTIONS_USED } = require('./helpers/messages');

const NUL_TEXT = 'data contained a nul byte that could not be represented as a string';
const BORROWED = { message: BORROW_CONFLICT, code: 'InvalidArg' };
const source = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'first' }, { files: { 'b.txt': 'two\n' }, message: 'second' });
const MAIN = source.ids[1];
source.branch('first', source.ids[0]);
const baseDir = tempDir('gn-served-');
const revParse = (gitDir, ref) => runGit(gitDir, home, ['--git-dir', gitDir, 'rev-parse', ref]);

// A client with a commit of its own on top of the first served commit, so
// that a fetch has objects to bring; UNRELATED: a history that shares
// nothing with the served one.
const RELATED = { from: source.dir, ref: 'first', mine: 'mine false\n' };
const UNRELATED = { mine: 'mine true\n' };

// The first truthy answer of `probe`, polled for a few seconds.
async function until(probe, ms = 5000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
    const v = probe();
    if (v) return v;
  }
  return probe();
}

const pushWith = (callbacks) => new git.PushOptions().remoteCallback(callbacks);
const fetchWith = (callbacks) => new git.FetchOptions().remoteCallback(callbacks);

describe('settings objects', () => {
  it('chain every setter', () => {
    const o = new git.FetchOptions();
    for (const [m, arg] of [['customHeaders', ['X-A: 1']], ['depth', 1], ['downloadTags', 1], ['followRedirects', 2],
      ['proxyOptions', new git.ProxyOptions()], ['prune', 1], ['remoteCallback', new git.RemoteCallbacks()], ['updateFetchhead', false]]) {
      assert.equal(o[m](arg), o, `FetchOptions.${m}`);
    }
    const p = new git.PushOptions();
    for (const [m, arg] of [['customHeaders', []], ['followRedirects', 0], ['packbuilderParallelism', 0],
      ['proxyOptions', new git.ProxyOptions()], ['remoteCallback', new git.RemoteCallbacks()], ['remotePushOptions', ['a']]]) {
      assert.equal(p[m](arg), p, `PushOptions.${m}`);
    }
    const x = new git.ProxyOptions();
    assert.equal(x.url('http://127.0.0.1:1'), x);
    assert.equal(x.auto(), x);
    const c = new git.RemoteCallbacks();
    for (const m of ['credentials', 'transferProgress', 'pushUpdateReference', 'pushTransferProgress']) assert.equal(c[m](() => {}), c, m);
  });

  it('refuse values out of range, NUL bytes and objects of another class', () => {
    const mismatch = (n, e) => ({ message: `value \`${n}\` does not match any variant of enum \`${e}\``, code: 'InvalidArg' });
    const nul = (label) => ({ message: `${label} contains an interior NUL byte`, code: 'InvalidArg' });
    const recover = (cls) => ({ message: `Failed to recover \`${cls}\` type from napi value`, code: 'InvalidArg' });
    const cases = [
      [() => new git.FetchOptions().prune(3), mismatch(3, 'FetchPrune')],
      [() => new git.FetchOptions().downloadTags(4), mismatch(4, 'AutotagOption')],
      [() => new git.FetchOptions().followRedirects(3), mismatch(3, 'RemoteRedirect')],
      [() => new git.PushOptions().followRedirects(-1), mismatch(-1, 'RemoteRedirect')],
      [() => new git.FetchOptions().customHeaders(['X-A: 1', 'X-B: \0']), nul('custom header')],
      [() => new git.PushOptions().customHeaders(['X-B: \0']), nul('custom header')],
      [() => new git.PushOptions().remotePushOptions(['ok', 'n\0']), nul('remote push option')],
      [() => new git.ProxyOptions().url('http://a\0b'), nul('proxy url')],
      [() => new git.FetchOptions().remoteCallback(new git.FetchOptions()), recover('RemoteCallbacks')],
      [() => new git.PushOptions().proxyOptions({}), recover('ProxyOptions')],
    ];
    for (const [fn, expected] of cases) assert.deepEqual(errorOf(fn), expected, fn.toString());
    const e = errorOf(() => new git.FetchOptions().prune('x'));
    assert.match(e.message, /^Failed to convert napi value into enum `FetchPrune`\. /);
  });

  it('move a ProxyOptions and a RemoteCallbacks once', () => {
    const proxy = new git.ProxyOptions().url('http://127.0.0.1:1');
    const callbacks = new git.RemoteCallbacks();
    new git.FetchOptions().proxyOptions(proxy).remoteCallback(callbacks);
    for (const O of [git.FetchOptions, git.PushOptions]) {
      assert.deepEqual(errorOf(() => new O().proxyOptions(proxy)), { message: 'ProxyOptions can only be used once', code: 'InvalidArg' });
      assert.deepEqual(errorOf(() => new O().remoteCallback(callbacks)), { message: 'RemoteCallbacks can only be used once', code: 'InvalidArg' });
    }
    // A moved object still takes setters; nothing can take it again.
    assert.equal(proxy.url('http://127.0.0.1:2'), proxy);
    assert.equal(callbacks.credentials(() => {}), callbacks);
  });
});

describe('transfers with settings and callbacks', () => {
  let s;
  let refuse;
  let hooked;
  before(async () => {
    s = await servers.startServers({ baseDir, home });
    refuse = servers.serveRepo(baseDir, 'refuse.git', source);
    runGit(refuse, home, ['config', 'receive.denyNonFastForwards', 'true']);
    hooked = servers.serveRepo(baseDir, 'hooked.git', source);
    fs.writeFileSync(path.join(hooked, 'hooks', 'pre-receive'), '#!/bin/sh\necho "no pushes today" >&2\nexit 1\n', { mode: 0o755 });
  });
  after(() => s.stop());
  const daemonUrl = (name) => `${s.daemon.url}${name}`;

  it('uses FetchOptions and PushOptions once, even when the transfer fails', () => {
    const bare = servers.serveRepo(baseDir, 'once.git', source);
    const { repo, mine } = client(RELATED);
    const remote = repo.remote('origin', daemonUrl('once.git'));
    const fo = new git.FetchOptions();
    remote.fetch([], fo);
    assert.deepEqual(errorOf(() => remote.fetch([], fo)), { message: FETCH_OPTIONS_USED, code: 'InvalidArg' });
    const po = new git.PushOptions();
    remote.push(['refs/heads/main:refs/heads/once'], po);
    assert.equal(revParse(bare, 'refs/heads/once'), mine);
    assert.deepEqual(errorOf(() => remote.push([], po)), { message: 'PushOptions can only be used once', code: 'InvalidArg' });

    const failing = new git.FetchOptions();
    assert.match(errorOf(() => repo.remoteAnonymous(daemonUrl('missing.git')).fetch([], failing)).message, /^libgit2 error: /);
    assert.equal(errorOf(() => remote.fetch([], failing)).message, FETCH_OPTIONS_USED);
    const nul = new git.FetchOptions();
    assert.deepEqual(errorOf(() => remote.fetch(['refs/heads/a\0b'], nul)), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
    assert.equal(errorOf(() => remote.fetch([], nul)).message, FETCH_OPTIONS_USED);
  });

  it('sends custom headers and goes through a proxy', async () => {
    servers.serveRepo(baseDir, 'headers.git', source);
    const url = `${s.web.urls.plain}headers.git`;
    const { repo } = client(RELATED);
    const remote = repo.remote('origin', url);
    s.web.clearLog();
    remote.fetch([], new git.FetchOptions().customHeaders(['X-Probe: fetch', 'X-Other: 2']));
    remote.push(['refs/heads/main:refs/heads/h'], new git.PushOptions().customHeaders(['X-Probe: push']));
    const log = s.web.requestLog();
    const fetches = log.filter((r) => r.url.includes('upload-pack'));
    const pushes = log.filter((r) => r.url.includes('receive-pack'));
    assert.ok(fetches.length > 0 && pushes.length > 0);
    for (const r of fetches) assert.deepEqual([r.headers['x-probe'], r.headers['x-other']], ['fetch', '2']);
    for (const r of pushes) assert.equal(r.headers['x-probe'], 'push');

    // https goes through the proxy with CONNECT (plain http: see
    // remote-peers.test.js). Each transfer on a remote of its own: libgit2
    // keeps a remote's connection for the next.
    const secure = () => repo.remoteAnonymous(`${s.secure.urls.plain}headers.git`);
    const proxied = (url = s.proxy.url) => new git.ProxyOptions().url(url);
    secure().fetch([], new git.FetchOptions().proxyOptions(proxied()));
    secure().push(['refs/heads/main:refs/heads/p'], new git.PushOptions().proxyOptions(proxied()));
    assert.equal(revParse(path.join(baseDir, 'headers.git'), 'refs/heads/p'), revParse(repo.path(), 'refs/heads/main'));
    // The proxy logs a tunnel when it closes.
    const tunnel = await until(() => s.proxy.log().find((r) => r.method === 'CONNECT'));
    assert.deepEqual([tunnel.target, tunnel.status], [`127.0.0.1:${s.secure.port}`, 200]);
    const dead = 'http://127.0.0.1:1';
    for (const fn of [() => secure().fetch([], new git.FetchOptions().proxyOptions(proxied(dead))),
      () => secure().push(['refs/heads/main:refs/heads/q'], new git.PushOptions().proxyOptions(proxied(dead)))]) {
      assert.match(errorOf(fn).message, /^libgit2 error: failed to connect to 127\.0\.0\.1/);
    }
  });

  it('follows the first redirect to another site with Initial and none with None', () => {
    servers.serveRepo(baseDir, 'moved.git', source);
    const url = `${s.web.urls['/away/']}moved.git`;
    const fresh = () => client(RELATED).repo.remoteAnonymous(url);
    assert.deepEqual(errorOf(() => fresh().fetch([], new git.FetchOptions().followRedirects(git.RemoteRedirect.None))), {
      message: "libgit2 error: cannot redirect from '127.0.0.1' to 'localhost'; class=Net (12)", code: 'GenericError',
    });
    s.web.clearLog();
    const { repo, fx } = client(RELATED);
    repo.remoteAnonymous(url).fetch(['+refs/heads/main:refs/remotes/m/main'], new git.FetchOptions().followRedirects(git.RemoteRedirect.Initial));
    assert.equal(revParse(fx.gitDir, 'refs/remotes/m/main'), MAIN);
    const [first, second] = s.web.requestLog();
    assert.equal(first.status, 302);
    assert.equal(second.url, '/git/moved.git/info/refs?service=git-upload-pack');
    fresh().fetch([], new git.FetchOptions());
  });

  it('reports transfer and push progress and every pushed reference', () => {
    const bare = servers.serveRepo(baseDir, 'progress.git', source);
    const { repo, mine } = client(RELATED);
    const remote = repo.remote('origin', daemonUrl('progress.git'));
    const progress = [];
    remote.fetch([], fetchWith(new git.RemoteCallbacks().transferProgress((p) => progress.push(p))));
    assert.ok(progress.length > 0);
    assert.equal(progress.at(-1).receivedObjects, progress.at(-1).totalObjects);

    const pushed = [];
    const updates = [];
    remote.push(['refs/heads/main:refs/heads/a', 'refs/heads/main:refs/heads/b'], pushWith(new git.RemoteCallbacks()
      .pushTransferProgress((p) => pushed.push(p))
      .pushUpdateReference((u) => updates.push(u))));
    assert.deepEqual(updates, [{ refname: 'refs/heads/a', status: null }, { refname: 'refs/heads/b', status: null }]);
    assert.ok(pushed.length > 0);
    assert.deepEqual(Object.keys(pushed[0]), ['current', 'total', 'bytes']);
    assert.equal(pushed.at(-1).current, pushed.at(-1).total);
    assert.equal(revParse(bare, 'refs/heads/b'), mine);
  });

  it('stops a transfer whose callback throws', () => {
    servers.serveRepo(baseDir, 'throws.git', source);
    const { repo } = client(RELATED);
    const remote = repo.remote('origin', daemonUrl('throws.git'));
    const e = errorOf(() => remote.fetch([], fetchWith(new git.RemoteCallbacks().transferProgress(() => { throw new Error('stop'); }))));
    assert.match(e.message, /^libgit2 error: /);
    assert.ok(!e.message.includes('stop'), e.message);
    // A fresh remote: libgit2 leaves the stopped one's connection unusable.
    const p = errorOf(() => repo.remoteAnonymous(daemonUrl('throws.git')).push(['refs/heads/main:refs/heads/t'], pushWith(new git.RemoteCallbacks()
      .pushUpdateReference(() => { throw new Error('refused by test'); }))));
    assert.equal(p.message, 'libgit2 error: Call push_update_reference callback failed GenericFailure, Error: refused by test; class=Callback (26)');
  });

  it('writes a failing pushTransferProgress to standard error and completes the push', () => {
    const bare = servers.serveRepo(baseDir, 'stderr.git', source);
    const { fx, mine } = client(RELATED);
    const r = runNode(`
      const repo = new addon.Repository(${JSON.stringify(fx.dir)});
      const cb = new addon.RemoteCallbacks().pushTransferProgress(() => { throw new TypeError('bad progress'); });
      repo.remoteAnonymous(${JSON.stringify(daemonUrl('stderr.git'))})
        .push(['refs/heads/main:refs/heads/e'], new addon.PushOptions().remoteCallback(cb));
      console.log('pushed');`, { home, env: servers.netEnv(home) });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'pushed\n');
    const lines = r.stderr.split('\n').filter(Boolean);
    assert.ok(lines.length > 0);
    for (const l of lines) assert.equal(l, 'Push transfer progress callback failed: GenericFailure, TypeError: bad progress');
    assert.equal(revParse(bare, 'refs/heads/e'), mine);
  });

  it('keeps the Remote and its Repository borrowed while a callback runs', () => {
    const bare = servers.serveRepo(baseDir, 'borrow.git', source);
    const { repo, mine, fx } = client(RELATED);
    const remote = repo.remote('origin', daemonUrl('borrow.git'));
    const other = repo.remoteAnonymous(daemonUrl('borrow.git'));
    const seen = [];
    const probe = () => {
      if (seen.length) return;
      seen.push(errorOf(() => repo.dispose()), errorOf(() => remote.url()), errorOf(() => repo.remote('x', 'git://127.0.0.1:1/x')));
      seen.push(other.url(), repo.remotes());
    };
    remote.fetch([], fetchWith(new git.RemoteCallbacks().transferProgress(probe)));
    assert.deepEqual(seen, [BORROWED, BORROWED, BORROWED, daemonUrl('borrow.git'), ['origin']]);
    assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/main'), MAIN);
    seen.length = 0;
    remote.push(['refs/heads/main:refs/heads/borrowed'], pushWith(new git.RemoteCallbacks().pushUpdateReference(probe)));
    assert.deepEqual(seen.slice(0, 3), [BORROWED, BORROWED, BORROWED]);
    assert.equal(revParse(bare, 'refs/heads/borrowed'), mine);
    repo.dispose();
    assert.throws(() => remote.url(), { message: DISPOSED_TEXT });
  });

  it('fails a push the server refused unless a pushUpdateReference function hears of it', async () => {
    const cases = [
      ['refuse.git', { unrelated: true }, 'non-fast-forward'],
      ['hooked.git', {}, 'pre-receive hook declined'],
    ];
    for (const [name, kind, why] of cases) {
      const bare = path.join(baseDir, name);
      const { repo } = client(kind.unrelated ? UNRELATED : RELATED);
      const remote = repo.remote('origin', daemonUrl(name));
      const specs = ['+refs/heads/main:refs/heads/main', ...(kind.unrelated ? [] : ['refs/heads/main:refs/heads/other'])];
      const refused = specs.map((r) => `${r.split(':')[1]} (${why})`).join(', ');
      const expected = { message: `Push refused by the remote: ${refused}`, code: 'GenericError' };
      assert.deepEqual(errorOf(() => remote.push(specs)), expected);
      assert.deepEqual(errorOf(() => remote.push(specs, new git.PushOptions())), expected);
      const e = await rejected(remote.pushAsync(specs));
      assert.deepEqual({ message: e.message, code: e.code }, expected);
      const updates = [];
      remote.push(specs, pushWith(new git.RemoteCallbacks().pushUpdateReference((u) => updates.push(u))));
      assert.deepEqual(updates, specs.map((r) => ({ refname: r.split(':')[1], status: why })));
      assert.equal(revParse(bare, 'refs/heads/main'), MAIN);
    }
  });

  it('lends callbacks to updateTips and refuses a moved set', () => {
    const { repo, fx } = client(RELATED);
    const remote = repo.remote('origin', daemonUrl('progress.git'));
    remote.connect(git.Direction.Fetch);
    assert.equal(remote.connected(), true);
    assert.equal(remote.defaultBranch(), 'refs/heads/main');
    remote.disconnect();
    const fetchHead = path.join(fx.gitDir, 'FETCH_HEAD');
    // libgit2 truncates FETCH_HEAD either way.
    remote.fetch([], new git.FetchOptions().updateFetchhead(false));
    assert.equal(fs.readFileSync(fetchHead, 'utf8'), '');
    const cb = new git.RemoteCallbacks();
    remote.updateTips(7, git.AutotagOption.Auto, cb, 'tips');
    assert.match(fs.readFileSync(fetchHead, 'utf8'), /^[0-9a-f]{40}\t/);
    remote.updateTips(3, git.AutotagOption.Auto, cb);
    new git.FetchOptions().remoteCallback(cb);
    assert.deepEqual(errorOf(() => remote.updateTips(3, 1, cb)), { message: 'RemoteCallbacks has already been used', code: 'InvalidArg' });
    assert.deepEqual(errorOf(() => remote.updateTips(3, 1, null, 'a\0b')), { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' });
    assert.deepEqual(errorOf(() => remote.connect(2)), { message: 'value `2` does not match any variant of enum `Direction`', code: 'InvalidArg' });
    const never = repo.remoteAnonymous(daemonUrl('progress.git'));
    const e = errorOf(() => never.defaultBranch());
    assert.match(e.message, /^Get the default branch of Remote failed: /);
    assert.deepEqual([never.name(), never.pushUrl(), git.Remote.isValidName('origin'), git.Remote.isValidName('a\0b')], [null, null, true, false]);
  });
});
