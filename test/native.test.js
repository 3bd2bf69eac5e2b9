'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { ADDON } = require('./helpers/git-fixture');

test('error model checks that JavaScript cannot reach', () => {
  const bin = path.join(path.dirname(ADDON), 'error_model_test');
  const r = spawnSync(bin, { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('a blame lets go of the versions of the file it has finished with', () => {
  const bin = path.join(path.dirname(ADDON), 'blame_memory_test');
  const r = spawnSync(bin, ['400'], { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('a walk hiding every other commit costs n log n steps in libgit2\'s queue, not n^2', () => {
  const bin = path.join(path.dirname(ADDON), 'revwalk_limit_test');
  const r = spawnSync(bin, ['2000'], { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('the rename search for one path pairs as libgit2\'s whole rename detection, measuring far fewer pairs', () => {
  const bin = path.join(path.dirname(ADDON), 'rename_search_test');
  const r = spawnSync(bin, ['400'], { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('a blame breaks each commit down once for all its lines, newest first', () => {
  const bin = path.join(path.dirname(ADDON), 'blame_walk_test');
  const r = spawnSync(bin, ['40'], { encoding: 'utf8' });
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});
