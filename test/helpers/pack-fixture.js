'use strict';
// A packed repository whose pack index sends one object past the end of its
// pack, as a truncated or corrupt pack would.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { historyRepo, run } = require('./git-fixture');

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
  run(fx.dir, ['repack', '-a', '-d', '-q']);
  const packDir = path.join(fx.dir, '.git', 'objects', 'pack');
  const idx = path.join(packDir, fs.readdirSync(packDir).find((f) => f.endsWith('.idx')));
  const size = fs.statSync(idx.replace(/\.idx$/, '.pack')).size;
  for (const id of [fx.ids.tree1, fx.ids.blobA1]) setIndexOffset(idx, id, size + beyond);
  return { dir: fx.dir, ids: fx.ids };
}

module.exports = { packPastEnd };
