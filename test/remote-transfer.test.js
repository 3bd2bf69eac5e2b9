'use strict';
// Fetch, push and clone over every transport, checked with the git CLI.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const servers = require('./helpers/servers');
const { makeRepo, tempDir, runGit, client } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

const home = servers.makeNetHome();
servers.useNetEnv(home, { SSL_CERT_FILE: servers.makeTestCA().caFile });
const git = require('..');
const { DISPOSED_TEXT } = require('./helpers/messages');

const source = makeRepo(
  { files: { 'a.txt': 'one\n' }, message: 'first' },
  { files: { 'b.txt': 'two\n' }, message: 'second' },
  { branch: 'side', files: { 'side.txt': 'side\n' }, message: 'on side' },
);
source.checkout('main');
const [, MAIN, SIDE] = source.ids;
const baseDir = tempDir('gn-served-');

function gitIn(dir, ...args) {
  return runGit(dir, home, args);
}
const revParse = (gitDir, ref) => runGit(gitDir, home, ['--git-dir', gitDir, 'rev-parse', ref]);

// A client repository with one commit of its own on top of the served main.
const OWN = { from: source.dir };

describe('transfers over every transport', () => {
  let s;
  let sshKey;
  before(async () => {
    s = await servers.startServers({ baseDir, home });
    sshKey = s.ssh.userKey;
  });
  after(() => s.stop());

  // Fetch settings for the transport: ssh needs a key.
  const withCreds = (Options, name) => {
    const o = new Options();
    if (name !== 'ssh://') return o;
    return o.remoteCallback(new git.RemoteCallbacks().credentials(({ username }) =>
      git.Cred.sshKey(username, sshKey.public, sshKey.private)));
  };

  const transports = [
    ['local path', (n) => path.join(baseDir, n)],
    ['file://', (n) => `file://${path.join(baseDir, n)}`],
    ['git://', (n) => `${s.daemon.url}${n}`],
    ['http://', (n) => `${s.web.urls.plain}${n}`],
    ['https://', (n) => `${s.secure.urls.plain}${n}`],
    ['ssh://', (n) => s.ssh.url(path.join(baseDir, n))],
  ];

  for (const [name, urlOf] of transports) {
    it(`fetches, pushes and clones a branch over ${name}`, () => {
      const repoName = `t-${name.replace(/\W+/g, '')}.git`;
      const bare = servers.serveRepo(baseDir, repoName, source);
      const url = urlOf(repoName);

      const { fx, mine, repo } = client(OWN);
      const remote = repo.remote('origin', url);
      remote.fetch([], withCreds(git.FetchOptions, name));
      assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/main'), MAIN);
      assert.equal(revParse(fx.gitDir, 'refs/remotes/origin/side'), SIDE);

      remote.push(['refs/heads/main:refs/heads/pushed'], withCreds(git.PushOptions, name));
      assert.equal(revParse(bare, 'refs/heads/pushed'), mine);
      runGit(bare, home, ['--git-dir', bare, 'fsck', '--strict']);

      const dest = path.join(tempDir('gn-clone-'), 'w');
      const cloned = new git.RepoBuilder().branch('side').fetchOptions(withCreds(git.FetchOptions, name)).clone(url, dest);
      assert.ok(cloned instanceof git.Repository);
      assert.equal(gitIn(dest, 'symbolic-ref', 'HEAD'), 'refs/heads/side');
      assert.equal(gitIn(dest, 'rev-parse', 'HEAD'), SIDE);
      assert.equal(fs.readFileSync(path.join(dest, 'side.txt'), 'utf8'), 'side\n');
      assert.equal(gitIn(dest, 'config', 'remote.origin.url'), url);
      assert.equal(gitIn(dest, 'status', '--porcelain'), '');
    });
  }

  it('clones with fetch settings whose callbacks report progress and give credentials', () => {
    servers.serveRepo(baseDir, 'auth.git', source);
    const asked = [];
    const progress = [];
    const options = new git.FetchOptions().remoteCallback(new git.RemoteCallbacks()
      .credentials((req) => (asked.push(req), git.Cred.userpassPlaintext(s.web.user, s.web.password)))
      .transferProgress((p) => progress.push(p)));
    const url = `${s.web.urls.auth}auth.git`;
    const dest = path.join(tempDir('gn-clone-'), 'w');
    new git.RepoBuilder().fetchOptions(options).clone(url, dest);
    assert.equal(gitIn(dest, 'rev-parse', 'HEAD'), MAIN);
    assert.deepEqual(asked, [{ credType: git.CredentialType.UserPassPlaintext, url, username: 'git' }]);
    assert.ok(progress.length > 0);
    const last = progress.at(-1);
    assert.deepEqual(Object.keys(last), ['totalObjects', 'indexedObjects', 'receivedObjects', 'localObjects',
      'totalDeltas', 'indexedDeltas', 'receivedBytes']);
    assert.ok(last.totalObjects > 0);
    assert.equal(last.receivedObjects, last.totalObjects);
    assert.ok(last.receivedBytes > 0);
    assert.ok(s.web.requestLog().some((r) => r.user === s.web.user && r.url.startsWith('/auth/auth.git/')));
  });

  // OpenSSL's default locations are read by the first TLS connection, not
  // when the module loads: a bundle named after the require is trusted, and
  // a bundle that does not hold the server's CA is not.
  it('reads the default certificate locations at the first TLS connection', () => {
    servers.serveRepo(baseDir, 'late-trust.git', source);
    const url = `${s.secure.urls.plain}late-trust.git`;
    const script = `
      const git = require(${JSON.stringify(path.resolve(__dirname, '..'))});
      process.env.SSL_CERT_FILE = process.argv[1];
      const dest = process.argv[2];
      try {
        const r = git.Repository.clone(process.argv[3], dest);
        console.log('ok ' + r.head().target());
      } catch (e) { console.log(e.code); }`;
    const { execFileSync } = require('node:child_process');
    const env = servers.netEnv(home, process.env.GIT_NATIVE_ADDON ? { GIT_NATIVE_ADDON: process.env.GIT_NATIVE_ADDON } : {});
    const cases = [
      [servers.makeTestCA().caFile, `ok ${MAIN}`],
      ['/dev/null', 'Certificate'],
    ];
    for (const [bundle, expected] of cases) {
      const dest = path.join(tempDir('gn-clone-'), 'w');
      const out = execFileSync(process.execPath, ['-e', script, bundle, dest, url], { env, encoding: 'utf8' });
      assert.equal(out.trim(), expected, bundle);
    }
  });

  it('serves two clones with one builder, its callbacks included', () => {
    servers.serveRepo(baseDir, 'twice.git', source);
    let calls = 0;
    const builder = new git.RepoBuilder().fetchOptions(new git.FetchOptions().remoteCallback(
      new git.RemoteCallbacks().credentials(() => (calls++, git.Cred.userpassPlaintext(s.web.user, s.web.password)))));
    const root = tempDir('gn-clone-');
    const url = `${s.web.urls.auth}twice.git`;
    const a = builder.clone(url, path.join(root, 'a'));
    const b = builder.clone(url, path.join(root, 'b'));
    assert.equal(calls, 2);
    assert.notEqual(a, b);
    a.dispose();
    assert.equal(b.head().name(), 'refs/heads/main');
    assert.equal(gitIn(path.join(root, 'b'), 'rev-parse', 'HEAD'), MAIN);
    assert.throws(() => a.head(), { message: DISPOSED_TEXT });
  });
});

