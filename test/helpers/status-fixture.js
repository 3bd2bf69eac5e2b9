'use strict';
// Fixture repositories for the status, blame and checkout tests, made with
// git-fixture's isolated git.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, makeHome, runGit } = require('./git-fixture');

// One home for every fixture of a test process.
let home;

// Runs git in `cwd` (opts: env, input); answers its output without the
// final newline.
function git(cwd, args, opts = {}) {
  home ??= makeHome();
  return runGit(cwd, home, args, opts);
}

function initRepo(prefix = 'gn-status-repo-') {
  const dir = tempDir(prefix);
  git(dir, ['init', '-q']);
  return dir;
}

function write(dir, name, content) {
  const p = path.join(dir, name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
}

function read(dir, name) {
  return fs.readFileSync(path.join(dir, name), 'utf8');
}

// Writes the files (null removes one), stages them and commits at `seconds`
// with the given author; answers the new commit's id.
function commit(dir, message, files, { seconds = 1000000000, author = ['Ada', 'ada@example.com'] } = {}) {
  for (const [name, content] of Object.entries(files)) {
    if (content === null) {
      git(dir, ['rm', '-q', name]);
    } else {
      write(dir, name, content);
      git(dir, ['add', '--', name]);
    }
  }
  const date = `${seconds} +0000`;
  git(dir, ['commit', '-q', '--allow-empty', '-m', message], {
    env: { GIT_AUTHOR_DATE: date, GIT_COMMITTER_DATE: date, GIT_AUTHOR_NAME: author[0], GIT_AUTHOR_EMAIL: author[1] },
  });
  return git(dir, ['rev-parse', 'HEAD']);
}

// A repository whose only change is a real merge conflict on `both.txt`.
function makeConflictRepo() {
  const dir = initRepo('gn-status-conflict-');
  commit(dir, 'base', { 'both.txt': 'base\n', 'calm.txt': 'calm\n' });
  git(dir, ['checkout', '-q', '-b', 'side']);
  commit(dir, 'side', { 'both.txt': 'side\n' }, { seconds: 1000000100 });
  git(dir, ['checkout', '-q', 'main']);
  commit(dir, 'main', { 'both.txt': 'main\n' }, { seconds: 1000000200 });
  // git reports the conflict as a failure of the merge.
  assert.throws(() => git(dir, ['merge', '-q', 'side']));
  return dir;
}

module.exports = { tempDir, git, initRepo, write, read, commit, makeConflictRepo };
