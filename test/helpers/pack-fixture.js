'use strict';
// A packed repository whose pack index sends one object past the end of its
// pack, as a truncated or corrupt pack would.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { emptyRepo, historyRepo, git } = require('./git-fixture');

// Rewrites the version 2 index entry of `id` to `offset` (below 2^31, so a
// 32-bit entry) and fixes the index checksum.
function setIndexOffset(idxPath, id, offset) {
  const idx = fs.readFileSync(idxPath);
  check(idx.readUInt32BE(0) === 0xff744f63 && idx.readUInt32BE(4) === 2, 'not a version 2 pack index');
  const count = idx.readUInt32BE(8 + 255 * 4);
  const names = 8 + 256 * 4;
  let pos = -1;
  for (let i = 0; i < count && pos < 0; i++) {
    if (idx.subarray(names + 20 * i, names + 20 * (i + 1)).toString('hex') === id) pos = i;
  }
  check(pos >= 0, `${id} is not in the index`);
  idx.writeUInt32BE(offset, names + 24 * count + 4 * pos);
  crypto.createHash('sha1').update(idx.subarray(0, idx.length - 20)).digest().copy(idx, idx.length - 20);
  fs.chmodSync(idxPath, 0o644);
  fs.writeFileSync(idxPath, idx);
}

function check(ok, message) {
  if (!ok) throw new Error(message);
}

// historyRepo, fully packed, with the entries of its first tree and of the
// blob a.txt in it pointing `beyond` bytes past the end of the pack.
function packPastEnd(beyond = 100000000) {
  const fx = historyRepo();
  fx.repo.dispose();
  git(fx.dir, ['repack', '-a', '-d', '-q']);
  const packDir = path.join(fx.dir, '.git', 'objects', 'pack');
  const idx = path.join(packDir, fs.readdirSync(packDir).find((f) => f.endsWith('.idx')));
  const size = fs.statSync(idx.replace(/\.idx$/, '.pack')).size;
  for (const id of [fx.ids.tree1, fx.ids.blobA1]) setIndexOffset(idx, id, size + beyond);
  return { dir: fx.dir, ids: fx.ids };
}

const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest();
const objectId = (type, body) => sha1(Buffer.concat([Buffer.from(`${type} ${body.length}\0`), body]));

// A pack entry's header: its type and inflated size.
function entryHeader(type, size) {
  const out = [];
  let c = (type << 4) | (size & 15);
  for (size = Math.floor(size / 16); size > 0; size = Math.floor(size / 128)) {
    out.push(c | 0x80);
    c = size & 0x7f;
  }
  out.push(c);
  return Buffer.from(out);
}

// Writes `entries` ({ id, raw }: raw is the entry as stored) as a pack and
// its version 2 index into the repository at `dir`.
function writePack(dir, entries) {
  let pack = Buffer.from('PACK\0\0\0\x02', 'latin1');
  const count = Buffer.alloc(4);
  count.writeUInt32BE(entries.length);
  pack = Buffer.concat([pack, count]);
  for (const e of entries) {
    e.offset = pack.length;
    e.crc = zlib.crc32(e.raw);
    pack = Buffer.concat([pack, e.raw]);
  }
  pack = Buffer.concat([pack, sha1(pack)]);
  const sorted = [...entries].sort((a, b) => Buffer.compare(a.id, b.id));
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(v >>> 0);
    return b;
  };
  const fan = [];
  for (let i = 0; i < 256; i++) fan.push(u32(sorted.filter((e) => e.id[0] <= i).length));
  let idx = Buffer.concat([
    Buffer.from([0xff, 0x74, 0x4f, 0x63, 0, 0, 0, 2]),
    ...fan,
    ...sorted.map((e) => e.id),
    ...sorted.map((e) => u32(e.crc)),
    ...sorted.map((e) => u32(e.offset)),
    pack.subarray(pack.length - 20),
  ]);
  idx = Buffer.concat([idx, sha1(idx)]);
  const base = path.join(dir, '.git', 'objects', 'pack', `pack-${pack.subarray(pack.length - 20).toString('hex')}`);
  fs.writeFileSync(`${base}.pack`, pack);
  fs.writeFileSync(`${base}.idx`, idx);
}

// A repository whose only commit (HEAD) holds a tree stored as a REF_DELTA
// of a second tree, itself stored as a REF_DELTA of the first: a cycle that
// no reader can resolve.
function packWithDeltaCycle() {
  const dir = emptyRepo('gn-object-repo-', { signed: true });
  const tree = objectId('tree', Buffer.from(`100644 x\0${'a'.repeat(20)}`, 'latin1'));
  const other = objectId('tree', Buffer.from(`100644 y\0${'b'.repeat(20)}`, 'latin1'));
  const body = Buffer.from(
    `tree ${tree.toString('hex')}\nauthor A <a@b> 1000000000 +0000\ncommitter A <a@b> 1000000000 +0000\n\nm\n`,
  );
  const commit = objectId('commit', body);
  // Base size 29, result size 29, one insertion of 29 bytes.
  const delta = Buffer.from([29, 29, 29, ...Buffer.alloc(29, 0x61)]);
  writePack(dir, [
    { id: commit, raw: Buffer.concat([entryHeader(1, body.length), zlib.deflateSync(body)]) },
    { id: tree, raw: Buffer.concat([entryHeader(7, delta.length), other, zlib.deflateSync(delta)]) },
    { id: other, raw: Buffer.concat([entryHeader(7, delta.length), tree, zlib.deflateSync(delta)]) },
  ]);
  git(dir, ['update-ref', 'refs/heads/main', commit.toString('hex')]);
  git(dir, ['symbolic-ref', 'HEAD', 'refs/heads/main']);
  return { dir, ids: { commit: commit.toString('hex'), tree: tree.toString('hex'), other: other.toString('hex') } };
}

module.exports = { packPastEnd, packWithDeltaCycle };
