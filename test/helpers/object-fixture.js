'use strict';
// Fixture repositories for the commit, tag, lookup and creation tests, made
// with git-fixture's isolated git.
const fs = require('node:fs');
const path = require('node:path');
const git = require('../..');
const { tempDir, makeHome, runGit } = require('./git-fixture');

// One home for every fixture of a test process.
let home;

// Runs git in `cwd`; answers its output without surrounding white space.
function run(cwd, args, opts = {}) {
  home ??= makeHome();
  return runGit(cwd, home, args, opts).trim();
}

function commitFiles(dir, message, files, seconds) {
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  run(dir, ['add', '-A']);
  const date = `${seconds} +0000`;
  run(dir, ['commit', '-q', '-m', message], { env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date } });
  return run(dir, ['rev-parse', 'HEAD']);
}

// An empty repository whose configuration names a default signature.
function emptyRepo() {
  const dir = tempDir('gn-object-repo-');
  run(dir, ['init', '-q']);
  run(dir, ['config', 'user.name', 'Ada']);
  run(dir, ['config', 'user.email', 'ada@example.com']);
  return dir;
}

// Two commits on main, a branch `side` at the first, an annotated tag `v1`
// on the first and a lightweight tag `light` on the second.
function historyRepo() {
  const dir = emptyRepo();
  const ids = {};
  ids.c1 = commitFiles(dir, 'first', { 'a.txt': 'one\n', 'dir/b.txt': 'bee\n' }, 1000000000);
  ids.c2 = commitFiles(dir, 'second', { 'a.txt': 'two\n' }, 1000001000);
  run(dir, ['branch', 'side', ids.c1]);
  run(dir, ['tag', '-a', 'v1', '-m', 'release one', ids.c1], { env: { GIT_COMMITTER_DATE: '1000002000 +0000' } });
  run(dir, ['tag', 'light', ids.c2]);
  ids.v1 = run(dir, ['rev-parse', 'refs/tags/v1']);
  ids.tree1 = run(dir, ['rev-parse', `${ids.c1}^{tree}`]);
  ids.tree2 = run(dir, ['rev-parse', `${ids.c2}^{tree}`]);
  ids.blobA1 = run(dir, ['rev-parse', `${ids.c1}:a.txt`]);
  return { dir, ids, repo: new git.Repository(dir) };
}

// Writes a commit object from its raw text (a string or a Buffer of any
// bytes) without git's checks, and answers its id.
function rawCommit(dir, text) {
  return run(dir, ['hash-object', '-t', 'commit', '-w', '--literally', '--stdin'], { input: text });
}

const DISPOSED = { message: 'Repository has been disposed', code: 'GenericError' };
const NUL_TEXT = 'data contained a nul byte that could not be represented as a string';
const EMPTY_TREE = '4b825dc642cb6eb9a060e54bf8d69288fbee4904';

// An instance of class `cls` that wraps a Repository record (a static
// factory called on the class): V8 lets it through as a `this` of the
// class's methods, so it reaches the module's own class check.
function impostor(cls) {
  return git.Repository.init.call(git[cls], tempDir('gn-impostor-'));
}

module.exports = { tempDir, run, emptyRepo, historyRepo, rawCommit, impostor, DISPOSED, NUL_TEXT, EMPTY_TREE };
