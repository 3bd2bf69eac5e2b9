'use strict';
// The dependency set-up stops before writing anything when a build tool is
// missing, and names the one apt-get command that provides it.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const { spawn, spawnSync } = require('node:child_process');
const { tempDir } = require('./helpers/git-fixture');
const { pathWithout } = require('./helpers/bin-path');

const SCRIPT = path.join(__dirname, '..', 'scripts', 'setup-deps.sh');

function setupWithout(hidden) {
  const deps = path.join(tempDir('gn-setup-deps-'), 'deps');
  const r = spawnSync('/bin/bash', [SCRIPT], {
    env: { ...process.env, PATH: pathWithout(hidden), DEPS_DIR: deps },
    encoding: 'utf8',
    timeout: 60000,
  });
  return { ...r, deps };
}

describe('setup-deps', () => {
  const cases = [
    [['cmake'], 'cmake'],
    [['cc', 'make'], 'build-essential'],
    [['cmake', 'dpkg-source', 'pkg-config'], 'cmake pkg-config dpkg-dev'],
    [['apt-get'], 'apt'],
    [['xz', 'tar'], 'tar xz-utils'],
  ];
  for (const [hidden, packages] of cases) {
    test(`without ${hidden.join(', ')} it names ${packages} and stops`, () => {
      const r = setupWithout(hidden);
      assert.strictEqual(r.status, 1, r.stderr);
      assert.match(r.stdout, new RegExp(`^setup-deps: missing build packages: ${packages}$`, 'm'));
      assert.match(r.stderr, new RegExp(`^  apt-get install -y --no-install-recommends ${packages}$`, 'm'));
      assert.match(r.stderr, /^setup-deps: error: build packages missing; nothing was installed or changed$/m);
      assert.strictEqual(r.stderr.match(/apt-get install/g).length, 1);
      // Nothing was written.
      assert.strictEqual(fs.existsSync(r.deps), false);
    });
  }
});

// Runs the set-up in the background (a server of this process must answer
// meanwhile) against `mirror`, in a fresh deps directory.
function setupAsync(env) {
  const deps = path.join(tempDir('gn-setup-deps-'), 'deps');
  const child = spawn('/bin/bash', [SCRIPT], { env: { ...process.env, DEPS_DIR: deps, ...env } });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  return new Promise((resolve) => child.on('close', (status) => {
    clearTimeout(timer);
    resolve({ status, stdout, stderr });
  }));
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

describe('setup-deps with a mirror in trouble', () => {
  test('a refused connection is named as such', async () => {
    const server = net.createServer();
    const port = await listen(server);
    await new Promise((resolve) => server.close(resolve));
    const r = await setupAsync({ DEPS_DEBIAN_MIRROR: `http://127.0.0.1:${port}/debian` });
    assert.strictEqual(r.status, 1, r.stderr);
    assert.match(r.stderr, new RegExp(
      `^setup-deps: error: could not get the trixie source index: the mirror http://127\\.0\\.0\\.1:${port}/debian ` +
      'refused the connection$', 'm'));
  });

  test('a mirror that accepts and never answers is given up after the timeout', async () => {
    const sockets = [];
    const server = net.createServer((s) => sockets.push(s));
    const port = await listen(server);
    try {
      const r = await setupAsync({ DEPS_DEBIAN_MIRROR: `http://127.0.0.1:${port}/debian`, DEPS_APT_TIMEOUT: '1' });
      assert.strictEqual(r.status, 1, r.stderr);
      assert.match(r.stderr, new RegExp(
        `^setup-deps: error: could not get the trixie source index: the mirror http://127\\.0\\.0\\.1:${port}/debian ` +
        'did not answer within 1 s \\(DEPS_APT_TIMEOUT\\)$', 'm'));
      assert.ok(sockets.length > 0, 'apt connected');
    } finally {
      for (const s of sockets) s.destroy();
      server.close();
    }
  });

  test('too little free space stops the build before it starts', async () => {
    const r = await setupAsync({ DEPS_MIN_FREE_MB: '1000000000' });
    assert.strictEqual(r.status, 1, r.stderr);
    assert.match(r.stderr, /^setup-deps: error: only \d+ MB free under \S+, the build needs 1000000000 MB \(DEPS_MIN_FREE_MB\)$/m);
    assert.doesNotMatch(r.stdout, /fetching/);
  });
});

describe('setup-deps on a disk that fills up', () => {
  // A small file system mounted in a mount namespace of the test's own: root only.
  const canMount = process.getuid() === 0 && spawnSync('unshare', ['--mount', 'true']).status === 0;
  test('stops apt and says the disk is full', { skip: !canMount && 'needs root and unshare' }, async () => {
    const dir = tempDir('gn-setup-full-');
    const child = spawn('unshare', ['--mount', '--propagation', 'private', '/bin/sh', '-c',
      'mount -t tmpfs -o size=24M tmpfs "$1" && exec /bin/bash "$2"', 'sh', dir, SCRIPT], {
      env: { ...process.env, DEPS_DIR: path.join(dir, 'deps'), DEPS_MIN_FREE_MB: '1' },
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    const status = await new Promise((resolve) => child.on('close', resolve));
    clearTimeout(timer);
    assert.strictEqual(status, 1, stderr);
    assert.match(stderr, /^setup-deps: error: could not get the \w+ source index: the disk is full \(no space left on device under \S+\)$/m);
  });
});

describe('build.js', () => {
  test('without cmake says so in one line, without a stack', () => {
    const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'scripts', 'build.js')], {
      env: { ...process.env, PATH: pathWithout(['cmake']) },
      encoding: 'utf8',
    });
    assert.strictEqual(r.status, 1);
    assert.strictEqual(r.stdout, '');
    assert.match(r.stderr, /^git-native: error: cmake not found on PATH; building the module needs it \(on Debian: apt-get install/);
    assert.doesNotMatch(r.stderr, /ENOENT|at /);
  });
});
