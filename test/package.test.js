'use strict';
// The package as a user gets it: `npm pack` makes a tarball, which installs
// into a fresh project as an unprivileged user, with the prebuilt module (no
// compiler on PATH) and, separately, built from source; an install from a git
// URL builds once and then takes the prebuilt module too. In each project a
// script loads the package through require, ES named imports of every
// export and a worker thread. Nothing is written to the user's home but
// npm's own cache.
const { test, describe, before } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { makeRepo, tempDir, isolatedEnv } = require('./helpers/git-fixture');
const { pathWithout } = require('./helpers/bin-path');
const { EXPORTS, CLASSES } = require('./helpers/surface-table');

const root = path.join(__dirname, '..');
const NOBODY = 65534;
const asRoot = process.getuid() === 0;
const jobs = String(Math.min(8, os.availableParallelism?.() ?? os.cpus().length));

// A directory the unprivileged user owns.
function userDir(prefix) {
  const dir = tempDir(prefix);
  if (asRoot) fs.chownSync(dir, NOBODY, NOBODY);
  return dir;
}
function chownTree(dir) {
  if (asRoot) execFileSync('chown', ['-R', `${NOBODY}:${NOBODY}`, dir]);
}

const NO_COMPILER = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'cmake', 'make', 'ld'];

// Runs a command as the unprivileged user (root drops to nobody) with HOME
// at `home` and none of this checkout's settings.
function runAs(home, cwd, cmd, args, { env = {}, timeout = 600000 } = {}) {
  const clean = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(GIT_|npm_|NODE_|GN_|DEPS_|INIT_CWD$|LD_PRELOAD$|ASAN_|LSAN_|UBSAN_)/.test(k)) clean[k] = v;
  }
  const full = {
    ...clean, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
    npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false',
    CMAKE_BUILD_PARALLEL_LEVEL: jobs, DEPS_JOBS: jobs, ...env,
  };
  const argv = asRoot ? ['--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', cmd, ...args] : args;
  const child = spawn(asRoot ? 'setpriv' : cmd, argv, { cwd, env: full });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  return new Promise((resolve) => child.on('close', (status, signal) => {
    clearTimeout(timer);
    resolve({ status, signal, out });
  }));
}

// Every path under `home` (relative), directories included.
function listTree(home) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      out.push(path.relative(home, p));
      if (e.isDirectory()) walk(p);
    }
  };
  walk(home);
  return out;
}

// A fresh project with a script that uses the installed package three ways.
function project(repoDir) {
  const dir = userDir('gn-package-project-');
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'user-project', version: '1.0.0', private: true }));
  const names = [...EXPORTS.map(([n]) => n), ...CLASSES.map((c) => c.name)];
  fs.writeFileSync(path.join(dir, 'use.cjs'), `
const { Worker } = require('node:worker_threads');
const { Repository } = require('git-native');
const repo = Repository.discover(process.argv[2]);
const summary = repo.findCommit(repo.head().target()).summary();
repo.dispose();
const worker = new Worker("const { parentPort } = require('node:worker_threads');" +
  "parentPort.postMessage(typeof require('git-native').Repository.discover);", { eval: true });
worker.on('message', (m) => console.log('cjs', summary, 'worker', m));
`);
  fs.writeFileSync(path.join(dir, 'use.mjs'), `
import { ${names.join(', ')} } from 'git-native';
import git from 'git-native';
const names = ${JSON.stringify(names)};
const all = { ${names.join(', ')} };
const missing = names.filter((n) => all[n] === undefined || all[n] !== git[n]);
const repo = new Repository(process.argv[2]);
console.log('esm', repo.findCommit(repo.head().target()).summary(), 'missing', missing.length);
repo.dispose();
`);
  chownTree(dir);
  return dir;
}

async function usePackage(home, dir, repoDir) {
  for (const [file, want] of [['use.cjs', 'cjs Hello worker function'], ['use.mjs', 'esm Hello missing 0']]) {
    const r = await runAs(home, dir, process.execPath, [file, repoDir], { timeout: 60000 });
    assert.strictEqual(r.out.trim(), want, r.out);
    assert.strictEqual(r.status, 0);
  }
}

function assertOnlyNpmCache(home) {
  const written = listTree(home).filter((p) => p !== '.npm' && !p.startsWith(`.npm${path.sep}`));
  assert.deepStrictEqual(written, [], 'nothing but npm\'s cache under the home directory');
}

// The repository the scripts read, readable by the user.
function userRepo() {
  const fx = makeRepo({ files: { 'a.txt': 'one\n' }, message: 'Hello' });
  chownTree(fx.dir);
  return fx;
}

