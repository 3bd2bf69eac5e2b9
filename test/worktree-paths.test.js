'use strict';
// Paths from the caller that reach the filesystem: directories made for a new
// repository, clone or checkout stay under the path given even when it holds
// an empty segment.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository, RepoBuilder } = require('..');
const { Fixture, tempDir } = require('./helpers/git-fixture');

describe('paths with an empty segment', () => {
  const source = new Fixture();
  source.commit({ files: { 'a.txt': 'a\n', 'dir/b.txt': 'b\n' } });

  // Each call makes `${base}//${name}` (or the relative `y//${name}` from
  // `base`); git makes `${base}/${name}` for all of them.
  const cases = [
    ['init', (p) => Repository.init(p)],
    ['initBare', (p) => Repository.initBare(p), { bare: true }],
    ['clone', (p) => Repository.clone(source.dir, p)],
    ['cloneRecurse', (p) => Repository.cloneRecurse(source.dir, p)],
    ['cloneAsync', (p) => Repository.cloneAsync(source.dir, p)],
    ['RepoBuilder.clone', (p) => new RepoBuilder().clone(source.dir, p)],
  ];
  // A name no other run uses, so that what a fault made at the root of the
  // filesystem is known to be ours, and removed.
  let serial = 0;
  const unique = () => `gn-empty-segment-${process.pid}-${Date.now()}-${serial++}`;

  async function expectUnderBase(make, relative, { bare = false } = {}) {
    const base = tempDir('gn-empty-segment-');
    const name = unique();
    fs.mkdirSync(path.join(base, 'y'));
    const given = relative ? `y//${name}` : `${base}//${name}`;
    const made = relative ? path.join(base, 'y', name) : path.join(base, name);
    const cwd = process.cwd();
    try {
      if (relative) process.chdir(base);
      const repo = await make(given);
      assert.strictEqual(repo.path(), bare ? `${made}/` : `${made}/.git/`);
      assert.strictEqual(repo.workdir(), bare ? null : `${made}/`);
      repo.dispose();
    } finally {
      process.chdir(cwd);
      const stray = fs.existsSync(`/${name}`);
      fs.rmSync(`/${name}`, { recursive: true, force: true });
      assert.strictEqual(stray, false, `/${name} was made at the root of the filesystem`);
    }
    assert.ok(fs.statSync(made).isDirectory());
  }

  for (const [label, make, opts] of cases) {
    test(`${label} makes nothing outside the path given`, async () => {
      await expectUnderBase(make, false, opts);
      await expectUnderBase(make, true, opts);
    });
  }

  test('checkout into a targetDir with an empty segment writes under it', () => {
    const repo = new Repository(source.dir);
    const base = tempDir('gn-empty-segment-');
    const name = unique();
    try {
      repo.checkoutHead({ targetDir: `${base}//${name}`, force: true });
    } finally {
      const stray = fs.existsSync(`/${name}`);
      fs.rmSync(`/${name}`, { recursive: true, force: true });
      assert.strictEqual(stray, false);
    }
    assert.strictEqual(fs.readFileSync(path.join(base, name, 'dir', 'b.txt'), 'utf8'), 'b\n');
    repo.dispose();
  });
});
