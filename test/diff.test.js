'use strict';
// Diff, Deltas, DiffDelta and DiffFile, checked against git's own diff of the
// same trees.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture, inChild } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');
const { DISPOSED, BORROW_CONFLICT, NO_CONSTRUCTOR } = require('./helpers/messages');

const SUBMODULE_ID = '1a2485251c33a70432394c93fb89330ef214bfc9';
const LATIN1_NAME = Buffer.from([0x63, 0x61, 0x66, 0xe9]); // "caf" + a lone 0xE9

// Two commits whose diff holds every kind of change the classes report: a
// modification, an addition, a deletion, a mode change, a symbolic link, a
// submodule, a binary file, a lost final newline and a path that is not
// UTF-8.
function changesFixture() {
  const fx = new Fixture();
  fx.write('mod.txt', 'one\ntwo\n');
  fx.write('del.txt', 'gone\n');
  fx.write('run.sh', '#!/bin/sh\n');
  fx.write('nonl.txt', 'tail\n');
  fx.write('bin.dat', 'x\0y');
  fx.git('add', '-A');
  fx.git('commit', '-q', '-m', 'first');
  fx.write('mod.txt', 'one\nTWO\n');
  fx.git('rm', '-q', 'del.txt');
  fx.write('add.txt', 'new\n');
  fs.chmodSync(path.join(fx.dir, 'run.sh'), 0o755);
  fx.write('nonl.txt', 'tail');
  fx.write('bin.dat', 'x\0z');
  fs.symlinkSync('mod.txt', path.join(fx.dir, 'link'));
  fs.writeFileSync(Buffer.concat([Buffer.from(fx.dir + path.sep), LATIN1_NAME]), 'q\n');
  fx.git('add', '-A');
  fx.git('update-index', '--add', '--cacheinfo', `160000,${SUBMODULE_ID},sub`);
  fx.git('commit', '-q', '-m', 'second');
  const repo = new git.Repository(fx.dir);
  const tree = (rev) => repo.findTree(fx.git('rev-parse', `${rev}^{tree}`));
  return { fx, repo, tree, diff: () => repo.diffTreeToTree(tree('HEAD~'), tree('HEAD')) };
}

// git names paths that are not plain ASCII in C quotes; the module answers
// them with U+FFFD in place of each invalid byte.
function rawPath(quoted) {
  if (!quoted.startsWith('"')) return quoted;
  const bytes = quoted.slice(1, -1).replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
  return Buffer.from(bytes, 'latin1').toString('utf8');
}

const STATUS_OF_LETTER = { A: git.Delta.Added, D: git.Delta.Deleted, M: git.Delta.Modified, T: git.Delta.Typechange };
const FILE_MODE_OF_GIT_MODE = {
  '000000': git.FileMode.Unreadable, '040000': git.FileMode.Tree, '100644': git.FileMode.Blob,
  '100664': git.FileMode.BlobGroupWritable, '100755': git.FileMode.BlobExecutable, '120000': git.FileMode.Link,
  '160000': git.FileMode.Commit,
};
const ZERO_ID = '0'.repeat(40);

// git diff --raw: one record per change, modes and full ids of both sides.
function gitRaw(fx) {
  return fx.git('-c', 'core.quotepath=true', 'diff', '--raw', '--no-renames', '--no-abbrev', 'HEAD~', 'HEAD').split('\n').map((line) => {
    const [meta, quoted] = line.split('\t');
    const [oldMode, newMode, oldId, newId, letter] = meta.slice(1).split(' ');
    return { path: rawPath(quoted), status: STATUS_OF_LETTER[letter], oldMode, newMode, oldId, newId };
  });
}

function deltaView(d) {
  const o = d.oldFile();
  const n = d.newFile();
  return {
    path: n.path() ?? o.path(), status: d.status(), oldMode: o.mode(), newMode: n.mode(), oldId: o.id(), newId: n.id(),
  };
}

