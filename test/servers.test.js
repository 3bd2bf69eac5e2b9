'use strict';
// The loopback servers of the network tests, proven with the git CLI alone.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { makeRepo, tempDir } = require('./helpers/git-fixture');
const { startProcess } = require('./helpers/server-process');
const servers = require('./helpers/servers');

const ROOT = process.getuid() === 0;
const home = servers.makeNetHome();

function git(args, { cwd, env = {} } = {}) {
  try {
    return execFileSync('git', args, {
      cwd,
      env: servers.netEnv(home, env),
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 60000,
    }).trim();
  } catch (e) {
    throw new Error(`git ${args.join(' ')} failed: ${e.stderr || e.message}`);
  }
}

// git's standard error from a command that must fail.
function gitFails(args, options) {
  try {
    git(args, options);
  } catch (e) {
    return e.message;
  }
  throw new Error(`git ${args.join(' ')} succeeded`);
}

function rawGet(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
}

describe('loopback servers', () => {
  const source = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'first' });
  const baseDir = tempDir('gn-served-');
  const bare = path.join(baseDir, 'repo.git');
  let head;
  const started = [];
  let daemon, web, secure, ssh, agent, proxy;

  // Clones `url` into a new directory, commits there and pushes the commit
  // to a new branch; answers the commit id the served repository then has.
  function cloneAndPush(url, branch, env = {}) {
    const dir = path.join(tempDir('gn-clone-'), 'w');
    git(['clone', '-q', url, dir], { env });
    assert.equal(git(['rev-parse', 'HEAD'], { cwd: dir }), head);
    fs.writeFileSync(path.join(dir, `${branch}.txt`), `${branch}\n`);
    git(['add', '.'], { cwd: dir });
    git(['-c', 'user.name=T', '-c', 'user.email=t@example.com', 'commit', '-q', '-m', branch], { cwd: dir });
    git(['push', '-q', 'origin', `HEAD:refs/heads/${branch}`], { cwd: dir, env });
    const pushed = git(['rev-parse', 'HEAD'], { cwd: dir });
    assert.equal(git(['--git-dir', bare, 'rev-parse', `refs/heads/${branch}`]), pushed);
  }

  before(async () => {
    git(['clone', '-q', '--bare', source.dir, bare]);
    head = source.ids[0];
    const start = (p) => p.then((s) => (started.push(s), s));
    [daemon, web, secure, ssh, proxy] = await Promise.all([
      start(servers.startGitDaemon({ baseDir, home })),
      start(servers.startHttpGit({ projectRoot: baseDir, home, user: 'alice', password: 'pw:ünï' })),
      start(servers.startHttpGit({ projectRoot: baseDir, home, tls: true, redirectStatus: 301 })),
      start(servers.startSshd({ home, ...(ROOT ? { password: 'ssh-secret' } : {}) })),
      start(servers.startProxy({ home })),
    ]);
    agent = await start(servers.startSshAgent([ssh.passphraseKey], { home }));
  });

  after(() => Promise.all(started.map((s) => s.stop())));

  it('serves git:// with pushes', () => {
    assert.match(daemon.url, /^git:\/\/127\.0\.0\.1:\d+\/$/);
    cloneAndPush(`${daemon.url}repo.git`, 'by-daemon');
  });

  describe('http', () => {
    it('serves the plain prefix and logs each request with its headers', () => {
      web.clearLog();
      git(['-c', 'http.extraHeader=X-Probe: one', 'ls-remote', `${web.urls.plain}repo.git`]);
      const log = web.requestLog();
      assert.ok(log.length > 0);
      for (const r of log) {
        assert.equal(r.headers['x-probe'], 'one');
        assert.equal(r.status, 200);
      }
      assert.equal(log[0].url, '/git/repo.git/info/refs?service=git-upload-pack');
    });

    it('needs Basic credentials on the auth prefix and passes the user to pushes', () => {
      web.clearLog();
      const creds = `alice:${encodeURIComponent('pw:ünï')}@`;
      cloneAndPush(`${web.urls.auth}repo.git`.replace('://', `://${creds}`), 'by-http');
      const log = web.requestLog();
      assert.ok(log.some((r) => r.status === 401 && !r.headers.authorization));
      const pushes = log.filter((r) => r.url.endsWith('/git-receive-pack'));
      assert.ok(pushes.length > 0);
      for (const r of pushes) {
        assert.equal(r.user, 'alice');
        assert.equal(r.headers.authorization, 'Basic [redacted]');
      }
    });

    it('refuses wrong or missing credentials', () => {
      for (const url of [`${web.urls.auth}repo.git`, `${web.urls.auth}repo.git`.replace('://', '://alice:nope@')]) {
        assert.match(gitFails(['ls-remote', url]), /Authentication failed|could not read Username/);
      }
    });

    it('redirects the moved prefix to the plain one', () => {
      web.clearLog();
      assert.match(git(['ls-remote', `${web.urls['/moved/']}repo.git`]), new RegExp(`^${head}\\s+HEAD`));
      const [first, second] = web.requestLog();
      assert.equal(first.status, 302);
      assert.equal(first.url, '/moved/repo.git/info/refs?service=git-upload-pack');
      assert.equal(second.url, '/git/repo.git/info/refs?service=git-upload-pack');
    });

    it('answers the negotiate prefix with only a Negotiate challenge', async () => {
      const res = await rawGet(`${web.urls.negotiate}repo.git/info/refs?service=git-upload-pack`);
      assert.equal(res.statusCode, 401);
      assert.deepEqual(res.headersDistinct['www-authenticate'], ['Negotiate']);
    });
  });

  describe('https', () => {
    it('serves the test certificate for 127.0.0.1 and localhost', () => {
      const ca = { GIT_SSL_CAINFO: secure.caFile };
      cloneAndPush(`${secure.urls.plain}repo.git`, 'by-https', ca);
      const local = secure.urls.plain.replace('127.0.0.1', 'localhost');
      assert.match(git(['ls-remote', `${local}repo.git`], { env: ca }), /HEAD/);
    });

    it('is not trusted without the test CA', () => {
      assert.match(gitFails(['ls-remote', `${secure.urls.plain}repo.git`]), /certificate/i);
    });

    it('redirects with the status asked for', () => {
      secure.clearLog();
      git(['ls-remote', `${secure.urls['/moved/']}repo.git`], { env: { GIT_SSL_CAINFO: secure.caFile } });
      assert.equal(secure.requestLog()[0].status, 301);
    });
  });

  describe('ssh', () => {
    it('logs in with the user key and knows the host by known_hosts in the scratch home', () => {
      const ssh_ = ssh.sshCommand(ssh.userKey, { UserKnownHostsFile: servers.knownHostsFile(home) });
      cloneAndPush(ssh.url(bare), 'by-ssh', { GIT_SSH_COMMAND: ssh_ });
      const line = fs.readFileSync(servers.knownHostsFile(home), 'utf8');
      assert.ok(line.startsWith(`[127.0.0.1]:${ssh.port} ssh-ed25519 `));
      assert.equal(ssh.hostKey.sha256.length, 32);
    });

    it('logs in with the passphrase key held by the agent', () => {
      const env = { GIT_SSH_COMMAND: ssh.sshCommand(null), ...agent.env };
      assert.match(git(['ls-remote', ssh.url(bare)], { env }), new RegExp(`^${head}\\s+HEAD`));
      const listed = execFileSync('ssh-add', ['-l'], { env: servers.netEnv(home, agent.env), encoding: 'utf8' });
      assert.match(listed, /id_ed25519_passphrase \(ED25519\)/);
    });

    it('refuses a key it does not know', () => {
      const other = path.join(tempDir('gn-key-'), 'other');
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', other]);
      assert.match(gitFails(['ls-remote', ssh.url(bare)], { env: { GIT_SSH_COMMAND: ssh.sshCommand(other) } }), /Permission denied/);
    });

    it('takes a password when run as root', { skip: !ROOT && 'password logins need root' }, () => {
      const viaPassword = (secret) => ({
        GIT_SSH_COMMAND: ssh.sshCommand(null, { BatchMode: 'no', PreferredAuthentications: 'password', PubkeyAuthentication: 'no' }),
        ...servers.askpassEnv(secret),
      });
      assert.match(git(['ls-remote', ssh.url(bare)], { env: viaPassword('ssh-secret') }), /HEAD/);
      assert.match(gitFails(['ls-remote', ssh.url(bare)], { env: viaPassword('wrong') }), /Permission denied/);
      // Only sshd sees that password, not the machine's own shadow database.
      const entry = (file) => fs.readFileSync(file, 'utf8').split('\n').find((l) => l.startsWith(`${ssh.user}:`));
      assert.notEqual(entry('/etc/shadow'), entry(path.join(path.dirname(ssh.knownHostsFile), 'shadow')));
    });
  });

  describe('proxy', () => {
    it('forwards absolute-form requests for http', () => {
      git(['-c', `http.proxy=${proxy.url}`, 'ls-remote', `${web.urls.plain}repo.git`]);
      const entry = proxy.log().find((r) => r.method === 'GET');
      assert.equal(entry.target, `${web.urls.plain}repo.git/info/refs?service=git-upload-pack`);
      assert.equal(entry.status, 200);
    });

    it('tunnels https with CONNECT', () => {
      const env = { GIT_SSL_CAINFO: secure.caFile };
      git(['-c', `http.proxy=${proxy.url}`, 'ls-remote', `${secure.urls.plain}repo.git`], { env });
      assert.ok(proxy.log().some((r) => r.method === 'CONNECT' && r.target === `127.0.0.1:${secure.port}` && r.status === 200));
    });

    it('asks for its own credentials when started with them', async () => {
      const guarded = await servers.startProxy({ home, auth: { user: 'p', password: 'q' } });
      try {
        const url = `${web.urls.plain}repo.git`;
        assert.match(gitFails(['-c', `http.proxy=${guarded.url}`, 'ls-remote', url]), /407/);
        git(['-c', `http.proxy=${guarded.url.replace('://', '://p:q@')}`, 'ls-remote', url]);
        assert.deepEqual(guarded.log().map((r) => r.status).slice(0, 1), [407]);
        assert.ok(guarded.log().some((r) => r.status === 200));
      } finally {
        await guarded.stop();
      }
    });
  });

  it('stops every server and leaves no process behind', async () => {
    const pids = started.map((s) => s.pid);
    await Promise.all(started.map((s) => s.stop()));
    for (const pid of pids) assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
    assert.deepEqual(servers.strayProcesses(), []);
  });
});

