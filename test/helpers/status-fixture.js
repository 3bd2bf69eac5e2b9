'use strict';
// Fixture repositories for the status, blame and checkout tests, made with
// the git CLI in fresh temporary directories so that no user configuration
// leaks in.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// One home for every fixture of a test process.
let home;
function fixtureHome() {
  if (!home) home = tempDir('gn-status-home-');
  return home;
}

function gitEnv(extra = {}) {
  const h = fixtureHome();
  return {
    PATH: process.env.PATH,
    HOME: h,
    XDG_CONFIG_HOME: h,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'Ada',
    GIT_AUTHOR_EMAIL: 'ada@example.com',
    GIT_COMMITTER_NAME: 'Bob',
    GIT_COMMITTER_EMAIL: 'bob@example.com',
    ...extra,
  };
}

// Runs git in `cwd`; a failing command throws unless `allowFail` is set.
function git(cwd, args, opts = {}) {
  try {
    return execFileSync('git', ['-c', 'init.defaultBranch=main', ...args], {
      cwd,
      env: gitEnv(opts.env),
      encoding: 'utf8',
      stdio: ['pipe', 'pipe', 'pipe'],
    });
  } catch (e) {
    if (opts.allowFail) return e.stdout;
    throw e;
  }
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
  return git(dir, ['rev-parse', 'HEAD']).trim();
}

// A repository whose only change is a real merge conflict on `both.txt`.
function makeConflictRepo() {
  const dir = initRepo('gn-status-conflict-');
  commit(dir, 'base', { 'both.txt': 'base\n', 'calm.txt': 'calm\n' });
  git(dir, ['checkout', '-q', '-b', 'side']);
  commit(dir, 'side', { 'both.txt': 'side\n' }, { seconds: 1000000100 });
  git(dir, ['checkout', '-q', 'main']);
  commit(dir, 'main', { 'both.txt': 'main\n' }, { seconds: 1000000200 });
  git(dir, ['merge', '-q', 'side'], { allowFail: true });
  return dir;
}

module.exports = { tempDir, gitEnv, git, initRepo, write, read, commit, makeConflictRepo };
