'use strict';
// Signature times are written whole and signed, as git writes them, also
// before 1970 and from 2106 on (past an unsigned 32-bit number).
const { test, describe } = require('node:test');
const assert = require('node:assert');
const { git: cli, historyRepo } = require('./helpers/git-fixture');

// A commit object by the git CLI whose author and committer carry `time`.
function commitAt(dir, tree, time) {
  const body = `tree ${tree}\nauthor Ada <ada@example.com> ${time}\ncommitter Ada <ada@example.com> ${time}\n\nold\n`;
  return cli(dir, ['hash-object', '-t', 'commit', '-w', '--literally', '--stdin'], { input: body });
}

function signatureLines(dir, id) {
  return cli(dir, ['cat-file', '-p', id]).split('\n').filter((l) => /^(author|committer|tagger) /.test(l));
}

describe('signature time', () => {
  const cases = [
    ['-1 +0000', 'one second before 1970'],
    ['-2208988800 +0100', '1900'],
    ['4294967296 -0230', 'the first second past 32 bits'],
    ['253402300799 +0000', 'the year 9999'],
    ['1000000000 +0000', 'an ordinary time'],
  ];
  for (const [time, what] of cases) {
    test(`${what} (${time}) is written as it was read`, () => {
      const { repo, dir, ids } = historyRepo();
      const source = repo.findCommit(commitAt(dir, ids.tree1, time));
      const sig = source.author();
      const tree = repo.findTree(ids.tree1);
      const id = repo.commit(null, sig, sig, 'copy', tree);
      const line = `Ada <ada@example.com> ${time}`;
      assert.deepStrictEqual(signatureLines(dir, id), [`author ${line}`, `committer ${line}`]);
      const tag = repo.tag('t', source.asObject(), sig, 'm', false);
      assert.deepStrictEqual(signatureLines(dir, cli(dir, ['rev-parse', tag])), [`tagger ${line}`]);
    });
  }
});
