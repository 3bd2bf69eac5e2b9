'use strict';
// diffBuffers: patch text, hunks with their lines, and stats of two byte
// buffers; the text is checked by letting git apply it.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

const b = (s) => Buffer.from(s);
const EOF_MARKER = '\n\\ No newline at end of file\n';

// The parts of a result that compare by value.
function plain(r) {
  return {
    patch: r.patch.toString(),
    hunks: r.hunks.map((h) => ({ ...h, lines: h.lines.map((l) => ({ ...l, content: l.content.toString() })) })),
    stats: r.stats,
  };
}

describe('diffBuffers results', () => {
  test('one changed line, no paths', () => {
    const r = git.diffBuffers(b('a\n'), undefined, b('b\n'));
    assert.deepStrictEqual(Object.keys(r), ['patch', 'hunks', 'stats']);
    assert.ok(Buffer.isBuffer(r.patch));
    assert.deepStrictEqual(Object.keys(r.hunks[0]), ['header', 'oldStart', 'oldLines', 'newStart', 'newLines', 'lines']);
    assert.deepStrictEqual(Object.keys(r.hunks[0].lines[0]), ['origin', 'oldLineno', 'newLineno', 'content']);
    assert.ok(Buffer.isBuffer(r.hunks[0].lines[0].content));
    assert.deepStrictEqual(Object.keys(r.stats), ['additions', 'deletions', 'filesChanged']);
    assert.deepStrictEqual(plain(r), {
      patch: 'diff --git a/file b/file\nindex 7898192..6178079 100644\n--- a/file\n+++ b/file\n@@ -1 +1 @@\n-a\n+b\n',
      hunks: [{
        header: '@@ -1 +1 @@\n', oldStart: 1, oldLines: 1, newStart: 1, newLines: 1,
        lines: [
          { origin: '-', oldLineno: 1, newLineno: null, content: 'a\n' },
          { origin: '+', oldLineno: null, newLineno: 1, content: 'b\n' },
        ],
      }],
      stats: { additions: 1, deletions: 1, filesChanged: 1 },
    });
  });

  test('absent and empty sides', () => {
    const added = plain(git.diffBuffers(undefined, null, b('x\n')));
    assert.match(added.patch, /^diff --git a\/file b\/file\nnew file mode 100644\nindex 0000000\.\.587be6b\n--- \/dev\/null\n/);
    assert.deepStrictEqual(added.hunks[0].lines, [{ origin: '+', oldLineno: null, newLineno: 1, content: 'x\n' }]);
    const deleted = plain(git.diffBuffers(b('x\n'), 'p', null));
    assert.match(deleted.patch, /^diff --git a\/p b\/p\ndeleted file mode 100644\n/);
    assert.deepStrictEqual(deleted.stats, { additions: 0, deletions: 1, filesChanged: 1 });
    // Present but empty, also as a view whose array reports no data: a
    // modification of an empty file, not an addition.
    for (const empty of [Buffer.alloc(0), new Uint8Array(0), new Uint8Array(new ArrayBuffer(8), 8, 0)]) {
      const r = plain(git.diffBuffers(empty, null, b('x\n')));
      assert.strictEqual(r.patch, 'diff --git a/file b/file\nindex e69de29..587be6b 100644\n--- a/file\n+++ b/file\n@@ -0,0 +1 @@\n+x\n');
    }
    assert.deepStrictEqual(plain(git.diffBuffers()), { patch: '', hunks: [], stats: { additions: 0, deletions: 0, filesChanged: 0 } });
    assert.deepStrictEqual(plain(git.diffBuffers(Buffer.alloc(0), 'p', Buffer.alloc(0))).stats, { additions: 0, deletions: 0, filesChanged: 0 });
  });

  test('a missing final newline ends the hunk with the end-of-file origin', () => {
    const r = plain(git.diffBuffers(b('keep\nold\n'), 'f', b('keep\nnew')));
    const last = r.hunks[0].lines.at(-1);
    // libgit2's origin for "the old side had the newline, the new one has not".
    assert.strictEqual(last.origin, '<');
    assert.strictEqual(last.content, EOF_MARKER);
    assert.strictEqual(last.oldLineno, null);
    assert.strictEqual(r.patch.split(EOF_MARKER).length, 2);
    assert.deepStrictEqual(r.hunks[0].lines.map((l) => l.origin), [' ', '-', '+', '<']);
    assert.deepStrictEqual(r.hunks[0].lines[0], { origin: ' ', oldLineno: 1, newLineno: 1, content: 'keep\n' });
    assert.strictEqual(plain(git.diffBuffers(b('old'), 'f', b('new\n'))).hunks[0].lines[1].origin, '>');
  });

  test('binary content gives the binary note and no hunks', () => {
    const r = plain(git.diffBuffers(b('a\0'), 'p', b('b\0')));
    assert.strictEqual(r.patch, 'diff --git a/p b/p\nindex 90802fe..28eacf2 100644\nBinary files a/p and b/p differ\n');
    assert.deepStrictEqual(r.hunks, []);
    assert.deepStrictEqual(r.stats, { additions: 0, deletions: 0, filesChanged: 1 });
  });

  test('several hunks, paths and stats', () => {
    const old = Array.from({ length: 30 }, (_, i) => `line ${i}\n`);
    const now = [...old];
    now[2] = 'changed 2\n';
    now.splice(25, 2, 'x\n', 'y\n', 'z\n');
    const r = plain(git.diffBuffers(b(old.join('')), 'old/name', b(now.join('')), 'new/name'));
    assert.match(r.patch, /^diff --git a\/old\/name b\/new\/name\n/);
    assert.deepStrictEqual(r.hunks.map((h) => [h.header, h.oldStart, h.oldLines, h.newStart, h.newLines]), [
      ['@@ -1,6 +1,6 @@\n', 1, 6, 1, 6],
      ['@@ -23,8 +23,9 @@ line 21\n', 23, 8, 23, 9],
    ]);
    assert.deepStrictEqual(r.stats, { additions: 4, deletions: 3, filesChanged: 1 });
    const one = plain(git.diffBuffers(b('a\n'), 'only', b('b\n')));
    assert.match(one.patch, /^diff --git a\/only b\/only\n/);
  });

  test('showUnmodified on identical buffers', () => {
    for (const options of [{ showUnmodified: true }, { showUnmodified: false }, {}, null]) {
      assert.deepStrictEqual(plain(git.diffBuffers(b('same\n'), 'p', b('same\n'), 'p', options)),
        { patch: '', hunks: [], stats: { additions: 0, deletions: 0, filesChanged: 0 } });
    }
  });

  test('git apply turns the old side into the new side with the patch', () => {
    const fx = new Fixture();
    const cases = [
      ['abc\n', 'abd\n'], ['keep\nold\n', 'keep\nnew'], ['no newline', 'no newline\nnow\n'], [null, 'born\n'],
      ['dies\n', null], ['', 'from empty\n'], ['caf\u00e9\n', 'caf\u00e8\n'],
    ];
    for (const [i, [before, after]] of cases.entries()) {
      const name = `f${i}.txt`;
      const file = path.join(fx.dir, name);
      if (before !== null) fs.writeFileSync(file, before);
      const r = git.diffBuffers(before === null ? null : b(before), name, after === null ? null : b(after), name);
      fs.writeFileSync(path.join(fx.dir, 'p.diff'), r.patch);
      fx.git('apply', 'p.diff');
      assert.strictEqual(fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null, after, name);
    }
  });
});

