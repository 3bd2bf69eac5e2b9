'use strict';
// Every kind of credential against the loopback servers, wrong ones, and
// the single-use rule of Cred.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const servers = require('./helpers/servers');
const { makeRepo, tempDir, runGit, runNode } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

const ROOT = process.getuid() === 0;
const SSH_PASSWORD = 'ssh-s3cret-word';
const home = servers.makeNetHome();
servers.useNetEnv(home);
const git = require('..');

const source = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'first' });
const HEAD = source.ids[0];
const baseDir = tempDir('gn-served-');
const bare = servers.serveRepo(baseDir, 'repo.git', source);
const NUL_TEXT = 'data contained a nul byte that could not be represented as a string';
const { UserPassPlaintext, SshKey, Username, SshMemory, Default } = git.CredentialType;

// Fetches `url` into a new repository with `credentials` as the callback;
// answers what the callback was asked.
function fetchWith(url, credentials) {
  const fx = makeRepo();
  const repo = new git.Repository(fx.dir);
  const asked = [];
  const cb = new git.RemoteCallbacks().credentials((req) => (asked.push(req), credentials(req, asked.length)));
  repo.remoteAnonymous(url).fetch(['+refs/heads/main:refs/remotes/x/main'], new git.FetchOptions().remoteCallback(cb));
  assert.equal(runGit(fx.dir, home, ['rev-parse', 'refs/remotes/x/main']), HEAD);
  return asked;
}

// The error of a fetch whose credentials callback gives up after `limit`
// calls (libgit2 asks again after every refusal).
function fetchFails(url, credentials, limit = 3) {
  let calls = 0;
  const e = errorOf(() => fetchWith(url, (req) => {
    if (++calls > limit) throw new Error('gave up');
    return credentials(req);
  }));
  return { ...e, calls };
}

