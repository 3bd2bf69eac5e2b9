'use strict';
// A PATH without some commands: a new bin directory (readable by every user)
// of links to every command on PATH except the hidden ones.
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./git-fixture');

function pathWithout(hidden) {
  const bin = tempDir('gn-bin-');
  fs.chmodSync(bin, 0o755);
  for (const dir of (process.env.PATH || '').split(':')) {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      continue;
    }
    for (const name of names) {
      const link = path.join(bin, name);
      if (!hidden.includes(name) && !fs.existsSync(link)) fs.symlinkSync(path.join(dir, name), link);
    }
  }
  return bin;
}

module.exports = { pathWithout };