describe('Diff against git diff of the same trees', () => {
  test('deltas: statuses, modes, ids and paths as git diff --raw reports them', () => {
    const { fx, diff } = changesFixture();
    const expected = gitRaw(fx).map((r) => ({
      path: r.path, status: r.status, oldMode: FILE_MODE_OF_GIT_MODE[r.oldMode], newMode: FILE_MODE_OF_GIT_MODE[r.newMode],
      oldId: r.oldId, newId: r.newId,
    }));
    const deltas = [...diff().deltas()];
    assert.deepStrictEqual(deltas.map(deltaView), expected);
    assert.ok(expected.some((e) => e.path === 'caf\ufffd'));
    for (const d of deltas) {
      const o = d.oldFile();
      const n = d.newFile();
      // An added or deleted file has one side; the missing one has the zero id.
      const sides = [o, n].filter((f) => f.exists());
      assert.strictEqual(d.numFiles(), sides.length, n.path());
      for (const f of [o, n]) {
        assert.strictEqual(f.isValidId(), true);
        if (!f.exists()) assert.strictEqual(f.id(), ZERO_ID);
      }
    }
  });

  test('toPatch is the text of git diff, byte for byte', () => {
    const { fx, diff } = changesFixture();
    const expected = fx.git('diff', '--no-renames', '--no-color', '--no-ext-diff', 'HEAD~', 'HEAD') + '\n';
    const patch = diff().toPatch();
    assert.ok(Buffer.isBuffer(patch));
    assert.strictEqual(patch.toString('latin1'), Buffer.from(expected, 'utf8').toString('latin1'));
    // The end-of-file marker comes once, without an origin character.
    assert.strictEqual(patch.toString().split('\n\\ No newline at end of file\n').length, 2 + 1);
    assert.match(patch.toString(), /\nBinary files a\/bin\.dat and b\/bin\.dat differ\n/);
  });

  test('file flags and sizes once the patch has loaded the contents', () => {
    const { fx, diff } = changesFixture();
    const d = diff();
    d.toPatch();
    const binary = new Set(fx.git('diff', '--numstat', '--no-renames', 'HEAD~', 'HEAD').split('\n')
      .filter((l) => l.startsWith('-\t-\t')).map((l) => l.slice(4)));
    for (const delta of d.deltas()) {
      assert.strictEqual(delta.flags() & ~0xf, 0);
      for (const f of [delta.oldFile(), delta.newFile()]) {
        if (!f.exists() || f.mode() === git.FileMode.Commit) continue;
        const p = f.path();
        assert.strictEqual(f.size(), Number(fx.git('cat-file', '-s', f.id())), p);
        assert.strictEqual(f.isBinary(), binary.has(p), p);
        assert.strictEqual(f.isNotBinary(), !binary.has(p), p);
      }
      const flags = delta.flags();
      assert.strictEqual(git.diffFlagsContains(flags, git.DiffFlags.Binary), delta.newFile().path() === 'bin.dat');
    }
  });

  test('isSortedIcase; an empty diff', () => {
    const { repo, tree } = changesFixture();
    const same = repo.diffTreeToTree(tree('HEAD'), tree('HEAD'));
    assert.strictEqual(same.isSortedIcase(), false);
    assert.deepStrictEqual(same.deltas().next(), { done: true });
    assert.deepStrictEqual(same.toPatch(), Buffer.alloc(0));
  });
});

describe('Deltas, DiffDelta and DiffFile objects', () => {
  test('the iterator yields each delta once, then stays done', () => {
    const { diff } = changesFixture();
    const it = diff().deltas();
    const seen = [];
    for (let r = it.next(); !r.done; r = it.next()) {
      assert.deepStrictEqual(Object.keys(r), ['value', 'done']);
      seen.push(r.value);
    }
    assert.strictEqual(seen.length, 9);
    assert.ok(seen.every((d) => d instanceof git.DiffDelta));
    for (let i = 0; i < 3; i++) assert.deepStrictEqual(it.next(), { done: true });
  });

  test('each side call makes a new object with the same answers', () => {
    const { diff } = changesFixture();
    const [d] = diff().deltas();
    const a = d.oldFile();
    const b = d.oldFile();
    assert.notStrictEqual(a, b);
    assert.ok(a instanceof git.DiffFile);
    for (const m of ['exists', 'id', 'isBinary', 'isNotBinary', 'isValidId', 'mode', 'path', 'size']) {
      assert.deepStrictEqual(a[m](), b[m](), m);
    }
  });

  test('members and constructors', () => {
    const members = {
      Diff: ['deltas', 'isSortedIcase', 'merge', 'toPatch'],
      DiffDelta: ['flags', 'newFile', 'numFiles', 'oldFile', 'status'],
      DiffFile: ['exists', 'id', 'isBinary', 'isNotBinary', 'isValidId', 'mode', 'path', 'size'],
      Deltas: [],
    };
    for (const [name, list] of Object.entries(members)) {
      assert.deepStrictEqual(Object.keys(git[name].prototype), list, name);
      assert.throws(() => new git[name](), { message: NO_CONSTRUCTOR });
    }
  });

  test('after dispose: the iterator ends, the methods fail', () => {
    const { repo, diff } = changesFixture();
    const d = diff();
    const it = d.deltas();
    const delta = it.next().value;
    const file = delta.newFile();
    repo.dispose();
    assert.deepStrictEqual(it.next(), { done: true });
    for (const call of [() => d.toPatch(), () => d.deltas(), () => d.isSortedIcase(), () => delta.status(),
      () => delta.newFile(), () => file.path(), () => file.id()]) {
      assert.deepStrictEqual(errorOf(call), DISPOSED);
    }
  });
});

