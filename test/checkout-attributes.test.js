'use strict';
// What a checkout writes where .gitattributes files sit in subdirectories
// and symbolic links stand in the tree: the same files as git's checkout,
// for a clone from a plain path and for checkouts that turn a link into a
// directory and back. A native check counts how the attribute lookups
// resolved their paths, and checks lookups through a link in the working
// directory.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Repository } = require('..');
const { Fixture, ADDON, tempDir } = require('./helpers/git-fixture');

const ID = '$Id$\n';

// main: ident and eol rules at the top and in two levels below, links to
// a directory and to a file. flip: the link to-sub turns into a directory
// and the directory l into a link to sub/deeper.
function makeSource() {
  const fx = new Fixture();
  let stream = '';
  const commit = (ref, n, from, lines) => {
    stream += `commit ${ref}\ncommitter C <c@example.com> ${1577836800 + n * 60} +0000\ndata 2\n${n}\n`;
    if (from) stream += `from ${from}\n`;
    for (const [name, text, mode = '100644'] of lines) {
      if (text === null) {
        stream += `D ${name}\n`;
        continue;
      }
      stream += `M ${mode} inline ${name}\ndata ${Buffer.byteLength(text)}\n${text}\n`;
    }
  };
  commit('refs/heads/main', 1, null, [
    ['.gitattributes', '*.id ident\n*.crlf text eol=crlf\n'],
    ['top.id', ID],
    ['top.crlf', 'one\ntwo\n'],
    ['sub/.gitattributes', '*.txt ident\n'],
    ['sub/a.txt', ID],
    ['sub/d.crlf', 'three\nfour\n'],
    ['sub/deeper/.gitattributes', '*.crlf -text\n'],
    ['sub/deeper/b.txt', ID],
    ['sub/deeper/c.crlf', 'five\nsix\n'],
    ['l/x.crlf', 'seven\neight\n'],
    ['l/y.crlf', 'seven\neight\n'],
    ['to-sub', 'sub', '120000'],
    ['to-a', 'sub/a.txt', '120000'],
  ]);
  commit('refs/heads/flip', 2, 'refs/heads/main', [
    ['to-sub', null],
    ['to-sub/f.txt', ID],
    ['l/x.crlf', null],
    ['l/y.crlf', null],
    ['l', 'sub/deeper', '120000'],
  ]);
  fx.gitWith({ input: stream }, 'fast-import', '--quiet');
  fx.git('reset', '-q', '--hard', 'main');
  return fx;
}

// Every entry below `dir` but .git: name, kind, and content or link target.
function snapshot(dir) {
  const out = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      if (rel === '' && name === '.git') continue;
      const r = rel ? `${rel}/${name}` : name;
      const full = path.join(dir, r);
      const st = fs.lstatSync(full);
      if (st.isSymbolicLink()) out.push(`${r} -> ${fs.readlinkSync(full)}`);
      else if (st.isDirectory()) walk(r);
      else out.push(`${r}: ${JSON.stringify(fs.readFileSync(full, 'utf8'))}`);
    }
  };
  walk('');
  return out;
}

describe('checkout with attributes in subdirectories and links in the tree', () => {
  const source = makeSource();
  const ours = path.join(tempDir(), 'ours');
  const theirs = path.join(tempDir(), 'theirs');
  const repo = Repository.clone(source.dir, ours);
  source.git('clone', '-q', source.dir, theirs);
  const theirGit = (...args) => source.git('-C', theirs, ...args);

  test('a clone from a plain path writes the files git clone writes', () => {
    const files = snapshot(ours);
    assert.deepStrictEqual(files, snapshot(theirs));
    // The rules took effect: sub's ident reaches sub/deeper, its -text there
    // keeps LF, and only the top's rules reach l/.
    const blob = source.git('rev-parse', 'main:sub/a.txt').trim();
    assert.ok(files.includes(`sub/deeper/b.txt: "$Id: ${blob} $\\n"`), files.join('\n'));
    assert.ok(files.includes('sub/d.crlf: "three\\r\\nfour\\r\\n"'));
    assert.ok(files.includes('sub/deeper/c.crlf: "five\\nsix\\n"'));
    assert.ok(files.includes('l/x.crlf: "seven\\r\\neight\\r\\n"'));
    assert.ok(files.includes('to-sub -> sub'));
  });

  test('a link turned into a directory and back gives git\'s files', () => {
    const flip = repo.findCommit(source.git('rev-parse', 'flip').trim()).asObject();
    const main = repo.findCommit(source.git('rev-parse', 'main').trim()).asObject();
    repo.checkoutTree(flip, { force: true });
    repo.setHead('refs/heads/flip');
    theirGit('checkout', '-q', '-b', 'flip', 'origin/flip');
    const flipped = snapshot(ours);
    assert.deepStrictEqual(flipped, snapshot(theirs));
    assert.ok(flipped.includes('to-sub/f.txt: "$Id$\\n"'), flipped.join('\n'));
    assert.ok(flipped.includes('l -> sub/deeper'));
    repo.checkoutTree(main, { force: true });
    repo.setHead('refs/heads/main');
    theirGit('checkout', '-q', 'main');
    assert.deepStrictEqual(snapshot(ours), snapshot(theirs));
  });

  test('a .gitattributes written after other files of its directory rules the files after it', () => {
    // The files of a directory share the attribute files the lookup found
    // for the first of them, until one named .gitattributes is written.
    const fx = new Fixture();
    fx.commit({
      files: {
        'd/-early.txt': ID,
        'd/.gitattributes': '*.txt ident\n*.crlf text eol=crlf\n',
        'd/a.txt': ID,
        'd/b.crlf': 'one\ntwo\n',
        'd/e/c.txt': ID,
        'other.txt': ID,
      },
    });
    const dest = path.join(tempDir(), 'after');
    Repository.clone(fx.dir, dest).dispose();
    const blob = fx.git('rev-parse', 'HEAD:d/a.txt').trim();
    const read = (name) => fs.readFileSync(path.join(dest, name), 'utf8');
    assert.strictEqual(read('d/a.txt'), `$Id: ${blob} $\n`);
    assert.strictEqual(read('d/b.crlf'), 'one\r\ntwo\r\n');
    assert.strictEqual(read('d/e/c.txt'), `$Id: ${blob} $\n`);
    assert.strictEqual(read('other.txt'), ID);
  });

  test('lookups resolve no path with realpath, but those through a link', () => {
    // A worktree recorded by a path through a link (git records its real
    // path, older gits or hand-made worktrees need not): libgit2 takes its
    // working directory from the record, link and all.
    const root = tempDir();
    fs.mkdirSync(path.join(root, 'real'));
    fs.symlinkSync('real', path.join(root, 'link'));
    const worktree = path.join(root, 'link', 'wt');
    source.git('worktree', 'add', '-q', '--detach', worktree, 'main');
    fs.writeFileSync(path.join(source.dir, '.git', 'worktrees', 'wt', 'gitdir'), `${worktree}/.git\n`);
    const r = spawnSync(path.join(path.dirname(ADDON), 'checkout_attr_lookup_test'), [source.dir, worktree], {
      encoding: 'utf8',
    });
    assert.strictEqual(r.error, undefined);
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  });
});
