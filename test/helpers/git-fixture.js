'use strict';
// Fixture repositories made with the git CLI in fresh temporary directories,
// with an environment of their own so that no user or system configuration
// leaks in, and child processes that load the module under such an
// environment.
//
//   const { makeRepo } = require('./helpers/git-fixture');
//   const fx = makeRepo(
//     { files: { 'a.txt': 'one\n' }, message: 'first', tag: 'v1' },
//     { files: { 'a.txt': 'two\n', 'old.txt': null }, branch: 'topic' },
//   );
//   fx.dir, fx.gitDir, fx.ids[0], fx.git('log', '--oneline')
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const DEFAULT_BRANCH = 'main';
const AUTHOR = { name: 'Ada Author', email: 'ada@example.com' };
const COMMITTER = { name: 'Bob Committer', email: 'bob@example.com' };
// Commit n is dated BASE_TIME + n * STEP seconds unless it gives its own date.
const BASE_TIME = 1577836800; // 2020-01-01T00:00:00Z
const STEP = 86400;

const made = [];
process.on('exit', () => {
  if (process.env.GN_KEEP_FIXTURES) return;
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// A new empty directory under the system's temporary directory, removed when
// the process exits; its real path, so that it compares equal to libgit2's.
function tempDir(prefix = 'gn-fixture-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  made.push(dir);
  return dir;
}

// A home directory with an optional global configuration (an object of
// "section.key" -> value, written with git config).
function makeHome(globalConfig = {}) {
  const home = tempDir('gn-home-');
  for (const [key, value] of Object.entries(globalConfig)) {
    execFileSync('git', ['config', '--global', key, String(value)], { env: isolatedEnv(home), stdio: 'pipe' });
  }
  return home;
}

// The process environment without git's own variables, with HOME and the
// configuration lookups pointed at `home`.
function isolatedEnv(home, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('GIT_')) env[k] = v;
  }
  return {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    GIT_CONFIG_NOSYSTEM: '1',
    LC_ALL: 'C',
    ...extra,
  };
}

function when(seconds) {
  return `${seconds} +0000`;
}

// The identity and date of every git command that records one (merges,
// tags, notes) unless the caller gives its own.
const IDENTITY = {
  GIT_AUTHOR_NAME: AUTHOR.name,
  GIT_AUTHOR_EMAIL: AUTHOR.email,
  GIT_AUTHOR_DATE: when(BASE_TIME),
  GIT_COMMITTER_NAME: COMMITTER.name,
  GIT_COMMITTER_EMAIL: COMMITTER.email,
  GIT_COMMITTER_DATE: when(BASE_TIME),
};

