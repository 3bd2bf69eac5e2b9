'use strict';
// The dependency set-up stops before writing anything when a build tool is
// missing, and names the one apt-get command that provides it.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('./helpers/git-fixture');

const SCRIPT = path.join(__dirname, '..', 'scripts', 'setup-deps.sh');

// A bin directory of links to every command on PATH except `hidden`.
function pathWithout(hidden) {
  const bin = tempDir('gn-setup-bin-');
  for (const dir of (process.env.PATH || '').split(':')) {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      continue;
    }
    for (const name of names) {
      if (hidden.includes(name)) continue;
      const link = path.join(bin, name);
      if (!fs.existsSync(link)) fs.symlinkSync(path.join(dir, name), link);
    }
  }
  return bin;
}

function setupWithout(hidden) {
  const deps = path.join(tempDir('gn-setup-deps-'), 'deps');
  const r = spawnSync('/bin/bash', [SCRIPT], {
    env: { ...process.env, PATH: pathWithout(hidden), DEPS_DIR: deps },
    encoding: 'utf8',
    timeout: 60000,
  });
  return { ...r, deps };
}

describe('setup-deps', () => {
  const cases = [
    [['cmake'], 'cmake'],
    [['cc', 'make'], 'build-essential'],
    [['cmake', 'dpkg-source', 'pkg-config'], 'cmake pkg-config dpkg-dev'],
  ];
  for (const [hidden, packages] of cases) {
    test(`without ${hidden.join(', ')} it names ${packages} and stops`, () => {
      const r = setupWithout(hidden);
      assert.strictEqual(r.status, 1, r.stderr);
      assert.match(r.stdout, new RegExp(`^setup-deps: missing build packages: ${packages}$`, 'm'));
      assert.match(r.stderr, new RegExp(`^  apt-get install -y --no-install-recommends ${packages}$`, 'm'));
      assert.match(r.stderr, /^setup-deps: error: build packages missing; nothing was installed or changed$/m);
      assert.strictEqual(r.stderr.match(/apt-get install/g).length, 1);
      // Nothing was written.
      assert.strictEqual(fs.existsSync(r.deps), false);
    });
  }
});