describe('RepoBuilder', () => {
  const bare = servers.serveRepo(baseDir, 'local.git', source);
  // Object files of the clone that share their inode with the source's.
  function linkedObjects(dest) {
    const objects = path.join(dest, '.git', 'objects');
    const files = [];
    for (const d of fs.readdirSync(objects)) {
      if (!/^[0-9a-f]{2}$/.test(d) && d !== 'pack') continue;
      for (const f of fs.readdirSync(path.join(objects, d))) files.push(path.join(d, f));
    }
    const linked = files.filter((f) => {
      const theirs = path.join(bare, 'objects', f);
      return fs.existsSync(theirs) && fs.statSync(theirs).ino === fs.statSync(path.join(objects, f)).ino;
    });
    return { files, linked };
  }

  const modes = [
    // mode, url, hard links expected, objects copied file by file
    ['Auto', bare, true],
    ['Local', bare, true],
    ['None', bare, false],
    ['NoLinks', bare, false],
    ['Auto', `file://${bare}`, false],
    ['Local', `file://${bare}`, true],
  ];
  for (const [mode, url, links] of modes) {
    it(`clones with CloneLocal.${mode} from ${url.startsWith('file:') ? 'a file:// URL' : 'a path'}`, () => {
      const dest = path.join(tempDir('gn-clone-'), 'w');
      new git.RepoBuilder().cloneLocal(git.CloneLocal[mode]).clone(url, dest);
      assert.equal(gitIn(dest, 'rev-parse', 'HEAD'), MAIN);
      const { files, linked } = linkedObjects(dest);
      assert.ok(files.length > 0);
      if (links) assert.deepEqual(linked, files);
      else assert.deepEqual(linked, []);
    });
  }

  it('clones bare', () => {
    const dest = path.join(tempDir('gn-clone-'), 'b.git');
    const repo = new git.RepoBuilder().bare(true).clone(bare, dest);
    assert.equal(runGit(dest, home, ['rev-parse', '--is-bare-repository']), 'true');
    assert.equal(repo.workdir(), null);
    assert.ok(!fs.existsSync(path.join(dest, 'a.txt')));
  });

  it('refuses a destination that is not empty and leaves it as it was', () => {
    const dest = tempDir('gn-clone-');
    fs.writeFileSync(path.join(dest, 'keep.txt'), 'keep\n');
    const e = errorOf(() => new git.RepoBuilder().clone(bare, dest));
    assert.equal(e.code, 'Exists');
    assert.match(e.message, /^Clone failed: '.*' exists and is not an empty directory/);
    assert.deepEqual(fs.readdirSync(dest), ['keep.txt']);
    assert.equal(fs.readFileSync(path.join(dest, 'keep.txt'), 'utf8'), 'keep\n');
  });

  it('chains its setters and keeps its settings when one fails', () => {
    const b = new git.RepoBuilder();
    for (const [m, arg] of [['bare', false], ['branch', 'side'], ['cloneLocal', 3], ['fetchOptions', new git.FetchOptions()]]) {
      assert.equal(b[m](arg), b, m);
    }
    assert.deepEqual(errorOf(() => b.cloneLocal(4)), { message: 'value `4` does not match any variant of enum `CloneLocal`', code: 'InvalidArg' });
    assert.equal(errorOf(() => b.branch('x\0y')).code, 'InvalidArg');
    assert.match(errorOf(() => b.branch('x\0y')).message, /^.+ contains an interior NUL byte$/);
    const dest = path.join(tempDir('gn-clone-'), 'w');
    b.clone(bare, dest);
    assert.equal(gitIn(dest, 'rev-parse', 'HEAD'), SIDE);
    assert.equal(linkedObjects(dest).linked.length, 0);
  });

  it('takes fetch options once', () => {
    const used = new git.FetchOptions();
    new git.RepoBuilder().fetchOptions(used);
    const byFetch = new git.FetchOptions();
    const { repo } = client(OWN);
    repo.remote('origin', bare).fetch([], byFetch);
    const b = new git.RepoBuilder();
    for (const o of [used, byFetch]) {
      assert.deepEqual(errorOf(() => b.fetchOptions(o)), { message: 'FetchOptions has been used, please create a new one', code: 'InvalidArg' });
    }
    assert.equal(errorOf(() => b.fetchOptions({})).message, 'Failed to recover `FetchOptions` type from napi value');
  });

  it('fails with the clone context', () => {
    const dest = path.join(tempDir('gn-clone-'), 'w');
    assert.deepEqual(errorOf(() => new git.RepoBuilder().clone('a\0b', dest)), {
      message: 'Clone failed: data contained a nul byte that could not be represented as a string', code: 'GenericError',
    });
    assert.ok(!fs.existsSync(dest));
    const e = errorOf(() => new git.RepoBuilder().clone(path.join(baseDir, 'missing.git'), dest));
    assert.match(e.message, /^Clone failed: /);
  });
});
