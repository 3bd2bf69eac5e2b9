'use strict';
// Clones over the file transport: what arrives (the same as git clone
// receives) and how it is packed (the source's deltas, sent as stored).
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository } = require('..');
const { Fixture, tempDir, runGit, makeHome } = require('./helpers/git-fixture');

const home = makeHome();
const git = (cwd, ...args) => runGit(cwd, home, args);

// Three files, at three depths, that grow by a line per commit: every
// commit adds three blob deltas and three tree deltas, so the clone's pack
// has well over a thousand deltas.
function growingHistory(fx, commits) {
  let stream = '';
  let content = '';
  for (let i = 0; i < commits; i++) {
    content += `line ${i}: a file that changes a little every time\n`;
    stream += `commit refs/heads/main\ncommitter C <c@example.com> ${1577836800 + i * 60} +0000\n`;
    stream += `data <<EOM\nstep ${i}\nEOM\n`;
    for (const name of ['grow.txt', 'a/grow.txt', 'a/b/grow.txt']) {
      const text = `${name}\n${content}`;
      stream += `M 100644 inline ${name}\ndata ${Buffer.byteLength(text)}\n${text}\n`;
    }
  }
  fx.gitWith({ input: stream }, 'fast-import', '--quiet');
}

// The source: main and an annotated tag (wanted), a remote-tracking branch
// and a note (not wanted by a clone), an unreachable blob kept in the pack,
// and a last commit left loose.
function makeSource() {
  const fx = new Fixture();
  growingHistory(fx, 400);
  fx.git('reset', '-q', '--hard', 'main');
  fx.tag({ name: 'v1', message: 'first' });
  fx.commit({ files: { 'side.txt': 'only on a remote-tracking branch\n' }, branch: 'side' });
  fx.git('update-ref', 'refs/remotes/origin/side', 'side');
  fx.checkout('main');
  fx.git('branch', '-q', '-D', 'side');
  fx.git('notes', 'add', '-m', 'a note', 'main');
  fx.gitWith({ input: 'nobody refers to me\n' }, 'hash-object', '-w', '--stdin');
  fx.git('repack', '-q', '-a', '-d', '-f', '-k', '--depth=50', '--window=10');
  fx.commit({ files: { 'a/b/grow.txt': 'rewritten after the repack\n', 'loose.txt': 'loose\n' } });
  return fx;
}

const objects = (dir) => git(dir, 'rev-list', '--objects', '--all').split('\n').sort();
const refs = (dir) => git(dir, 'for-each-ref', '--format=%(refname) %(objectname)').split('\n').sort();
const packCount = (dir) => Number(/in-pack: (\d+)/.exec(git(dir, 'count-objects', '-v'))[1]);
const onlyPack = (dir) => {
  const packDir = path.join(dir, '.git', 'objects', 'pack');
  const packs = fs.readdirSync(packDir).filter((f) => f.endsWith('.pack'));
  assert.strictEqual(packs.length, 1);
  return path.join(packDir, packs[0]);
};

// id -> id of the delta base, or null, for every object of a pack.
function deltaBases(pack) {
  const bases = new Map();
  for (const line of git(path.dirname(pack), 'verify-pack', '-v', pack.replace(/\.pack$/, '.idx')).split('\n')) {
    const f = line.split(/\s+/);
    if (!/^[0-9a-f]{40}$/.test(f[0]) || !['commit', 'tree', 'blob', 'tag'].includes(f[1])) continue;
    bases.set(f[0], f.length >= 7 ? f[6] : null);
  }
  return bases;
}

describe('a clone over file://', () => {
  const source = makeSource();
  const url = `file://${source.dir}`;
  const ours = path.join(tempDir(), 'ours');
  Repository.clone(url, ours).dispose();
  const theirs = path.join(tempDir(), 'theirs');
  git(path.dirname(theirs), 'clone', '-q', url, theirs);

  test('has the references and objects git clone gives, and nothing else', () => {
    git(ours, 'fsck', '--strict', '--no-dangling');
    assert.deepStrictEqual(refs(ours), refs(theirs));
    assert.deepStrictEqual(objects(ours), objects(theirs));
    // Neither the remote-tracking branch, the note nor the unreachable blob came along.
    assert.strictEqual(packCount(ours), packCount(theirs));
    assert.strictEqual(fs.readFileSync(path.join(ours, 'loose.txt'), 'utf8'), 'loose\n');
  });

  test("sends the source's stored deltas as they are", () => {
    const stored = deltaBases(onlyPack(source.dir));
    const sent = deltaBases(onlyPack(ours));
    let reused = 0;
    for (const [id, base] of sent) {
      const was = stored.get(id);
      // A delta stays a delta on the same base when that base is sent too.
      if (was && sent.has(was)) {
        assert.strictEqual(base, was, `delta base of ${id}`);
        reused++;
      }
    }
    assert.ok(reused >= 1100, `${reused} deltas reused`);
  });

  test('is indexed as git indexes the same pack', () => {
    const pack = onlyPack(ours);
    // Enough deltas for the indexer to resolve them on several threads.
    assert.ok([...deltaBases(pack).values()].filter(Boolean).length >= 1024);
    const again = path.join(tempDir(), 'again.idx');
    git(ours, 'index-pack', '-o', again, pack);
    assert.ok(fs.readFileSync(again).equals(fs.readFileSync(pack.replace(/\.pack$/, '.idx'))));
  });
});