// Runs git in `cwd` and answers its standard output without the final
// newline; a failure throws with git's standard error in the message.
function runGit(cwd, home, args, { env = {}, input } = {}) {
  try {
    const out = execFileSync('git', ['-c', `init.defaultBranch=${DEFAULT_BRANCH}`, ...args], {
      cwd,
      env: isolatedEnv(home, { ...IDENTITY, ...env }),
      input,
      encoding: 'utf8',
      maxBuffer: 1 << 28,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    return out.replace(/\n$/, '');
  } catch (e) {
    throw new Error(`git ${args.join(' ')} failed: ${e.stderr || e.message}`);
  }
}

class Fixture {
  constructor({ bare = false, home, dir } = {}) {
    this.home = home || makeHome();
    this.dir = dir || tempDir('gn-repo-');
    fs.mkdirSync(this.dir, { recursive: true });
    this.bare = bare;
    this.ids = [];
    this.git('init', '-q', ...(bare ? ['--bare'] : []));
    // git's own path form, with the trailing separator libgit2 gives.
    this.gitDir = (bare ? this.dir : path.join(this.dir, '.git')) + path.sep;
    this.workdir = bare ? null : this.dir + path.sep;
  }

  git(...args) {
    return runGit(this.dir, this.home, args);
  }

  // Same, with extra environment variables or standard input.
  gitWith(options, ...args) {
    return runGit(this.dir, this.home, args, options);
  }

  write(name, content) {
    return write(this.dir, name, content);
  }

  // Writes and stages files (content null removes the file), then commits.
  // c: { files, message, author, committer, date (seconds or a Date),
  // branch (switch to it first, created at HEAD when missing), tag (a name,
  // or { name, message } for an annotated tag), allowEmpty }.
  commit(c = {}) {
    if (this.bare) throw new Error('commit needs a working tree');
    const n = this.ids.length;
    const files = c.files || { [`file${n}.txt`]: `content ${n}\n` };
    if (c.branch) this.checkout(c.branch, { create: !this.hasRef(`refs/heads/${c.branch}`) });
    const seconds = c.date instanceof Date ? Math.floor(c.date.getTime() / 1000) : c.date ?? BASE_TIME + n * STEP;
    const id = commitIn(this.dir, this.home, {
      files,
      message: c.message ?? `commit ${n}`,
      seconds,
      author: c.author || AUTHOR,
      committer: c.committer || COMMITTER,
      allowEmpty: c.allowEmpty,
    });
    this.ids.push(id);
    if (c.tag) this.tag(typeof c.tag === 'string' ? { name: c.tag } : c.tag);
    return id;
  }

  // A branch at `at` (default HEAD), without switching to it.
  branch(name, at = 'HEAD') {
    this.git('branch', '-q', name, at);
  }

  checkout(name, { create = false } = {}) {
    this.git('checkout', '-q', ...(create ? ['-b'] : []), name);
  }

  // A lightweight tag, or an annotated one when a message is given.
  tag({ name, message, at = 'HEAD' }) {
    if (message === undefined) {
      this.git('tag', name, at);
    } else {
      this.git('tag', '-a', name, '-m', message, at);
    }
    return this.git('rev-parse', `refs/tags/${name}`);
  }

  hasRef(ref) {
    try {
      this.git('show-ref', '--verify', '-q', ref);
      return true;
    } catch {
      return false;
    }
  }

  // Sets a value in the repository's own configuration.
  // Writes a loose object (type 'blob', 'tree' or 'commit'; body a Buffer
  // or string) straight into the object directory, for shapes the git CLI
  // will not build quickly; answers its id.
  writeObject(type, body) {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body);
    const full = Buffer.concat([Buffer.from(`${type} ${data.length}\0`), data]);
    const id = crypto.createHash('sha1').update(full).digest('hex');
    const file = this.objectPath(id);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (!fs.existsSync(file)) fs.writeFileSync(file, zlib.deflateSync(full));
    return id;
  }

  // A tree object from [mode, name, id] entries (mode as git writes it,
  // e.g. '100644' or '40000'), sorted as git sorts them.
  writeTree(entries) {
    const key = ([mode, name]) => (mode === '40000' ? `${name}/` : name);
    const sorted = [...entries].sort((a, b) => Buffer.compare(Buffer.from(key(a)), Buffer.from(key(b))));
    const parts = sorted.map(([mode, name, id]) => Buffer.concat([Buffer.from(`${mode} ${name}\0`), Buffer.from(id, 'hex')]));
    return this.writeObject('tree', Buffer.concat(parts));
  }

  // The file of a loose object.
  objectPath(id) {
    return path.join(this.gitDir, 'objects', id.slice(0, 2), id.slice(2));
  }

  config(key, value) {
    this.git('config', key, String(value));
  }
}

// A repository with the given commits in order; a string stands for a
// commit with that message and one new file.
function makeRepo(...commits) {
  const fx = new Fixture();
  for (const c of commits) fx.commit(typeof c === 'string' ? { message: c } : c);
  return fx;
}

// The same with options first: { bare, home, dir }.
function makeRepoWith(options, ...commits) {
  const fx = new Fixture(options);
  for (const c of commits) fx.commit(typeof c === 'string' ? { message: c } : c);
  return fx;
}

const ADDON = process.env.GIT_NATIVE_ADDON || path.join(__dirname, '..', '..', 'build', 'git_native.node');

// Runs `source` in a new node process (as CommonJS, with `addon` set to the
// module and `fixture` to this helper), with HOME isolated to `home` (a fresh
// one by default); `beforeLoad` runs before the module is loaded. Answers
// { status, signal, stdout, stderr }.
function runNode(source, { args = [], home = makeHome(), env = {}, input, beforeLoad = '', timeout } = {}) {
  const prelude =
    `${beforeLoad}\n` +
    `const addon = require(${JSON.stringify(ADDON)});\n` +
    `const fixture = require(${JSON.stringify(__filename)});\n`;
  const r = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    env: isolatedEnv(home, { GIT_NATIVE_ADDON: ADDON, ...env }),
    input,
    encoding: 'utf8',
    maxBuffer: 1 << 26,
    timeout,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// Runs an async script body in a child process under --expose-gc (the
// collector, teardown and worker tests: a crash there fails one test), with
// each entry of `vars` declared as a constant, and answers what the body
// returned (as JSON); `body` may also be a function, called in the child
// as body(addon, vars). A signal, a failure status or anything on standard
// error fails, standard error only unless `allowStderr`; the other options
// go to runNode.
function inChild(body, vars = {}, { allowStderr = false, ...options } = {}) {
  const fn = typeof body === 'function';
  const decls = fn ? '' : Object.entries(vars).map(([k, v]) => `const ${k} = ${JSON.stringify(v)};`).join('\n');
  const script = fn ? `return (${body})(addon, ${JSON.stringify(vars)});` : body;
  const out = runNode(
    `${decls}
     (async () => { ${script} })().then(
       (v) => process.stdout.write(JSON.stringify(v === undefined ? null : v)),
       (e) => { console.error(e); process.exitCode = 1; });`,
    { args: ['--expose-gc'], ...options },
  );
  if ((out.stderr !== '' && !allowStderr) || out.signal !== null || out.status !== 0) {
    throw new Error(`child failed (status ${out.status}, signal ${out.signal}): ${out.stderr}`);
  }
  return JSON.parse(out.stdout);
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

// Collects garbage until `done()` answers true, letting finalizers run in
// between; answers whether it did within `rounds` rounds. Needs --expose-gc.
// Each collection starts a new task: a WeakRef read by `done()` keeps its
// target until the task that read it has ended.
async function collectUntil(done, rounds = 50) {
  for (let i = 0; i < rounds; i++) {
    await tick();
    globalThis.gc();
    await tick();
    if (done()) return true;
  }
  return false;
}

// ----- repositories made in one process with a shared home: the object,
// creation and lookup tests (historyRepo and friends) and the working-tree
// tests of status, blame and checkout (emptyRepo, commit and friends)

// The module, loaded when a helper first needs it: tests that set HOME or
// certificate variables before loading must be able to require this file
// first.
function addon() {
  return require('../..');
}

// One home for the shared-home helpers of a test process.
let sharedHome;
function shared() {
  sharedHome ??= makeHome();
  return sharedHome;
}

// Runs git in `cwd` with the shared home (opts: env, input); answers its
// output without the final newline.
function git(cwd, args, opts = {}) {
  return runGit(cwd, shared(), args, opts);
}

// Writes `content` to `name` below `dir`, making the directories on the way;
// answers the file's path.
function write(dir, name, content) {
  const p = path.join(dir, name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  return p;
}

function read(dir, name) {
  return fs.readFileSync(path.join(dir, name), 'utf8');
}

// Writes and stages the files (content null removes one) in the working tree
// `cwd`, then commits with git's identity variables set from `author` and
// `committer` ({ name, email }) at `seconds`; answers the new commit's id.
function commitIn(cwd, home, { files, message, seconds, author = AUTHOR, committer = COMMITTER, allowEmpty = false }) {
  for (const [name, content] of Object.entries(files)) {
    if (content === null) {
      runGit(cwd, home, ['rm', '-q', '--', name]);
    } else {
      write(cwd, name, content);
      runGit(cwd, home, ['add', '--', name]);
    }
  }
  const args = ['commit', '-q', '--no-verify', '-m', message];
  if (allowEmpty) args.push('--allow-empty');
  runGit(cwd, home, args, {
    env: {
      GIT_AUTHOR_NAME: author.name,
      GIT_AUTHOR_EMAIL: author.email,
      GIT_AUTHOR_DATE: when(seconds),
      GIT_COMMITTER_NAME: committer.name,
      GIT_COMMITTER_EMAIL: committer.email,
      GIT_COMMITTER_DATE: when(seconds),
    },
  });
  return runGit(cwd, home, ['rev-parse', 'HEAD']);
}

// Commits the files (null removes one) in `dir` with the shared home, at
// `seconds`, by `author` ([name, email]); a commit without changes is made
// too. Answers the new commit's id.
function commit(dir, message, files, { seconds = 1000000000, author = ['Ada', 'ada@example.com'] } = {}) {
  return commitIn(dir, shared(), {
    files,
    message,
    seconds,
    author: { name: author[0], email: author[1] },
    allowEmpty: true,
  });
}

// An empty repository in a new directory; `signed`: its configuration names
// a default signature.
function emptyRepo(prefix = 'gn-repo-', { signed = false } = {}) {
  const dir = tempDir(prefix);
  git(dir, ['init', '-q']);
  if (signed) {
    git(dir, ['config', 'user.name', 'Ada']);
    git(dir, ['config', 'user.email', 'ada@example.com']);
  }
  return dir;
}

// Two commits on main, a branch `side` at the first, an annotated tag `v1`
// on the first and a lightweight tag `light` on the second.
function historyRepo() {
  const dir = emptyRepo('gn-object-repo-', { signed: true });
  const ids = {};
  const at = (seconds) => ({ seconds, author: [AUTHOR.name, AUTHOR.email] });
  ids.c1 = commit(dir, 'first', { 'a.txt': 'one\n', 'dir/b.txt': 'bee\n' }, at(1000000000));
  ids.c2 = commit(dir, 'second', { 'a.txt': 'two\n' }, at(1000001000));
  git(dir, ['branch', 'side', ids.c1]);
  git(dir, ['tag', '-a', 'v1', '-m', 'release one', ids.c1], { env: { GIT_COMMITTER_DATE: '1000002000 +0000' } });
  git(dir, ['tag', 'light', ids.c2]);
  ids.v1 = git(dir, ['rev-parse', 'refs/tags/v1']);
  ids.tree1 = git(dir, ['rev-parse', `${ids.c1}^{tree}`]);
  ids.tree2 = git(dir, ['rev-parse', `${ids.c2}^{tree}`]);
  ids.blobA1 = git(dir, ['rev-parse', `${ids.c1}:a.txt`]);
  return { dir, ids, repo: new (addon().Repository)(dir) };
}

// Writes a commit object from its raw text (a string or a Buffer of any
// bytes) without git's checks, and answers its id.
function rawCommit(dir, text) {
  return git(dir, ['hash-object', '-t', 'commit', '-w', '--literally', '--stdin'], { input: text });
}

const EMPTY_TREE = '4b825dc642cb6eb9a060e54bf8d69288fbee4904';

// An instance of class `cls` that wraps a Repository record (a static
// factory called on the class): V8 lets it through as a `this` of the
// class's methods, so it reaches the module's own class check.
function impostor(cls) {
  return addon().Repository.init.call(addon()[cls], tempDir('gn-impostor-'));
}

// A client repository for transfer tests: reset to `ref` of the repository
// at `from` when one is given, then, unless `mine` is null, one commit of
// its own writing `mine` to mine.txt. Answers { fx, mine (that commit's id),
// repo }.
function client({ from, ref = 'main', mine = 'mine\n' } = {}) {
  const fx = makeRepo();
  if (from) {
    fx.git('fetch', '-q', from, ref);
    fx.git('reset', '-q', '--hard', 'FETCH_HEAD');
  }
  const made = mine === null ? {} : { mine: fx.commit({ files: { 'mine.txt': mine }, message: 'mine' }) };
  return { fx, ...made, repo: new (addon().Repository)(fx.dir) };
}

// A repository whose only change is a real merge conflict on `both.txt`.
function makeConflictRepo() {
  const dir = emptyRepo('gn-status-conflict-');
  commit(dir, 'base', { 'both.txt': 'base\n', 'calm.txt': 'calm\n' });
  git(dir, ['checkout', '-q', '-b', 'side']);
  commit(dir, 'side', { 'both.txt': 'side\n' }, { seconds: 1000000100 });
  git(dir, ['checkout', '-q', 'main']);
  commit(dir, 'main', { 'both.txt': 'main\n' }, { seconds: 1000000200 });
  // git reports the conflict as a failure of the merge.
  assert.throws(() => git(dir, ['merge', '-q', 'side']));
  return dir;
}

module.exports = {
  AUTHOR,
  COMMITTER,
  BASE_TIME,
  STEP,
  DEFAULT_BRANCH,
  ADDON,
  Fixture,
  makeRepo,
  makeRepoWith,
  makeHome,
  tempDir,
  isolatedEnv,
  runGit,
  runNode,
  inChild,
  collectUntil,
  emptyRepo,
  historyRepo,
  rawCommit,
  impostor,
  EMPTY_TREE,
  git,
  write,
  read,
  commit,
  makeConflictRepo,
  client,
};
