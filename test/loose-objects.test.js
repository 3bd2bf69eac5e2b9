'use strict';
// A damaged loose object is an error for every reader of it, never an
// endless loop: a file cut short ends zlib's input before its stream ends.
// The reads run in a child process that is killed after a while, so that a
// regression fails instead of hanging the run.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { Fixture, runNode } = require('./helpers/git-fixture');

const ZLIB = 'zlib input ended before the end of the stream; class=Zlib (5)';

// Two commits of a.txt and a few other files; the loose object of `kind`
// (HEAD's blob of a.txt, HEAD's tree or HEAD itself) cut to half its length.
function truncatedRepo(kind) {
  const fx = new Fixture();
  const files = { 'a.txt': Array.from({ length: 400 }, (_, i) => `line ${i}\n`).join('') };
  for (let i = 0; i < 40; i++) files[`f${i}.txt`] = `${i}\n`;
  fx.commit({ files, message: 'first' });
  fx.commit({ files: { 'a.txt': `${files['a.txt']}more\n` }, message: 'second' });
  const id = fx.git('rev-parse', { blob: 'HEAD:a.txt', tree: 'HEAD^{tree}', commit: 'HEAD' }[kind]);
  const file = fx.objectPath(id);
  const whole = fs.readFileSync(file);
  fs.chmodSync(file, 0o644);
  fs.writeFileSync(file, whole.subarray(0, whole.length >> 1));
  return { dir: fx.dir, id };
}

// Runs each query (the source of a function of the repository and the id,
// answering a value or a Promise) and answers how each settled.
function settle(repoDir, id, queries) {
  const r = runNode(
    `
    const repo = new addon.Repository(${JSON.stringify(repoDir)});
    const id = ${JSON.stringify(id)};
    const queries = { ${Object.entries(queries).map(([k, v]) => `${JSON.stringify(k)}: ${v}`).join(',\n')} };
    (async () => {
      const out = {};
      for (const [label, query] of Object.entries(queries)) {
        try { out[label] = { value: await query(repo, id) }; }
        catch (e) { out[label] = { message: e.message }; }
      }
      process.stdout.write(JSON.stringify(out));
    })();
  `,
    { timeout: 60000 },
  );
  assert.deepStrictEqual({ status: r.status, signal: r.signal }, { status: 0, signal: null }, r.stderr);
  return JSON.parse(r.stdout);
}

test('a truncated loose object fails every read of it, synchronous and Async', () => {
  const blob = truncatedRepo('blob');
  assert.deepStrictEqual(
    settle(blob.dir, blob.id, {
      findBlob: '(repo, id) => repo.findBlob(id).content().length',
      blameFile: "(repo) => repo.blameFile('a.txt').length",
      blameFileAsync: "(repo) => repo.blameFileAsync('a.txt').then((h) => h.length)",
    }),
    {
      findBlob: { message: `Find blob from OID [${blob.id}] failed: ${ZLIB}` },
      blameFile: { message: `libgit2 error: ${ZLIB}` },
      blameFileAsync: { message: `libgit2 error: ${ZLIB}` },
    },
  );

  for (const kind of ['tree', 'commit']) {
    const damaged = truncatedRepo(kind);
    const got = settle(damaged.dir, damaged.id, {
      getFileLatestModified: "(repo) => repo.getFileLatestModified('a.txt').commitId",
      getFileLatestModifiedAsync: "(repo) => repo.getFileLatestModifiedAsync('a.txt').then((m) => m.commitId)",
      getFilesLatestModifiedAsync: "(repo) => repo.getFilesLatestModifiedAsync(['a.txt']).then((m) => m['a.txt'].commitId)",
      statusesAsync: '(repo) => repo.statusesAsync({}).then((s) => s.length)',
    });
    for (const label of ['getFileLatestModified', 'getFileLatestModifiedAsync', 'getFilesLatestModifiedAsync']) {
      assert.deepStrictEqual(got[label], { message: `libgit2 error: ${ZLIB}` }, `${kind}: ${label}`);
    }
    // Status peels HEAD to its tree; libgit2 reports that step's failure.
    assert.ok('message' in got.statusesAsync, `${kind}: ${JSON.stringify(got.statusesAsync)}`);
  }
});
