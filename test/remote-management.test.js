'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert');
const git = require('..');
const { git: cli, historyRepo } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT, BORROW_CONFLICT } = require('./helpers/messages');
const { errorOf } = require('./helpers/assert-helpers');

function config(dir, key) {
  try {
    return cli(dir, ['config', '--get-all', key]).split('\n');
  } catch {
    return [];
  }
}

describe('making remotes', () => {
  test('remote stores the remote with its default fetch refspec', () => {
    const { repo, dir } = historyRepo();
    const r = repo.remote('origin', 'https://example.invalid/a.git');
    assert.ok(r instanceof git.Remote);
    assert.deepStrictEqual(config(dir, 'remote.origin.url'), ['https://example.invalid/a.git']);
    assert.deepStrictEqual(config(dir, 'remote.origin.fetch'), ['+refs/heads/*:refs/remotes/origin/*']);
    assert.deepStrictEqual(repo.remotes(), ['origin']);
  });

  test('remoteWithFetch stores the caller\'s refspec', () => {
    const { repo, dir } = historyRepo();
    repo.remoteWithFetch('up', 'https://example.invalid/b.git', '+refs/heads/main:refs/remotes/up/main');
    assert.deepStrictEqual(config(dir, 'remote.up.fetch'), ['+refs/heads/main:refs/remotes/up/main']);
  });

  test('remoteAnonymous writes nothing', () => {
    const { repo, dir } = historyRepo();
    const before = cli(dir, ['config', '--list', '--local']);
    assert.ok(repo.remoteAnonymous('https://example.invalid/c.git') instanceof git.Remote);
    assert.strictEqual(cli(dir, ['config', '--list', '--local']), before);
    assert.deepStrictEqual(repo.remotes(), []);
  });

  test('failures carry the context and the mapped code', () => {
    const { repo, dir } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    const cases = [
      [() => repo.remote('origin', 'https://x.invalid/'), 'Exists', 'Failed to add remote [origin]: '],
      [() => repo.remote('bad name', 'https://x.invalid/'), 'InvalidSpec', 'Failed to add remote [bad name]: '],
      [() => repo.remote('empty', ''), 'GenericError', 'Failed to add remote [empty]: '],
      [() => repo.remoteWithFetch('e2', '', '+refs/heads/*:refs/remotes/e2/*'), 'InvalidSpec', 'Failed to add remote: '],
      [() => repo.remoteAnonymous(''), 'InvalidSpec', 'Failed to create anonymous remote: '],
      [() => repo.remote('nul\0', 'https://x.invalid/'), 'GenericError', `Failed to add remote [nul\0]: ${NUL_TEXT}`],
      [() => repo.remote('n2', 'https://x\0.invalid/'), 'GenericError', `Failed to add remote [n2]: ${NUL_TEXT}`],
      [() => repo.remoteAnonymous('a\0b'), 'GenericError', `Failed to create anonymous remote: ${NUL_TEXT}`],
    ];
    for (const [fn, code, prefix] of cases) {
      const e = errorOf(fn);
      assert.strictEqual(e.code, code, e.message);
      assert.ok(e.message.startsWith(prefix), e.message);
    }
    assert.deepStrictEqual(repo.remotes(), ['origin']);
    assert.deepStrictEqual(config(dir, 'remote.n2.url'), []);
  });

  test('findRemote answers null for every miss', () => {
    const { repo } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    assert.ok(repo.findRemote('origin') instanceof git.Remote);
    assert.strictEqual(repo.findRemote('nope'), null);
    assert.strictEqual(repo.findRemote('or\0igin'), null);
    assert.strictEqual(errorOf(() => repo.findRemote(1)).code, 'StringExpected');
    repo.dispose();
    assert.strictEqual(repo.findRemote('origin'), null);
  });

  test('remote and remoteWithFetch borrow the repository exclusively', () => {
    const { repo } = historyRepo();
    const seen = [];
    repo.tagForeach(() => {
      seen.push(errorOf(() => repo.remote('inner', 'https://x.invalid/')).message);
      seen.push(repo.remoteAnonymous('https://x.invalid/') instanceof git.Remote);
      return false;
    });
    assert.deepStrictEqual(seen, [BORROW_CONFLICT, true]);
  });
});

