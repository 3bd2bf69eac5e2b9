'use strict';
// What reaches servers and proxies other than the one the caller named, and
// how a peer that presents the wrong certificate is refused.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const servers = require('./helpers/servers');
const { makeRepo, tempDir, runGit, client } = require('./helpers/git-fixture');
const { errorOf, until } = require('./helpers/assert-helpers');

const home = servers.makeNetHome();
servers.useNetEnv(home, { SSL_CERT_FILE: servers.makeTestCA().caFile });
const git = require('..');

const source = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'first' });
const [MAIN] = source.ids;
const baseDir = tempDir('gn-served-');
servers.serveRepo(baseDir, 'repo.git', source);
const revParse = (gitDir, ref) => runGit(gitDir, home, ['--git-dir', gitDir, 'rev-parse', ref]);

// A client repository without commits.
const BARE_CLIENT = { mine: null };

describe('servers other than the one named', () => {
  let web;
  let other;
  let proxy;
  before(async () => {
    [other, proxy] = await Promise.all([
      servers.startHttpGit({ projectRoot: baseDir, home }),
      servers.startProxy({ home }),
    ]);
    web = await servers.startHttpGit({
      projectRoot: baseDir,
      home,
      redirects: {
        '/moved/': '/git/',
        '/away/': '{scheme}://localhost:{port}/git/',
        '/port/': `${other.url}/git/`,
      },
    });
  });
  after(() => Promise.all([web, other, proxy].map((s) => s.stop())));

  const HEADERS = ['Authorization: Bearer not-for-others', 'X-Token: t0k3n'];
  const carries = (r) => ['authorization', 'x-token'].filter((h) => h in r.headers);

  it('sends custom headers only to the host and port the caller named', async () => {
    const cases = [
      // redirect prefix, policy, where the fetch lands, whether it keeps the headers there
      ['/moved/', git.RemoteRedirect.Initial, () => web, true],
      ['/moved/', git.RemoteRedirect.All, () => web, true],
      ['/away/', git.RemoteRedirect.Initial, () => web, false],
      ['/away/', git.RemoteRedirect.All, () => web, false],
      ['/port/', git.RemoteRedirect.Initial, () => other, false],
      ['/port/', git.RemoteRedirect.All, () => other, false],
    ];
    for (const [from, policy, target, keeps] of cases) {
      const label = `${from} with ${policy}`;
      web.clearLog();
      other.clearLog();
      const { repo, fx } = client(BARE_CLIENT);
      const options = new git.FetchOptions().followRedirects(policy).customHeaders(HEADERS);
      repo.remoteAnonymous(`${web.urls[from]}repo.git`).fetch(['+refs/heads/main:refs/remotes/r/main'], options);
      assert.equal(revParse(fx.gitDir, 'refs/remotes/r/main'), MAIN, label);

      // A server logs a request when its backend ends, which may come after
      // the client has read the whole answer.
      const landing = () => (target() === web ? web.requestLog().slice(1) : other.requestLog());
      await until(() => landing().some((r) => r.url.endsWith('/git-upload-pack')));
      const [first] = web.requestLog();
      assert.deepEqual([first.status, carries(first)], [302, ['authorization', 'x-token']], label);
      const landed = landing();
      assert.ok(landed.some((r) => r.url.endsWith('/git-upload-pack')), label);
      for (const r of landed) {
        assert.ok(!r.url.startsWith(from), `${label}: ${r.url}`);
        assert.deepEqual(carries(r), keeps ? ['authorization', 'x-token'] : [], `${label}: ${r.url}`);
      }
      if (keeps) assert.equal(landed.find((r) => r.headers['x-token']).headers['x-token'], 't0k3n');
    }
  });

  it('sends plain http through the proxy, without the credentials of the URL', async () => {
    const { repo, fx } = client(BARE_CLIENT);
    web.clearLog();
    const url = `${web.urls.auth}repo.git`.replace('://', `://${web.user}:${web.password}@`);
    const remote = repo.remote('origin', url);
    remote.fetch([], new git.FetchOptions().proxyOptions(new git.ProxyOptions().url(proxy.url)));
    assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/main'), MAIN);
    remote.push(['refs/remotes/origin/main:refs/heads/by-proxy'],
      new git.PushOptions().proxyOptions(new git.ProxyOptions().url(proxy.url)));
    assert.equal(revParse(path.join(baseDir, 'repo.git'), 'refs/heads/by-proxy'), MAIN);

    const base = `http://127.0.0.1:${web.port}/auth/repo.git`;
    const wanted = [`GET ${base}/info/refs?service=git-upload-pack`, `POST ${base}/git-upload-pack`,
      `GET ${base}/info/refs?service=git-receive-pack`, `POST ${base}/git-receive-pack`];
    // The proxy logs a request once the server's answer has passed through.
    const seen = () => proxy.log().map((r) => `${r.method} ${r.target}`);
    await until(() => wanted.every((w) => seen().includes(w)));
    for (const want of wanted) assert.ok(seen().includes(want), `${want} in ${seen().join(', ')}`);
    for (const r of proxy.log()) assert.ok(!r.target.includes(web.password), r.target);
    assert.ok(web.requestLog().some((r) => r.user === web.user && r.url.endsWith('/git-receive-pack')));

    // A proxy that cannot be reached fails the transfer instead of being passed by.
    web.clearLog();
    const dead = () => new git.FetchOptions().proxyOptions(new git.ProxyOptions().url('http://127.0.0.1:1'));
    const e = errorOf(() => client(BARE_CLIENT).repo.remoteAnonymous(`${web.urls.plain}repo.git`).fetch([], dead()));
    assert.match(e.message, /^libgit2 error: failed to connect to 127\.0\.0\.1/);
    assert.deepEqual(web.requestLog(), []);
  });
});

describe('a certificate for another host', () => {
  const cases = [
    // certificate subject and alternative names, the host the URL names
    ['DNS names only, reached by address', { cn: 'other.example', altNames: ['DNS:other.example'] }, '127.0.0.1'],
    ['DNS names only, reached by name', { cn: 'other.example', altNames: ['DNS:other.example'] }, 'localhost'],
    ['an address only, reached by name', { cn: 'other.example', altNames: ['IP:127.0.0.2'] }, 'localhost'],
    ['another address, reached by address', { cn: 'other.example', altNames: ['IP:127.0.0.2'] }, '127.0.0.1'],
    ['a common name only', { cn: 'other.example' }, '127.0.0.1'],
    ['the right name as common name only beside other names', { cn: 'localhost', altNames: ['DNS:other.example'] }, 'localhost'],
  ];
  const started = [];
  after(() => Promise.all(started.map((s) => s.stop())));

  it('is refused with code Certificate before anything is sent', async () => {
    for (const [label, cert, host] of cases) {
      const secure = await servers.startHttpGit({
        projectRoot: baseDir, home, tls: true, tlsCert: servers.makeServerCert(label.replace(/\W+/g, '-'), cert),
      });
      started.push(secure);
      const url = `https://${host}:${secure.port}/git/repo.git`;
      const e = errorOf(() => client(BARE_CLIENT).repo.remoteAnonymous(url).fetch([]));
      assert.deepEqual(e, { message: 'libgit2 error: hostname does not match certificate; class=Ssl (16); code=Certificate (-17)', code: 'Certificate' }, label);
      assert.deepEqual(secure.requestLog(), [], label);
      await secure.stop();
    }
  });
});