describe('credentials', () => {
  let s;
  let sshUrl;
  before(async () => {
    s = await servers.startServers({ baseDir, home, ...(ROOT ? { sshPassword: SSH_PASSWORD } : {}) });
    process.env.SSH_AUTH_SOCK = s.agent.sock;
    sshUrl = s.ssh.url(bare);
  });
  after(() => s.stop());

  it('authenticates with a plaintext password over HTTP Basic', () => {
    const url = `${s.web.urls.auth}repo.git`;
    const asked = fetchWith(url, () => git.Cred.userpassPlaintext(s.web.user, s.web.password));
    assert.deepEqual(asked, [{ credType: UserPassPlaintext, url, username: 'git' }]);
    assert.ok(s.web.requestLog().some((r) => r.user === s.web.user));
  });

  it('passes the user name of the URL and asks for one when it is missing', () => {
    const withUser = fetchWith(sshUrl, ({ username }) => git.Cred.sshKey(username, s.ssh.userKey.public, s.ssh.userKey.private));
    assert.equal(withUser.length, 1);
    assert.equal(withUser[0].username, s.ssh.user);
    assert.equal(withUser[0].url, sshUrl);
    assert.ok(git.credTypeContains(withUser[0].credType, SshKey));

    const noUser = sshUrl.replace(`${s.ssh.user}@`, '');
    const asked = fetchWith(noUser, (req, n) => (n === 1
      ? git.Cred.username(s.ssh.user)
      : git.Cred.sshKey(s.ssh.user, s.ssh.userKey.public, s.ssh.userKey.private)));
    assert.deepEqual(asked.map((r) => [r.credType, r.username]).slice(0, 1), [[Username, 'git']]);
    assert.equal(asked.length, 2);
    assert.ok(git.credTypeContains(asked[1].credType, SshKey));
  });

  const keyCases = [
    ['an SSH key from files', () => git.Cred.sshKey(s.ssh.user, s.ssh.userKey.public, s.ssh.userKey.private)],
    ['an SSH key from files without the public key', () => git.Cred.sshKey(s.ssh.user, null, s.ssh.userKey.private, undefined)],
    ['an SSH key from files with a passphrase',
      () => git.Cred.sshKey(s.ssh.user, s.ssh.passphraseKey.public, s.ssh.passphraseKey.private, servers.KEY_PASSPHRASE)],
    ['an SSH key from memory', () => git.Cred.sshKeyFromMemory(s.ssh.user, fs.readFileSync(s.ssh.userKey.public, 'utf8'),
      fs.readFileSync(s.ssh.userKey.private, 'utf8'))],
    ['an SSH key from memory with a passphrase', () => git.Cred.sshKeyFromMemory(s.ssh.user, null,
      fs.readFileSync(s.ssh.passphraseKey.private, 'utf8'), servers.KEY_PASSPHRASE)],
    ['the SSH agent', () => git.Cred.sshKeyFromAgent(s.ssh.user)],
  ];
  for (const [name, make] of keyCases) {
    it(`authenticates with ${name}`, () => {
      assert.equal(fetchWith(sshUrl, make).length, 1);
    });
  }

  it('authenticates with an SSH password', { skip: !ROOT && 'password logins need root (sshd reads the shadow database)' }, () => {
    const asked = fetchWith(sshUrl, (req) => (git.credTypeContains(req.credType, UserPassPlaintext)
      ? git.Cred.userpassPlaintext(s.ssh.user, SSH_PASSWORD)
      : new git.Cred()));
    assert.ok(git.credTypeContains(asked.at(-1).credType, UserPassPlaintext));
  });

  it('fails with Auth on wrong credentials, and the secrets show nowhere', () => {
    // In a process of its own, so that its standard error can be read.
    const secrets = { web: 'wr0ng-web-pass', pass: 'wr0ng-passphrase', ssh: 'wr0ng-ssh-pass' };
    const other = path.join(tempDir('gn-key-'), 'other');
    require('node:child_process').execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', other]);
    const otherKey = fs.readFileSync(other, 'utf8');
    // A passphrase that does not open the key fails at once, before the
    // server is asked: libgit2 answers GenericError for it.
    const codes = { passphrase: 'GenericError' };
    const cases = {
      http: [`${s.web.urls.auth}repo.git`, `git.Cred.userpassPlaintext(${JSON.stringify(s.web.user)}, ${JSON.stringify(secrets.web)})`],
      passphrase: [sshUrl, `git.Cred.sshKey(${JSON.stringify(s.ssh.user)}, null, ${JSON.stringify(s.ssh.passphraseKey.private)}, ${JSON.stringify(secrets.pass)})`],
      unknownKey: [sshUrl, `git.Cred.sshKeyFromMemory(${JSON.stringify(s.ssh.user)}, null, ${JSON.stringify(otherKey)})`],
      ...(ROOT ? { sshPassword: [sshUrl, `git.Cred.userpassPlaintext(${JSON.stringify(s.ssh.user)}, ${JSON.stringify(secrets.ssh)})`] } : {}),
    };
    const script = `
      const git = addon;
      const out = {};
      for (const [name, [url, make]] of Object.entries(${JSON.stringify(cases)})) {
        const repo = git.Repository.init(fixture.makeRepo().dir + '/x');
        let calls = 0;
        const cb = new git.RemoteCallbacks().credentials(() => {
          if (++calls > 3) throw new Error('gave up');
          return eval(make);
        });
        try {
          repo.remoteAnonymous(url).fetch([], new git.FetchOptions().remoteCallback(cb));
          out[name] = { fetched: true };
        } catch (e) {
          out[name] = { message: e.message, code: e.code, calls };
        }
      }
      console.log(JSON.stringify(out));`;
    const r = runNode(script, { home, env: servers.netEnv(home) });
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    for (const [name, got] of Object.entries(out)) {
      assert.equal(got.code, codes[name] ?? 'Auth', `${name}: ${got.message}`);
      assert.ok(got.calls <= 4, `${name} asked ${got.calls} times`);
    }
    const seen = r.stdout + r.stderr;
    for (const secret of [...Object.values(secrets), otherKey.split('\n')[1]]) assert.ok(!seen.includes(secret), secret);
    assert.equal(r.stderr, '');
  });

  it('refuses a Cred handed over twice, and what the callback gives instead of a Cred', () => {
    const url = `${s.web.urls.auth}repo.git`;
    const once = git.Cred.userpassPlaintext(s.web.user, 'not-the-password');
    const twice = fetchFails(url, () => once);
    assert.equal(twice.code, 'Auth');
    assert.equal(twice.message, 'libgit2 error: Cred can only be used once; class=Callback (26); code=Auth (-16)');
    assert.equal(twice.calls, 2);
    assert.equal(once.credType(), Default);
    assert.equal(once.hasUsername(), false);

    const callbackFailure = (reason) => `libgit2 error: Call credentials callback failed ${reason}; class=Callback (26); code=Auth (-16)`;
    const cases = [
      [() => undefined, 'InvalidArg, Failed to recover `Cred` type from napi value'],
      [() => new git.FetchOptions(), 'InvalidArg, Failed to recover `Cred` type from napi value'],
      [() => { throw new Error('no key'); }, 'GenericFailure, Error: no key'],
    ];
    for (const [fn, reason] of cases) {
      assert.deepEqual(errorOf(() => fetchWith(url, fn)), { message: callbackFailure(reason), code: 'Auth' });
    }
    const notAFunction = errorOf(() => new git.Repository(makeRepo().dir).remoteAnonymous(url)
      .fetch([], new git.FetchOptions().remoteCallback(new git.RemoteCallbacks().credentials({}))));
    assert.deepEqual(notAFunction, { message: callbackFailure('FunctionExpected, Call Function failed'), code: 'Auth' });
  });

  it('passes over a credential of a type that was not asked for', () => {
    const url = `${s.web.urls.auth}repo.git`;
    const e = fetchFails(url, (req) => git.Cred.sshKey('u', null, s.ssh.userKey.private));
    assert.deepEqual(e, {
      message: 'libgit2 error: remote authentication required but no callback set; class=Http (34); code=Auth (-16)',
      code: 'Auth',
      calls: 1,
    });
  });
});

