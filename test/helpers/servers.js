'use strict';
// Loopback servers for the tests of remotes, each a child process of its
// own (see server-process.js), and the scratch home and environment that
// every child process of such a test gets.
//
//   const home = makeNetHome();
//   const daemon = await startGitDaemon({ baseDir, home });   // git://
//   const web = await startHttpGit({ projectRoot, tls: true, home });
//   const ssh = await startSshd({ home });                     // ssh://
//   const agent = await startSshAgent([ssh.userKey], { home });
//   const proxy = await startProxy({ home });
//   ... await Promise.all([daemon, web, ssh, agent, proxy].map((s) => s.stop()));
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { tempDir, makeHome, isolatedEnv } = require('./git-fixture');
const { HOST, TAG_NAME, TAG, startProcess, startOnFreePort, strayProcesses } = require('./server-process');

const SSHD = path.resolve(__dirname, '..', '.cache', 'openssh', 'sbin', 'sshd');
const BUILD_SSHD = path.join(__dirname, 'build-sshd.sh');
const SSHD_BUILD_TIMEOUT_MS = 20 * 60 * 1000;
const KEY_PASSPHRASE = 'correct horse battery staple';

// Variables of the user's session that would change where a client connects
// or what it trusts.
const DROPPED = /^(https?_proxy|all_proxy|no_proxy|ftp_proxy|ssh_auth_sock|ssh_agent_pid|ssh_askpass|ssh_askpass_require|ssl_cert_file|ssl_cert_dir|display)$/i;

// A scratch home: no global git configuration, an empty ~/.ssh/known_hosts.
// Removed when the process exits.
function makeNetHome() {
  const home = makeHome();
  fs.mkdirSync(path.join(home, '.ssh'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.ssh', 'known_hosts'), '');
  return home;
}

function knownHostsFile(home) {
  return path.join(home, '.ssh', 'known_hosts');
}

// The environment for a child process of a network test: HOME and the git
// configuration lookups in `home`, no proxy, agent or trust settings of the
// user's session; `extra` sets any of them explicitly.
function netEnv(home, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(isolatedEnv(home))) {
    if (!DROPPED.test(k)) env[k] = v;
  }
  return { ...env, GIT_TERMINAL_PROMPT: '0', ...extra };
}

// Makes this process's own environment netEnv(home, extra), for a test file
// that loads the module itself: libgit2 reads HOME (known_hosts, global
// configuration) and OpenSSL SSL_CERT_FILE when the module is loaded, so
// this must run before the first require of it.
function useNetEnv(home, extra = {}) {
  const addon = process.env.GIT_NATIVE_ADDON;
  const env = netEnv(home, { ...(addon ? { GIT_NATIVE_ADDON: addon } : {}), ...extra });
  for (const k of Object.keys(process.env)) if (!(k in env)) delete process.env[k];
  Object.assign(process.env, env);
}

function readJsonLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The configuration of a node server script, in a file that only we can
// read: it may hold a password.
function writeConfig(dir, cfg) {
  const file = path.join(dir, 'config.json');
  fs.writeFileSync(file, JSON.stringify(cfg), { mode: 0o600 });
  return file;
}

// A shell word for GIT_SSH_COMMAND and the like.
function shellQuote(s) {
  return `'${String(s).replace(/'/g, `'\\''`)}'`;
}

function run(cmd, args, options = {}) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'], ...options });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')} failed: ${e.stderr || e.message}`);
  }
}

// --- git:// ------------------------------------------------------------------

// git daemon serving every repository under `baseDir` (git://HOST:PORT/NAME
// is baseDir/NAME), with pushes allowed unless enableReceivePack is false.
async function startGitDaemon({ baseDir, enableReceivePack = true, home = makeNetHome(), env = {} } = {}) {
  if (!baseDir) throw new Error('startGitDaemon: baseDir is required');
  // The daemon itself rather than the git wrapper, so that its process id
  // is the one stopped.
  const daemon = path.join(run('git', ['--exec-path']).trim(), 'git-daemon');
  const proc = await startOnFreePort(
    'git daemon',
    daemon,
    (port) => [
      '--verbose',
      '--export-all',
      '--informative-errors',
      `--base-path=${baseDir}`,
      `--listen=${HOST}`,
      `--port=${port}`,
      ...(enableReceivePack ? ['--enable=receive-pack'] : []),
    ],
    { env: netEnv(home, env), ready: /Ready to rumble/ },
  );
  return {
    url: `git://${HOST}:${proc.port}/`,
    port: proc.port,
    pid: proc.pid,
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

// --- a test certificate authority ----------------------------------------------

let testCA;

// A CA and a server certificate for 127.0.0.1 and localhost signed by it,
// made once per process: { dir, caFile, certFile, keyFile }.
function makeTestCA() {
  if (testCA) return testCA;
  const dir = tempDir('gn-ca-');
  const f = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '30',
    '-subj', '/CN=git-native test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost']);
  fs.writeFileSync(f('server.ext'), [
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('server.pem'), '-days', '30', '-extfile', f('server.ext')]);
  testCA = { dir, caFile: f('ca.pem'), certFile: f('server.pem'), keyFile: f('server.key') };
  return testCA;
}