describe('Diff.merge', () => {
  // The committed change of HEAD, then the working directory against HEAD.
  function mergeFixture() {
    const fx = new Fixture();
    fx.commit({ files: { 'a.txt': 'a\n', 'b.txt': 'b\n' } });
    fx.commit({ files: { 'a.txt': 'a2\n' } });
    fx.write('c.txt', 'c\n');
    fx.git('add', 'c.txt');
    fx.write('b.txt', 'b2\n');
    const repo = new git.Repository(fx.dir);
    const tree = (rev) => repo.findTree(fx.git('rev-parse', `${rev}^{tree}`));
    return { fx, repo, tree };
  }
  const paths = (diff) => [...diff.deltas()].map((d) => [d.newFile().path(), d.status()]);

  test('merges the deltas of another diff; the argument is unchanged', () => {
    const { repo, tree } = mergeFixture();
    const onto = repo.diffTreeToTree(tree('HEAD~'), tree('HEAD'));
    const from = repo.diffTreeToWorkdirWithIndex(tree('HEAD'));
    assert.strictEqual(onto.merge(from), undefined);
    assert.deepStrictEqual(paths(onto), [['a.txt', git.Delta.Modified], ['b.txt', git.Delta.Modified], ['c.txt', git.Delta.Added]]);
    assert.deepStrictEqual(paths(from), [['b.txt', git.Delta.Modified], ['c.txt', git.Delta.Added]]);
  });

  test('objects made before the merge refuse to answer; the iterator reads the new list', () => {
    const { repo, tree } = mergeFixture();
    const onto = repo.diffTreeToTree(tree('HEAD~'), tree('HEAD'));
    const from = repo.diffTreeToWorkdirWithIndex(tree('HEAD'));
    const before = onto.deltas();
    const delta = before.next().value;
    const file = delta.newFile();
    const fromDelta = from.deltas().next().value;
    assert.strictEqual(file.path(), 'a.txt');
    onto.merge(from);
    // Reading the freed delta would crash or answer garbage.
    assert.deepStrictEqual(errorOf(() => delta.status()),
      { message: 'The Diff was merged after this DiffDelta was made', code: 'GenericError' });
    assert.deepStrictEqual(errorOf(() => delta.oldFile()),
      { message: 'The Diff was merged after this DiffDelta was made', code: 'GenericError' });
    assert.deepStrictEqual(errorOf(() => file.path()),
      { message: 'The Diff was merged after this DiffFile was made', code: 'GenericError' });
    // The old count (1) holds: the iterator had handed out its one delta.
    assert.deepStrictEqual(before.next(), { done: true });
    const after = onto.deltas().next().value;
    assert.strictEqual(after.newFile().path(), 'a.txt');
    assert.strictEqual(fromDelta.newFile().path(), 'b.txt');
  });

  test('argument and borrow failures', () => {
    const { repo, tree } = mergeFixture();
    const d = repo.diffTreeToTree(tree('HEAD~'), tree('HEAD'));
    for (const bad of [undefined, null, {}, tree('HEAD'), d.deltas()]) {
      assert.deepStrictEqual(errorOf(() => d.merge(bad)), { message: 'Failed to recover `Diff` type from napi value', code: 'InvalidArg' });
    }
    assert.deepStrictEqual(errorOf(() => d.merge(d)),
      { message: BORROW_CONFLICT, code: 'InvalidArg' });
    const other = repo.diffTreeToTree(tree('HEAD'), tree('HEAD~'));
    repo.dispose();
    assert.deepStrictEqual(errorOf(() => d.merge(other)), DISPOSED);
  });
});

test('a DiffDelta and its DiffFile keep the Diff alive after everything else is dropped', () => {
  const { fx } = changesFixture();
  const trees = ['HEAD~', 'HEAD'].map((rev) => fx.git('rev-parse', `${rev}^{tree}`));
  const result = inChild(
    `let repo = new addon.Repository(dir);
     let diff = repo.diffTreeToTree(repo.findTree('${trees[0]}'), repo.findTree('${trees[1]}'));
     let it = diff.deltas();
     let delta = it.next().value;
     let file = delta.newFile();
     const weakDiff = new WeakRef(diff);
     const weakRepo = new WeakRef(repo);
     repo = null; diff = null; it = null;
     const keptByDelta = !(await fixture.collectUntil(() => weakDiff.deref() === undefined, 10));
     const status = delta.status();
     const viaDelta = delta.newFile().path();
     delta = null;
     const keptByFile = !(await fixture.collectUntil(() => weakDiff.deref() === undefined, 10));
     const path = file.path();
     file = null;
     const released = await fixture.collectUntil(() => weakRepo.deref() === undefined);
     return { keptByDelta, status, viaDelta, keptByFile, path, released };`,
    { dir: fx.dir },
    { allowStderr: true },
  );
  assert.deepStrictEqual(result, {
    keptByDelta: true, status: git.Delta.Added, viaDelta: 'add.txt', keptByFile: true, path: 'add.txt', released: true,
  });
});