describe('the packed module', { concurrency: true }, () => {
  let tarball;
  before(() => {
    const dest = userDir('gn-package-tarball-');
    const r = spawnSync('npm', ['pack', '--silent', '--pack-destination', dest], {
      cwd: root, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' }, timeout: 600000,
    });
    assert.strictEqual(r.status, 0, r.stderr);
    tarball = path.join(dest, r.stdout.trim().split('\n').pop());
    fs.chmodSync(tarball, 0o644);
    assert.strictEqual(fs.existsSync(path.join(root, 'prebuilds')), false, 'packing leaves no prebuilds/ behind');
  });

  test('holds the prebuilt module for this platform, the declarations and the license, and no tests', () => {
    const files = execFileSync('tar', ['tzf', tarball], { encoding: 'utf8' }).split('\n');
    for (const f of ['LICENSE', 'index.js', 'index.mjs', 'index.d.ts', 'CMakeLists.txt', 'scripts/setup-deps.sh',
      `prebuilds/${process.platform}-${process.arch}/git_native.node`]) {
      assert.ok(files.includes(`package/${f}`), f);
    }
    assert.deepStrictEqual(files.filter((f) => f.startsWith('package/test/')), []);
    const meta = JSON.parse(execFileSync('tar', ['xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
    assert.strictEqual(meta.private, undefined);
    assert.deepStrictEqual(Object.keys(meta.exports['.']).sort(), ['import', 'require', 'types']);
  });

  test('installs with the prebuilt module, with no compiler on PATH', async () => {
    const fx = userRepo();
    const home = userDir('gn-package-home-');
    const dir = project(fx.dir);
    const r = await runAs(home, dir, 'npm', ['install', '--foreground-scripts', tarball],
      { env: { PATH: pathWithout(NO_COMPILER) } });
    assert.strictEqual(r.status, 0, r.out);
    assert.match(r.out, /git-native: using the prebuilt module prebuilds\/[\w-]+\/git_native\.node/);
    assert.strictEqual(fs.existsSync(path.join(dir, 'node_modules', 'git-native', 'build')), false);
    await usePackage(home, dir, fx.dir);
    assertOnlyNpmCache(home);
  });

  test('installs built from source when asked with --build-from-source', async () => {
    const fx = userRepo();
    const home = userDir('gn-package-home-');
    const dir = project(fx.dir);
    const r = await runAs(home, dir, 'npm', ['install', '--foreground-scripts', '--build-from-source', tarball]);
    assert.strictEqual(r.status, 0, r.out);
    assert.match(r.out, /git-native: building from source, as asked/);
    assert.match(r.out, /setup-deps: building libgit2/);
    assert.ok(fs.existsSync(path.join(dir, 'node_modules', 'git-native', 'build', 'git_native.node')));
    await usePackage(home, dir, fx.dir);
    assertOnlyNpmCache(home);
  });

  test('installs from a git URL: built once in the clone, then taken as the prebuilt module', async () => {
    // The checkout's files as they are now, committed into a repository of the user's.
    const clone = tempDir('gn-package-git-');
    const files = execFileSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' }).split('\0').filter(Boolean);
    for (const f of files) {
      if (!fs.existsSync(path.join(root, f))) continue;
      fs.mkdirSync(path.dirname(path.join(clone, f)), { recursive: true });
      fs.copyFileSync(path.join(root, f), path.join(clone, f));
    }
    const env = isolatedEnv(tempDir('gn-package-githome-'), {
      GIT_AUTHOR_NAME: 'A', GIT_AUTHOR_EMAIL: 'a@example.com', GIT_COMMITTER_NAME: 'A', GIT_COMMITTER_EMAIL: 'a@example.com',
    });
    for (const args of [['init', '-q', '-b', 'main'], ['add', '-A'], ['commit', '-q', '-m', 'snapshot']]) {
      execFileSync('git', args, { cwd: clone, env });
    }
    chownTree(clone);
    const fx = userRepo();
    const home = userDir('gn-package-home-');
    const dir = project(fx.dir);
    const r = await runAs(home, dir, 'npm', ['install', '--foreground-scripts', `git+file://${clone}`]);
    assert.strictEqual(r.status, 0, r.out);
    assert.match(r.out, /git-native: using the prebuilt module/);
    await usePackage(home, dir, fx.dir);
    assertOnlyNpmCache(home);
  });
});

describe('loading without a build', () => {
  test('says how to build when neither a build nor a prebuilt module is there', () => {
    // index.js and its path helper alone, as an install with --ignore-scripts leaves them on a platform
    // without a prebuilt module.
    const pkg = tempDir('gn-package-bare-');
    fs.mkdirSync(path.join(pkg, 'scripts', 'lib'), { recursive: true });
    fs.copyFileSync(path.join(root, 'index.js'), path.join(pkg, 'index.js'));
    fs.copyFileSync(path.join(root, 'scripts', 'lib', 'addon-paths.js'), path.join(pkg, 'scripts', 'lib', 'addon-paths.js'));
    const env = { ...process.env };
    delete env.GIT_NATIVE_ADDON;
    const r = spawnSync(process.execPath, ['-e', `try { require(${JSON.stringify(pkg)}) } catch (e) {
      console.log(e.code); console.log(e.message) }`], { encoding: 'utf8', env });
    const [code, message] = r.stdout.split('\n');
    assert.strictEqual(code, 'MODULE_NOT_FOUND');
    assert.match(message, /^git-native: the native module is not built \(no .*build\/git_native\.node, and no prebuilt module for [\w-]+\)/);
    assert.match(message, /--ignore-scripts skips the build: run `npm rebuild git-native`/);
  });
});