// A server certificate signed by the test CA for the subject `cn` and the
// subjectAltName entries `altNames` (e.g. ['DNS:other.example'], or none):
// { certFile, keyFile }.
function makeServerCert(name, { cn, altNames = [] }) {
  const ca = makeTestCA();
  const f = (ext) => path.join(ca.dir, `${name}.${ext}`);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', f('key'), '-out', f('csr'), '-subj', `/CN=${cn}`]);
  fs.writeFileSync(f('ext'), [
    ...(altNames.length ? [`subjectAltName=${altNames.join(',')}`] : []),
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  run('openssl', ['x509', '-req', '-in', f('csr'), '-CA', ca.caFile, '-CAkey', path.join(ca.dir, 'ca.key'),
    '-CAcreateserial', '-out', f('pem'), '-days', '30', '-extfile', f('ext')]);
  return { certFile: f('pem'), keyFile: f('key') };
}

// --- http:// and https:// ------------------------------------------------------

function prefix(p) {
  if (/^(\{scheme\}|https?:)/.test(p)) return p.endsWith('/') ? p : `${p}/`;
  const s = p.startsWith('/') ? p : `/${p}`;
  return s.endsWith('/') ? s : `${s}/`;
}

// git http-backend behind http-git-server.js, serving the repositories under
// `projectRoot` below several path prefixes:
//   plain      served as is                            (default /git/)
//   authPrefix Basic authentication with user/password (default /auth/)
//   redirects  { from: to } answered with redirectStatus (default /moved/ -> /git/, 302,
//              and /away/ to /git/ on the host name localhost: another site to libgit2);
//              {scheme} and {port} in `to` are the server's own; `to` may be a whole URL
//   tlsCert    { certFile, keyFile } to serve instead of the test CA's certificate
//   negotiate  401 with only WWW-Authenticate: Negotiate (default /negotiate/)
// Answers { url, port, pid, urls: { plain, auth, negotiate, [from]... },
// user, password, caFile (with tls), requestLog(), stop() }; urls end in "/",
// so urls.auth + 'repo.git' names projectRoot/repo.git.
async function startHttpGit({
  projectRoot,
  tls = false,
  user = 'tester',
  password = crypto.randomBytes(9).toString('base64url'),
  plain = '/git/',
  authPrefix = '/auth/',
  redirects = { '/moved/': '/git/', '/away/': '{scheme}://localhost:{port}/git/' },
  redirectStatus = 302,
  negotiate = '/negotiate/',
  tlsCert,
  home = makeNetHome(),
  env = {},
} = {}) {
  if (!projectRoot) throw new Error('startHttpGit: projectRoot is required');
  const dir = tempDir('gn-http-');
  const logFile = path.join(dir, 'requests.jsonl');
  const ca = tls ? makeTestCA() : null;
  const redirectMap = Object.fromEntries(Object.entries(redirects).map(([a, b]) => [prefix(a), prefix(b)]));
  const cfg = {
    projectRoot,
    logFile,
    plain: prefix(plain),
    auth: { prefix: prefix(authPrefix), user, password },
    redirects: redirectMap,
    redirectStatus,
    negotiate: prefix(negotiate),
    ...(ca ? { tls: { key: (tlsCert ?? ca).keyFile, cert: (tlsCert ?? ca).certFile } } : {}),
  };
  const proc = await startProcess(
    tls ? 'https git server' : 'http git server',
    process.execPath,
    [path.join(__dirname, 'http-git-server.js'), writeConfig(dir, cfg)],
    { env: netEnv(home, env), ready: /^listening (\d+)$/m, stdin: 'pipe' },
  );
  const url = `${tls ? 'https' : 'http'}://${HOST}:${proc.port}`;
  const urls = { plain: url + cfg.plain, auth: url + cfg.auth.prefix, negotiate: url + cfg.negotiate };
  for (const from of Object.keys(redirectMap)) urls[from] = url + from;
  return {
    url,
    port: proc.port,
    pid: proc.pid,
    urls,
    user,
    password,
    ...(ca ? { caFile: ca.caFile } : {}),
    // One entry per request so far: { method, url, headers (names in lower
    // case, credentials redacted), status, user }.
    requestLog: () => readJsonLines(logFile),
    clearLog: () => fs.writeFileSync(logFile, ''),
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

// --- proxy -------------------------------------------------------------------------

// An HTTP proxy (CONNECT and absolute-form requests) to loopback targets,
// with Basic proxy authentication when `auth` { user, password } is given.
// Answers { url, port, pid, log(), stop() }; log() lists { method, target,
// headers, status } per request.
async function startProxy({ auth, home = makeNetHome(), env = {} } = {}) {
  const dir = tempDir('gn-proxy-');
  const logFile = path.join(dir, 'proxy.jsonl');
  const proc = await startProcess(
    'http proxy',
    process.execPath,
    [path.join(__dirname, 'http-proxy-server.js'), writeConfig(dir, { logFile, auth })],
    { env: netEnv(home, env), ready: /^listening (\d+)$/m, stdin: 'pipe' },
  );
  return {
    url: `http://${HOST}:${proc.port}`,
    port: proc.port,
    pid: proc.pid,
    log: () => readJsonLines(logFile),
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

// --- a silent peer --------------------------------------------------------------

// A loopback server that accepts every connection and never answers, for any
// scheme: { port, pid, url(scheme), accepted() (connections so far), stop() }.
async function startSilentServer({ home = makeNetHome(), env = {} } = {}) {
  const proc = await startProcess('silent server', process.execPath, [path.join(__dirname, 'silent-server.js')],
    { env: netEnv(home, env), ready: /^listening (\d+)$/m, stdin: 'pipe' });
  return {
    port: proc.port,
    pid: proc.pid,
    url: (scheme) => `${scheme}://${HOST}:${proc.port}/repo.git`,
    accepted: () => (proc.output().match(/^accepted$/gm) || []).length,
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

// --- ssh ---------------------------------------------------------------------------

let sshdBuild;

// The path of the sshd built by build-sshd.sh, building it first when it is
// missing (about a minute; later runs reuse it). The script itself decides,
// so that a build under way in another test process is waited for.
function ensureSshd() {
  sshdBuild ??= new Promise((resolve, reject) => {
    const child = spawn('bash', [BUILD_SSHD], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (out += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), SSHD_BUILD_TIMEOUT_MS);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot run ${BUILD_SSHD}: ${e.message}`));
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0 && fs.existsSync(SSHD)) resolve(SSHD);
      else reject(new Error(`building sshd failed (${signal || `status ${code}`}):\n${out}`));
    });
  });
  sshdBuild.catch(() => {
    sshdBuild = undefined;
  });
  return sshdBuild;
}

// An ed25519 key pair: { private, public, publicKey (the line) [, passphrase] }.
function makeKey(dir, name, passphrase = '') {
  const file = path.join(dir, name);
  run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', passphrase, '-C', name, '-f', file]);
  const key = { private: file, public: `${file}.pub`, publicKey: fs.readFileSync(`${file}.pub`, 'utf8').trim() };
  if (passphrase) key.passphrase = passphrase;
  return key;
}

// The shadow database with `user`'s password replaced, for a mount of its
// own over /etc/shadow that only sshd sees.
function shadowWithPassword(dir, user, password) {
  const hash = run('openssl', ['passwd', '-6', '-stdin'], { input: `${password}\n` }).trim();
  let replaced = false;
  const lines = fs.readFileSync('/etc/shadow', 'utf8').split('\n').map((line) => {
    const fields = line.split(':');
    if (fields[0] !== user) return line;
    replaced = true;
    fields[1] = hash;
    return fields.join(':');
  });
  if (!replaced) throw new Error(`startSshd: ${user} has no entry in /etc/shadow`);
  const file = path.join(dir, 'shadow');
  fs.writeFileSync(file, lines.join('\n'), { mode: 0o600 });
  return file;
}

// OpenSSH's sshd on a loopback port, for the user running the tests, with
// two authorised ed25519 keys (userKey without, passphraseKey with a
// passphrase) and its host key added to `home`'s known_hosts as
// [127.0.0.1]:PORT. With `password`, password logins are on too: without
// PAM sshd checks the shadow database, so that needs root, and sshd then
// runs in a mount namespace whose /etc/shadow has that password.
// Answers { host, port, pid, user, url(repoPath), userKey, passphraseKey,
// hostKey { public, publicKey, sha256 }, home, knownHostsFile,
// sshCommand(key), password, output(), stop() }.
async function startSshd({ home = makeNetHome(), password, env = {} } = {}) {
  const sshd = await ensureSshd();
  const user = os.userInfo().username;
  const root = process.getuid() === 0;
  if (password !== undefined && !root) {
    throw new Error('startSshd: password logins need root (sshd reads the shadow database)');
  }
  const dir = tempDir('gn-sshd-');
  const serverHome = path.join(dir, 'home');
  fs.mkdirSync(serverHome);
  const hostKey = makeKey(dir, 'host_ed25519');
  const userKey = makeKey(dir, 'id_ed25519');
  const passphraseKey = makeKey(dir, 'id_ed25519_passphrase', KEY_PASSPHRASE);
  const authorizedKeys = path.join(dir, 'authorized_keys');
  fs.writeFileSync(authorizedKeys, `${userKey.publicKey}\n${passphraseKey.publicKey}\n`);
  const config = path.join(dir, 'sshd_config');
  const shadow = password !== undefined ? shadowWithPassword(dir, user, password) : null;

  const configure = (port) => {
    fs.writeFileSync(config, [
      `ListenAddress ${HOST}`,
      `Port ${port}`,
      `HostKey ${hostKey.private}`,
      `PidFile ${path.join(dir, 'sshd.pid')}`,
      `AuthorizedKeysFile ${authorizedKeys}`,
      'StrictModes no',
      'PubkeyAuthentication yes',
      `PasswordAuthentication ${shadow ? 'yes' : 'no'}`,
      'PermitEmptyPasswords no',
      'KbdInteractiveAuthentication no',
      `PermitRootLogin ${shadow ? 'yes' : 'prohibit-password'}`,
      'PermitUserRC no',
      'PrintMotd no',
      'PrintLastLog no',
      'UseDNS no',
      'AcceptEnv GIT_PROTOCOL',
      // The session finds git in PATH and none of the user's own configuration.
      `SetEnv PATH=/usr/local/bin:/usr/bin:/bin HOME=${serverHome} XDG_CONFIG_HOME=${serverHome}/.config GIT_CONFIG_NOSYSTEM=1 ${TAG_NAME}=${TAG}`,
      'LogLevel VERBOSE',
      '',
    ].join('\n'));
    const sshdArgs = [sshd, '-D', '-e', '-f', config];
    return shadow
      ? ['--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /etc/shadow && exec "$@"', shadow, ...sshdArgs]
      : sshdArgs.slice(1);
  };
  const proc = await startOnFreePort('sshd', shadow ? 'unshare' : sshd, configure, {
    env: netEnv(home, env),
    marker: config,
    ready: /Server listening on 127\.0\.0\.1 port/,
  });
  const port = proc.port;

  const hostLine = `[${HOST}]:${port} ${hostKey.publicKey.split(' ').slice(0, 2).join(' ')}`;
  const knownHosts = path.join(dir, 'known_hosts');
  fs.writeFileSync(knownHosts, `${hostLine}\n`);
  fs.appendFileSync(knownHostsFile(home), `${hostLine}\n`);
  const blob = Buffer.from(hostKey.publicKey.split(' ')[1], 'base64');

  return {
    host: HOST,
    port,
    pid: proc.pid,
    user,
    url: (repoPath = '') => `ssh://${user}@${HOST}:${port}${repoPath}`,
    userKey,
    passphraseKey,
    hostKey: { ...hostKey, sha256: crypto.createHash('sha256').update(blob).digest() },
    home,
    // The same line as in home's known_hosts, alone in a file.
    knownHostsFile: knownHosts,
    // A GIT_SSH_COMMAND for the git CLI that logs in with `key` (null: the
    // agent's keys) and trusts only this server's host key; `options` are
    // more -o settings (BatchMode=no for a password prompt through SSH_ASKPASS).
    sshCommand: (key = userKey, options = {}) => {
      const o = {
        BatchMode: 'yes',
        UserKnownHostsFile: shellQuote(knownHosts),
        GlobalKnownHostsFile: '/dev/null',
        StrictHostKeyChecking: 'yes',
        ...(key ? { IdentitiesOnly: 'yes' } : {}),
        ...options,
      };
      return ['ssh', '-F', '/dev/null', ...(key ? ['-i', shellQuote(key.private ?? key)] : []),
        ...Object.entries(o).map(([k, v]) => `-o ${k}=${v}`)].join(' ');
    },
    ...(shadow ? { password } : {}),
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

let askpass;

// Variables that make ssh, ssh-add or git answer their prompt for a
// passphrase or password with `secret`, without a terminal.
function askpassEnv(secret) {
  if (!askpass) {
    askpass = path.join(tempDir('gn-askpass-'), 'askpass');
    fs.writeFileSync(askpass, '#!/bin/sh\nprintf "%s\\n" "$GN_ASKPASS_SECRET"\n', { mode: 0o700 });
  }
  return { SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', GN_ASKPASS_SECRET: secret };
}

// ssh-agent holding `keys` (each a key from startSshd, or a private key
// path): { sock, pid, env: { SSH_AUTH_SOCK }, stop() }.
async function startSshAgent(keys = [], { home = makeNetHome(), env = {} } = {}) {
  const dir = tempDir('gn-agent-');
  const sock = path.join(dir, 'agent.sock');
  const childEnv = netEnv(home, env);
  const proc = await startProcess('ssh-agent', 'ssh-agent', ['-D', '-a', sock], { env: childEnv, ready: /SSH_AUTH_SOCK=/ });
  try {
    for (const key of keys) {
      const file = key.private ?? key;
      run('ssh-add', ['-q', file], {
        env: { ...childEnv, SSH_AUTH_SOCK: sock, ...askpassEnv(key.passphrase ?? '') },
        stdio: ['ignore', 'pipe', 'pipe'],
        timeout: 10000,
      });
    }
  } catch (e) {
    await proc.stop();
    throw e;
  }
  return {
    sock,
    pid: proc.pid,
    env: { SSH_AUTH_SOCK: sock },
    output: () => proc.output(),
    stop: () => proc.stop(),
  };
}

// --- all of them ---------------------------------------------------------------------

// A bare copy of the fixture repository `source` at baseDir/NAME, where
// every server below finds it.
function serveRepo(baseDir, name, source) {
  const bare = path.join(baseDir, name);
  run('git', ['clone', '-q', '--bare', '--no-local', source.dir, bare], { env: netEnv(source.home) });
  return bare;
}

// Every server over the repositories under `baseDir`: { daemon (git://),
// web (http://, Basic auth as user/password), secure (https://), ssh, agent
// (holding the passphrase key), proxy, stop() }. `sshPassword` turns on
// password logins (root only).
async function startServers({ baseDir, home, user = 'alice', password = crypto.randomBytes(9).toString('base64url'), sshPassword } = {}) {
  const started = [];
  const start = (p) => p.then((s) => (started.push(s), s));
  try {
    const [daemon, web, secure, ssh, proxy] = await Promise.all([
      start(startGitDaemon({ baseDir, home })),
      start(startHttpGit({ projectRoot: baseDir, home, user, password })),
      start(startHttpGit({ projectRoot: baseDir, home, tls: true, user, password })),
      start(startSshd({ home, ...(sshPassword !== undefined ? { password: sshPassword } : {}) })),
      start(startProxy({ home })),
    ]);
    const agent = await start(startSshAgent([ssh.passphraseKey], { home }));
    return { daemon, web, secure, ssh, agent, proxy, stop: () => Promise.all(started.map((s) => s.stop())) };
  } catch (e) {
    await Promise.allSettled(started.map((s) => s.stop()));
    throw e;
  }
}

module.exports = {
  serveRepo,
  startServers,
  KEY_PASSPHRASE,
  makeNetHome,
  knownHostsFile,
  netEnv,
  useNetEnv,
  shellQuote,
  askpassEnv,
  makeTestCA,
  makeServerCert,
  ensureSshd,
  startGitDaemon,
  startHttpGit,
  startProxy,
  startSilentServer,
  startSshd,
  startSshAgent,
  strayProcesses,
};