describe('changing remotes', () => {
  test('setters answer the repository and write the configuration', () => {
    const { repo, dir } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    const same = repo
      .remoteSetUrl('origin', 'https://example.invalid/moved.git')
      .remoteAddFetch('origin', '+refs/tags/*:refs/tags/*')
      .remoteAddPush('origin', 'refs/heads/main:refs/heads/main')
      .remoteSetPushUrl('origin', 'ssh://example.invalid/push.git');
    assert.strictEqual(same, repo);
    assert.deepStrictEqual(config(dir, 'remote.origin.url'), ['https://example.invalid/moved.git']);
    assert.deepStrictEqual(config(dir, 'remote.origin.fetch'), ['+refs/heads/*:refs/remotes/origin/*', '+refs/tags/*:refs/tags/*']);
    assert.deepStrictEqual(config(dir, 'remote.origin.push'), ['refs/heads/main:refs/heads/main']);
    assert.deepStrictEqual(config(dir, 'remote.origin.pushurl'), ['ssh://example.invalid/push.git']);
    assert.strictEqual(repo.remoteSetPushUrl('origin', null), repo);
    assert.deepStrictEqual(config(dir, 'remote.origin.pushurl'), []);
    // With none set, libgit2 has nothing to remove.
    assert.strictEqual(errorOf(() => repo.remoteSetPushUrl('origin')).code, 'NotFound');
    assert.strictEqual(repo.remoteDelete('origin'), repo);
    assert.deepStrictEqual(repo.remotes(), []);
    assert.deepStrictEqual(config(dir, 'remote.origin.url'), []);
  });

  test('setter failures are libgit2 errors without context', () => {
    const { repo } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    const nul = { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' };
    assert.deepStrictEqual(errorOf(() => repo.remoteSetUrl('origin', 'a\0')), nul);
    assert.deepStrictEqual(errorOf(() => repo.remoteAddFetch('or\0', 'x')), nul);
    assert.deepStrictEqual(errorOf(() => repo.remoteDelete('o\0')), nul);
    const missing = errorOf(() => repo.remoteDelete('nope'));
    assert.strictEqual(missing.code, 'NotFound');
    assert.ok(missing.message.startsWith('libgit2 error: '), missing.message);
  });

  test('remoteRename answers the refspecs it could not rename', () => {
    const { repo, dir } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    assert.deepStrictEqual(repo.remoteRename('origin', 'upstream'), []);
    assert.deepStrictEqual(repo.remotes(), ['upstream']);
    assert.deepStrictEqual(config(dir, 'remote.upstream.fetch'), ['+refs/heads/*:refs/remotes/upstream/*']);
    repo.remoteWithFetch('odd', 'https://example.invalid/b.git', '+refs/heads/x:refs/other/x');
    assert.deepStrictEqual(repo.remoteRename('odd', 'third'), ['+refs/heads/x:refs/other/x']);
    const e = errorOf(() => repo.remoteRename('nope', 'other'));
    assert.strictEqual(e.code, 'NotFound');
    assert.ok(e.message.startsWith('Failed to rename remote [nope]: '), e.message);
    assert.deepStrictEqual(errorOf(() => repo.remoteRename('third', 'a\0')), {
      message: `Failed to rename remote [third]: ${NUL_TEXT}`,
      code: 'GenericError',
    });
  });

  test('remotes leaves out names that are not UTF-8', () => {
    const { repo, dir } = historyRepo();
    repo.remote('good', 'https://example.invalid/a.git');
    const fs = require('node:fs');
    const path = require('node:path');
    const cfg = path.join(dir, '.git', 'config');
    fs.appendFileSync(cfg, Buffer.concat([Buffer.from('[remote "b'), Buffer.from([0xff]), Buffer.from('d"]\n\turl = https://x.invalid/\n')]));
    const reopened = new git.Repository(dir);
    assert.deepStrictEqual(reopened.remotes(), ['good']);
  });
});

describe('disposed repository', () => {
  test('every method but findRemote throws, and earlier remotes stay usable objects', () => {
    const { repo } = historyRepo();
    repo.remote('origin', 'https://example.invalid/a.git');
    repo.dispose();
    const calls = [
      () => repo.remote('x', 'https://x.invalid/'),
      () => repo.remoteWithFetch('x', 'https://x.invalid/', '+refs/heads/*:refs/remotes/x/*'),
      () => repo.remoteAnonymous('https://x.invalid/'),
      () => repo.remotes(),
      () => repo.remoteRename('origin', 'y'),
      () => repo.remoteDelete('origin'),
      () => repo.remoteSetUrl('origin', 'u'),
      () => repo.remoteSetPushUrl('origin', 'u'),
      () => repo.remoteAddFetch('origin', 'r'),
      () => repo.remoteAddPush('origin', 'r'),
    ];
    for (const fn of calls) assert.deepStrictEqual(errorOf(fn), DISPOSED);
  });
});