describe('server start-up', () => {
  it('fails with the server output when it exits first', async () => {
    await assert.rejects(startProcess('broken', 'sh', ['-c', 'echo no config >&2; exit 3'], { ready: /never/ }), {
      message: 'broken exited with status 3 before it was ready:\nno config\n',
    });
  });

  it('fails when the server is not ready in time, and stops it', async () => {
    await assert.rejects(startProcess('silent', 'sleep', ['30'], { ready: /never/, timeoutMs: 300 }), {
      message: 'silent was not ready within 300 ms:\n',
    });
    assert.deepEqual(servers.strayProcesses(), []);
  });
});

describe('netEnv', () => {
  it('drops proxy, agent and trust variables unless given', () => {
    const saved = { ...process.env };
    Object.assign(process.env, { http_proxy: 'x', HTTPS_PROXY: 'x', ALL_PROXY: 'x', NO_PROXY: 'x', SSH_AUTH_SOCK: 'x', SSL_CERT_FILE: 'x', GIT_DIR: 'x' });
    try {
      const env = servers.netEnv(home, { HTTPS_PROXY: 'mine' });
      assert.equal(env.HOME, home);
      assert.equal(env.XDG_CONFIG_HOME, path.join(home, '.config'));
      assert.equal(env.GIT_CONFIG_NOSYSTEM, '1');
      assert.equal(env.HTTPS_PROXY, 'mine');
      for (const k of ['http_proxy', 'ALL_PROXY', 'NO_PROXY', 'SSH_AUTH_SOCK', 'SSL_CERT_FILE', 'GIT_DIR']) assert.equal(env[k], undefined, k);
    } finally {
      for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
      Object.assign(process.env, saved);
    }
    assert.equal(fs.readFileSync(servers.knownHostsFile(servers.makeNetHome()), 'utf8'), '');
  });
});
