'use strict';
// Ignore rules that depend on whether an entry is a directory ("out/" matches
// a directory only): the scan knows each entry's type from its own lstat, so
// directories, files and executables must be told apart exactly as git does,
// and symbolic links as libgit2 always did (it follows them: a link to a
// directory is a directory to its rules, where git takes it for a file).
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository } = require('..');
const { Fixture } = require('./helpers/git-fixture');

const IGNORED = 0x4000;
const WT_NEW = 0x80;

function worktree() {
  const fx = new Fixture();
  fx.commit({
    files: {
      '.gitignore': 'out/\ncache\n*.log\nlinkdir/\nlinkfile/\nsrc/gen/\n',
      'src/main.c': 'int main;\n',
      'docs/readme.txt': 'read me\n',
    },
  });
  const untracked = {
    'out/a.txt': 'a\n', // directory matched by a rule for directories
    'sub/out': 'a file named out\n', // a file: the same rule does not match it
    'cache/x.txt': 'x\n', // directory matched by a rule for any entry
    'src/cache': 'c\n', // file matched by the same rule
    'src/trace.log': 'log\n',
    'src/gen/out.c': 'generated\n', // directory below a tracked one
    'src/new.c': 'new\n',
    'tools/run.sh': '#!/bin/sh\n',
  };
  for (const [name, text] of Object.entries(untracked)) fx.write(name, text);
  fs.chmodSync(path.join(fx.dir, 'tools/run.sh'), 0o755);
  fs.mkdirSync(path.join(fx.dir, 'docs/out'));
  fx.write('docs/out/b.txt', 'b\n'); // directory below a tracked one, matched by "out/"
  return fx;
}

// git status --porcelain lines (untracked and ignored) from the module's entries.
function porcelain(entries) {
  return entries
    .map((e) => (e.isIgnored ? `!! ${e.path}` : e.isWtNew ? `?? ${e.path}` : `${e.bits} ${e.path}`))
    .sort();
}

describe('ignore rules for directories and files', () => {
  const fx = worktree();
  const cases = [
    ['untracked directories as one entry', {}, ['--untracked-files=normal']],
    ['ignored entries too', { includeIgnored: true }, ['--untracked-files=normal', '--ignored']],
    [
      'every untracked and ignored file',
      { includeIgnored: true, recurseUntrackedDirs: true },
      ['--untracked-files=all', '--ignored=matching'],
    ],
  ];
  for (const [name, options, gitArgs] of cases) {
    test(`${name}: the entries git status lists`, () => {
      const repo = new Repository(fx.dir);
      const want = fx.git('status', '--porcelain', ...gitArgs).split('\n').filter(Boolean).sort();
      assert.deepStrictEqual(porcelain(repo.statuses(options)), want);
      repo.dispose();
    });
  }
});

describe('ignore rules for symbolic links', () => {
  const fx = worktree();
  fs.symlinkSync('src', path.join(fx.dir, 'linkdir'));
  fs.symlinkSync('docs/readme.txt', path.join(fx.dir, 'linkfile'));
  // libgit2 follows a link when it asks a rule for directories: a link to a
  // directory is ignored by "linkdir/", a link to a file is not by "linkfile/".
  const cases = [
    ['linkdir', IGNORED],
    ['linkfile', WT_NEW],
  ];
  const repo = new Repository(fx.dir);
  const entries = new Map(repo.statuses({ includeIgnored: true }).map((e) => [e.path, e.bits]));
  for (const [link, bits] of cases) {
    test(`${link}: ${bits === IGNORED ? 'ignored' : 'untracked'}`, () => {
      assert.strictEqual(entries.get(link), bits);
      assert.strictEqual(repo.statusFile(link).bits, bits);
    });
  }
});
