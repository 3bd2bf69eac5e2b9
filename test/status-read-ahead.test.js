'use strict';
// Status of a work tree big enough for libgit2 to read its directories ahead
// on several threads: the same answers as git status, and as libgit2 without
// the read-ahead (checked by a native test that can switch it off).
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Repository } = require('..');
const { Fixture, ADDON } = require('./helpers/git-fixture');

// 40 directories of 16 files, two levels deep, in one fast-imported commit.
function bigTree(fx) {
  let stream = 'commit refs/heads/main\ncommitter C <c@example.com> 1577836800 +0000\ndata 5\ntree\n';
  const add = (name, text) => {
    stream += `M 100644 inline ${name}\ndata ${Buffer.byteLength(text)}\n${text}\n`;
  };
  add('.gitignore', '*.o\nbuild/\n');
  add('dir7/sub15/.gitignore', 'secret*\n');
  for (let d = 0; d < 40; d++) {
    for (let f = 0; f < 16; f++) add(`dir${d % 8}/sub${d}/file${f}.txt`, `file ${f} of ${d}\n`);
  }
  fx.gitWith({ input: stream }, 'fast-import', '--quiet');
  fx.git('reset', '-q', '--hard', 'main');
}

// git's porcelain codes from the module's status entries.
function porcelain(entries) {
  const lines = [];
  for (const e of entries) {
    if (e.isIndexDeleted && e.isWtNew) {
      lines.push(`D  ${e.path}`, `?? ${e.path}`);
      continue;
    }
    if (e.isWtNew) {
      lines.push(`?? ${e.path}`);
      continue;
    }
    const x = e.isIndexNew ? 'A' : e.isIndexModified ? 'M' : e.isIndexDeleted ? 'D' : ' ';
    const y = e.isWtModified ? 'M' : e.isWtDeleted ? 'D' : ' ';
    lines.push(`${x}${y} ${e.path}`);
  }
  return lines.sort();
}

describe('status of a large work tree', () => {
  const fx = new Fixture();
  bigTree(fx);
  const states = [
    ['clean', () => {}],
    [
      'with modified, deleted, staged and untracked files',
      () => {
        for (let d = 0; d < 40; d += 3) fx.write(`dir${d % 8}/sub${d}/file3.txt`, 'changed\n');
        fs.rmSync(path.join(fx.dir, 'dir1/sub9/file0.txt'));
        fx.write('dir2/sub10/new.txt', 'staged\n');
        fx.git('add', 'dir2/sub10/new.txt');
        fx.git('rm', '-q', '--cached', 'dir3/sub11/file1.txt');
        fx.write('dir4/sub12/untracked.txt', 'untracked\n');
        fx.write('dir5/fresh/deeper/x.txt', 'in a new directory\n');
        fx.write('newtop/y.txt', 'new top directory\n');
        fx.write('dir6/sub14/thing.o', 'ignored\n');
        fx.write('build/out.txt', 'ignored directory\n');
        fx.write('dir7/sub15/secret.txt', 'ignored by the directory\'s own rules\n');
        fx.write('dir7/sub23/secret.txt', 'not ignored here\n');
      },
    ],
  ];

  for (const [name, change] of states) {
    test(`${name}: answers as git status --porcelain does`, () => {
      change();
      const repo = new Repository(fx.dir);
      try {
        const git = (...args) => fx.git('status', '--porcelain', ...args).split('\n').filter(Boolean).sort();
        assert.deepStrictEqual(porcelain(repo.statuses()), git());
        assert.deepStrictEqual(porcelain(repo.statuses({ pathspec: ['dir7'] })), git('--', 'dir7'));
      } finally {
        repo.dispose();
      }
    });

    test(`${name}: libgit2 answers the same with and without reading ahead, and reads ahead`, () => {
      const bin = path.join(path.dirname(ADDON), 'status_read_ahead_test');
      const r = spawnSync(bin, [fx.dir], { encoding: 'utf8' });
      assert.strictEqual(r.error, undefined);
      assert.strictEqual(r.status, 0, r.stdout + r.stderr);
    });
  }
});
