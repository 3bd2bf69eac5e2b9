'use strict';
// Paths from the caller that reach the filesystem: directories made for a new
// repository, clone or checkout stay under the path given even when it holds
// an empty segment; files read for the index or a blob are refused when they
// lie beyond a symbolic link in the work tree or are not regular files.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Repository, RepoBuilder } = require('..');
const { Fixture, tempDir, runNode } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');

const pathError = (text) => ({ message: `libgit2 error: ${text}`, code: 'GenericError' });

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

describe('files beyond a symbolic link in the work tree', () => {
  // `ol` links to a directory outside the work tree, `il` to one inside it;
  // git refuses to add a path through either.
  function linkedRepo() {
    const fx = new Fixture();
    fx.commit({ files: { 'a.txt': 'a\n', 'dir/b.txt': 'b\n' } });
    const outside = tempDir('gn-outside-');
    fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret\n');
    fs.symlinkSync(outside, path.join(fx.dir, 'ol'));
    fs.symlinkSync('dir', path.join(fx.dir, 'il'));
    return { fx, outside };
  }
  const beyond = (p) => pathError(`pathspec '${p}' is beyond a symbolic link`);

  test('addPath refuses them as git add does and leaves the index alone', () => {
    const { fx } = linkedRepo();
    const repo = new Repository(fx.dir);
    const index = repo.index();
    const before = fx.git('ls-files', '-s');
    for (const p of ['ol/secret.txt', 'il/b.txt', 'dir/../ol/secret.txt']) {
      assert.deepStrictEqual(errorOf(() => index.addPath(p)), beyond(p), p);
      assert.throws(() => fx.git('add', '--', p), /beyond a symbolic link/);
    }
    index.write();
    assert.strictEqual(fx.git('ls-files', '-s'), before);
    // The link itself is staged as a link, as git stages it.
    index.addPath('ol');
    index.write();
    assert.match(fx.git('ls-files', '-s', 'ol'), /^120000 /);
    // Pathspecs never follow a link into a directory.
    index.addAll(['ol/secret.txt', 'il/b.txt']);
    index.write();
    assert.deepStrictEqual(fx.git('ls-files').split('\n'), ['a.txt', 'dir/b.txt', 'ol']);
    repo.dispose();
  });

  test('blobPath refuses a file through a link in the work tree, by absolute or relative path', () => {
    const { fx, outside } = linkedRepo();
    const repo = new Repository(fx.dir);
    const absolute = path.join(fx.dir, 'ol', 'secret.txt');
    assert.deepStrictEqual(errorOf(() => repo.blobPath(absolute)), beyond(absolute));
    const cwd = process.cwd();
    try {
      process.chdir(fx.dir);
      assert.deepStrictEqual(errorOf(() => repo.blobPath('ol/secret.txt')), beyond('ol/secret.txt'));
      assert.deepStrictEqual(errorOf(() => repo.blobPath('il/b.txt')), beyond('il/b.txt'));
      assert.strictEqual(repo.blobPath('dir/b.txt'), fx.git('rev-parse', 'HEAD:dir/b.txt'));
    } finally {
      process.chdir(cwd);
    }
    // A file outside the work tree is read where it is, and links outside
    // the work tree (here one to the whole repository) are not the tree's.
    const secretId = fx.git('hash-object', path.join(outside, 'secret.txt'));
    assert.strictEqual(repo.blobPath(path.join(outside, 'secret.txt')), secretId);
    const alias = path.join(tempDir('gn-alias-'), 'repo');
    fs.symlinkSync(fx.dir, alias);
    assert.strictEqual(repo.blobPath(path.join(alias, 'a.txt')), fx.git('rev-parse', 'HEAD:a.txt'));
    const viaAlias = new Repository(alias);
    viaAlias.index().addPath('a.txt');
    viaAlias.dispose();
    repo.dispose();
  });
});

test('FIFOs and other special files are refused before they are opened', () => {
  const fx = new Fixture();
  fx.commit({ files: { 'a.txt': 'a\n' } });
  execFileSync('mkfifo', [path.join(fx.dir, 'fifo')]);
  fs.symlinkSync('fifo', path.join(fx.dir, 'to-fifo'));
  // Opening a FIFO blocks until a writer comes: a regression would hang, so
  // the calls run in a child process that is killed after a while.
  const r = runNode(
    `
    const repo = new addon.Repository(${JSON.stringify(fx.dir)});
    const index = repo.index();
    const out = {};
    const record = (label, fn) => {
      try { out[label] = { value: fn() ?? null }; }
      catch (e) { out[label] = { message: e.message, code: e.code }; }
    };
    record('addPath', () => index.addPath('fifo'));
    record('blobPath', () => repo.blobPath(${JSON.stringify(path.join(fx.dir, 'fifo'))}));
    record('blobPath link', () => repo.blobPath(${JSON.stringify(path.join(fx.dir, 'to-fifo'))}));
    record('blobPath device', () => repo.blobPath('/dev/zero'));
    record('addPath link', () => { index.addPath('to-fifo'); return index.size(); });
    record('addAll', () => { index.addAll(); return index.size(); });
    record('updateAll', () => { index.updateAll(); return index.size(); });
    record('statuses', () => repo.statuses({ includeUntracked: true }).map((e) => e.path));
    process.stdout.write(JSON.stringify(out));
  `,
    { timeout: 60000 },
  );
  assert.deepStrictEqual({ status: r.status, signal: r.signal }, { status: 0, signal: null }, r.stderr);
  const fifo = path.join(fx.dir, 'fifo');
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    addPath: pathError('fifo: can only add regular files, symbolic links or git-directories'),
    blobPath: pathError(`cannot create blob from '${fifo}': not a regular file`),
    'blobPath link': pathError(`cannot create blob from '${path.join(fx.dir, 'to-fifo')}': not a regular file`),
    'blobPath device': pathError("cannot create blob from '/dev/zero': not a regular file"),
    // A link to a FIFO is a link, staged as one; the FIFO itself is passed over.
    'addPath link': { value: 2 },
    addAll: { value: 2 },
    updateAll: { value: 2 },
    statuses: { value: ['to-fifo'] },
  });
  assert.throws(() => fx.git('update-index', '--add', '--', 'fifo'), /unsupported file type/);
});
