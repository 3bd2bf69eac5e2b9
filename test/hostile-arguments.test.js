'use strict';
// Arguments made to hurt: names too long for any reference (libgit2 would
// normalize them in quadratic time, or write them into the configuration),
// huge arguments echoed in messages, and failures that libgit2 reports
// without a text of its own.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { git: cli, historyRepo, emptyRepo } = require('./helpers/git-fixture');
const { echoed } = require('./helpers/messages');
const { errorOf, rejectionOf } = require('./helpers/assert-helpers');
const { startProcess } = require('./helpers/server-process');

// 100,000 segments: valid in form, far longer than any reference name.
const LONG = `${'a/'.repeat(100000)}a`;
const refused = {
  reference: (n) => `libgit2 error: the given reference name '${echoed(n)}' is not valid; class=Reference (4); code=InvalidSpec (-12)`,
  remote: (n) => `libgit2 error: '${echoed(n)}' is not a valid remote name.; class=Config (7); code=InvalidSpec (-12)`,
  refspec: (n) => `libgit2 error: '${echoed(n)}' is not a valid refspec.; class=Invalid (3); code=InvalidSpec (-12)`,
  range: (n) => `libgit2 error: failed to parse revision specifier - Invalid pattern '${echoed(n)}'; class=Invalid (3); code=InvalidSpec (-12)`,
};

describe('names too long for any reference', () => {
  test('every call that hands a name, range or refspec to libgit2 refuses an overlong one at once', () => {
    const { repo, dir } = historyRepo();
    repo.remote('origin', dir);
    const before = fs.readFileSync(path.join(dir, '.git', 'config'), 'utf8');
    const refs = cli(dir, ['show-ref']);
    const origin = repo.findRemote('origin');
    const walk = repo.revWalk();
    const ref = `refs/heads/${LONG}`;
    const spec = `+refs/heads/main:refs/remotes/${LONG}`;
    const cases = [
      ['remote', () => repo.remote(LONG, 'https://example.invalid/x.git'), refused.remote(LONG)],
      ['remoteWithFetch name', () => repo.remoteWithFetch(LONG, 'https://example.invalid/x.git', '+refs/heads/*:refs/remotes/x/*'),
        refused.remote(LONG)],
      ['remoteWithFetch refspec', () => repo.remoteWithFetch('x', 'https://example.invalid/x.git', spec), refused.refspec(spec)],
      ['remoteRename old', () => repo.remoteRename(LONG, 'renamed'), refused.remote(LONG)],
      ['remoteRename new', () => repo.remoteRename('origin', LONG), refused.remote(LONG)],
      ['remoteDelete', () => repo.remoteDelete(LONG), refused.remote(LONG)],
      ['remoteSetUrl', () => repo.remoteSetUrl(LONG, 'https://example.invalid/y.git'), refused.remote(LONG)],
      ['remoteSetPushUrl', () => repo.remoteSetPushUrl(LONG, 'https://example.invalid/y.git'), refused.remote(LONG)],
      ['remoteAddFetch', () => repo.remoteAddFetch('origin', spec), refused.refspec(spec)],
      ['remoteAddPush', () => repo.remoteAddPush('origin', spec), refused.refspec(spec)],
      ['pushRef', () => walk.pushRef(ref), refused.reference(ref)],
      ['hideRef', () => walk.hideRef(ref), refused.reference(ref)],
      ['pushRange', () => walk.pushRange(`${LONG}..main`), refused.range(`${LONG}..main`)],
      ['fetch', () => origin.fetch([spec]), refused.refspec(spec)],
      ['push', () => origin.push([`refs/heads/main:${ref}`]), refused.refspec(`refs/heads/main:${ref}`)],
      ['RepoBuilder.branch', () => new git.RepoBuilder().branch(LONG), refused.reference(LONG)],
    ];
    // The Async twins refuse while reading their arguments, as for any
    // other bad argument.
    cases.push(['fetchAsync', () => origin.fetchAsync([spec]), refused.refspec(spec)],
      ['pushAsync', () => origin.pushAsync([`main:${ref}`]), refused.refspec(`main:${ref}`)]);
    for (const [name, fn, message] of cases) assert.deepStrictEqual(errorOf(fn), { message, code: 'InvalidSpec' }, name);
    // Lookups answer as for any name that names nothing.
    assert.strictEqual(repo.findRemote(LONG), null);
    assert.strictEqual(git.Remote.isValidName(LONG), false);
    assert.strictEqual(fs.readFileSync(path.join(dir, '.git', 'config'), 'utf8'), before);
    assert.strictEqual(cli(dir, ['show-ref']), refs);
  });

  test('names up to the cap still reach libgit2, and a refspec is measured by its sides', () => {
    const { repo, dir } = historyRepo();
    repo.remote('origin', dir);
    const side = `refs/remotes/${'b'.repeat(3000)}`;
    // Each side fits, the whole does not: libgit2 decides.
    repo.remoteAddFetch('origin', `+${side}:${side}`);
    assert.deepStrictEqual(cli(dir, ['config', '--get-all', 'remote.origin.fetch']).split('\n'),
      ['+refs/heads/*:refs/remotes/origin/*', `+${side}:${side}`]);
    const walk = repo.revWalk();
    walk.pushRef('refs/heads/main');
    const missing = `refs/remotes/${'c'.repeat(900)}`;
    assert.ok(errorOf(() => walk.hideRef(missing)).message.startsWith(`libgit2 error: reference '${echoed(missing)}' not found`));
  });
});

