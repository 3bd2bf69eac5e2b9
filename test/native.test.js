'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { ADDON } = require('./helpers/git-fixture');

// Native checks of code that JavaScript cannot reach: each program exits 0
// when every check in it holds, and prints what failed otherwise.
const checks = [
  ['error_model_test', [],
   'error model checks that JavaScript cannot reach'],
  ['blame_memory_test', ['400'],
   'a blame lets go of the versions of the file it has finished with'],
  ['revwalk_limit_test', ['2000'],
   'a walk hiding every other commit costs n log n steps in libgit2\'s queue, not n^2'],
  ['sha1_check_test', [path.join(__dirname, 'fixtures', 'sha1-collisions')],
   'objects are checked with collision detection, clean blocks the fast way, attacks refused'],
  ['rename_search_test', ['400'],
   'the rename search for one path pairs as libgit2\'s whole rename detection, measuring far fewer pairs'],
  ['blame_walk_test', ['40'],
   'a blame breaks each commit down once for all its lines, newest first'],
  ['commit_summary_test', ['3000'],
   'a commit\'s summary is libgit2\'s, for every shape of first paragraph'],
  ['pack_inflate_test', [],
   'pack entries inflated in one call give zlib\'s bytes, and damaged ones zlib\'s refusal'],
  ['handle_pool_test', [],
   'a task reuses an idle repository handle only while the files read at open are unchanged'],
];

for (const [name, args, title] of checks) {
  test(title, () => {
    const r = spawnSync(path.join(path.dirname(ADDON), name), args, { encoding: 'utf8' });
    assert.strictEqual(r.error, undefined);
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  });
}