describe('diffBuffers arguments', () => {
  test('buffers that are not Uint8Arrays', () => {
    const cases = [
      [new Uint16Array(2), 'Expected Uint8Array, got Uint16Array'],
      [new Uint8ClampedArray(1), 'Expected Uint8Array, got Uint8ClampedArray'],
      [new Float64Array(1), 'Expected Uint8Array, got Float64Array'],
      [new DataView(new ArrayBuffer(2)), 'Get TypedArray info failed'],
      [{}, 'Get TypedArray info failed'],
      ['text', 'Failed to create reference from TypedArray'],
    ];
    for (const [value, message] of cases) {
      assert.deepStrictEqual(errorOf(() => git.diffBuffers(value)), { message, code: 'InvalidArg' });
      assert.deepStrictEqual(errorOf(() => git.diffBuffers(null, null, value)), { message, code: 'InvalidArg' });
    }
  });

  test('paths and options', () => {
    const nul = { message: 'path contains an interior NUL byte', code: 'InvalidArg' };
    assert.deepStrictEqual(errorOf(() => git.diffBuffers(b('a'), 'a\0b', b('b'))), nul);
    assert.deepStrictEqual(errorOf(() => git.diffBuffers(b('a'), null, b('b'), 'c\0')), nul);
    assert.deepStrictEqual(errorOf(() => git.diffBuffers(b('a'), 5)).code, 'StringExpected');
    assert.deepStrictEqual(errorOf(() => git.diffBuffers(b('a'), null, b('b'), null, { showUnmodified: null })), {
      message: 'Failed to convert JavaScript value of type `null` into boolean on DiffOptions.showUnmodified', code: 'BooleanExpected',
    });
  });

  test('buffers changed by an options getter are read as they are when libgit2 runs', () => {
    const empty = plain(git.diffBuffers(Buffer.alloc(0), 'p', b('new\n')));
    // Detached: the old side is still present, now empty.
    const detached = new Uint8Array(b('old contents\n'));
    const detach = { get showUnmodified() { structuredClone(detached.buffer, { transfer: [detached.buffer] }); return false; } };
    assert.deepStrictEqual(plain(git.diffBuffers(detached, 'p', b('new\n'), null, detach)), empty);
    assert.strictEqual(detached.byteLength, 0);
    // Shrunk: only what is left is read.
    const ab = new ArrayBuffer(8, { maxByteLength: 8 });
    const shrinking = new Uint8Array(ab);
    shrinking.set(b('new\nXXXX'));
    const shrink = { get showUnmodified() { ab.resize(4); return undefined; } };
    assert.deepStrictEqual(plain(git.diffBuffers(b('new\n'), 'p', shrinking, null, shrink)).patch, '');
  });
});