describe('messages quote a bounded prefix of an argument', () => {
  test('a huge argument is echoed by its first bytes and its length, by the module and by libgit2', () => {
    const { repo } = historyRepo();
    const huge = 'x'.repeat(10 * 1024 * 1024);
    const cases = [
      ['findBranch', () => repo.findBranch(huge, git.BranchType.Local),
        `Find branch [${echoed(huge)}] failed: cannot locate local branch '${echoed(huge)}'; class=Reference (4); code=InvalidSpec (-12)`],
      ['branch', () => repo.branch(huge, repo.findCommit(repo.head().target()), false),
        `Failed to create branch [${echoed(huge)}]: the given reference name 'refs/heads/${echoed(huge).slice(0, 245)}... (${huge.length + 11} bytes)' is not valid; class=Reference (4); code=InvalidSpec (-12)`],
      ['setHeadDetached', () => repo.setHeadDetached(huge),
        `Invalid OID [${echoed(huge)}]: unable to parse OID - too long; class=Invalid (3)`],
      ['getFileLatestModifiedDate', () => repo.getFileLatestModifiedDate(huge), `Failed to get commit for [${echoed(huge)}]`],
      ['getNumber', () => { repo.config().setString(`big.${'n'.repeat(300)}`, '9007199254740992'); return repo.config().getNumber(`big.${'n'.repeat(300)}`); },
        `Config value for \`${echoed(`big.${'n'.repeat(300)}`)}\` (9007199254740992) exceeds Number.MAX_SAFE_INTEGER; use getBigInt`],
      // libgit2's own text, quoting the name it was given.
      ['getString', () => repo.config().getString(huge),
        `libgit2 error: invalid config item name '${echoed(huge)}'; class=Config (7); code=InvalidSpec (-12)`],
    ];
    for (const [name, fn, message] of cases) {
      const e = errorOf(fn);
      assert.ok(e.message.length < 1000, `${name}: ${e.message.length} characters`);
      assert.strictEqual(e.message, message, name);
    }
    // Multi-byte text is cut between whole characters.
    const accents = '\u00e9'.repeat(200);
    const e = errorOf(() => repo.setHeadDetached(accents));
    assert.strictEqual(e.message.split(' [')[1].split(']')[0], `${'\u00e9'.repeat(128)}... (400 bytes)`);
  });
});

describe('failures without a text of their own', () => {
  test('removeMergeMessage without a merge message says so, not what an earlier failure left', () => {
    const dir = emptyRepo('gn-object-repo-', { signed: true });
    const repo = new git.Repository(dir);
    assert.strictEqual(repo.isShallow(), false);
    assert.deepStrictEqual(errorOf(() => repo.removeMergeMessage()), {
      message: 'Remove the Git merge message failed: could not remove message file: No such file or directory; class=Os (2); code=NotFound (-3)',
      code: 'NotFound',
    });
  });

  test('a packet line shorter than its length field fails with its own text', async () => {
    const source = "require('node:http').createServer((req, res) => {" +
      " res.writeHead(200, { 'content-type': 'application/x-git-upload-pack-advertisement' }); res.end('0003'); })" +
      ".listen(0, '127.0.0.1', function () { console.log(`port ${this.address().port}`); });";
    const server = await startProcess('short-pkt', process.execPath, ['-e', source], { ready: /port (\d+)/ });
    try {
      const { repo } = historyRepo();
      const url = `http://127.0.0.1:${server.port}/repo.git`;
      const expected = { message: 'libgit2 error: bad packet length; class=Net (12)', code: 'GenericError' };
      assert.deepStrictEqual(errorOf(() => repo.remoteAnonymous(url).fetch(['refs/heads/main'])), expected);
      assert.deepStrictEqual(await rejectionOf(repo.remoteAnonymous(url).fetchAsync(['refs/heads/main'])), expected);
    } finally {
      await server.stop();
    }
  });
});