describe('Cred', () => {
  it('answers its type and whether it has a user name', () => {
    const key = '/nonexistent/key';
    const cases = [
      [new git.Cred(), Default, false],
      [git.Cred.username('u'), Username, true],
      [git.Cred.userpassPlaintext('u', ''), UserPassPlaintext, true],
      [git.Cred.sshKey('u', null, key, undefined), SshKey, true],
      [git.Cred.sshKey('u', '', key, ''), SshKey, true],
      [git.Cred.sshKeyFromAgent('u'), SshKey, true],
      [git.Cred.sshKeyFromMemory('u', undefined, 'key text', null), SshMemory, true],
    ];
    for (const [cred, type, hasUser] of cases) {
      assert.ok(cred instanceof git.Cred);
      assert.equal(cred.credType(), type);
      assert.equal(cred.hasUsername(), hasUser);
    }
  });

  it('refuses texts with a NUL byte and arguments of the wrong type', () => {
    const nul = { message: `Create Cred failed: ${NUL_TEXT}`, code: 'GenericError' };
    const cases = [
      () => git.Cred.username('a\0b'),
      () => git.Cred.sshKeyFromAgent('a\0b'),
      () => git.Cred.userpassPlaintext('a\0b', 'p'),
      () => git.Cred.userpassPlaintext('u', 'p\0w'),
      () => git.Cred.sshKey('u', 'pub\0', 'key'),
      () => git.Cred.sshKey('u', null, 'key\0'),
      () => git.Cred.sshKey('u', null, 'key', 'pass\0phrase'),
      () => git.Cred.sshKeyFromMemory('u', null, 'priv\0ate'),
      () => git.Cred.sshKeyFromMemory('u', null, 'private', '\0'),
    ];
    for (const fn of cases) assert.deepEqual(errorOf(fn), nul, fn.toString());
    assert.equal(errorOf(() => git.Cred.sshKey('u', null, 42)).code, 'StringExpected');
  });
});
