'use strict';
// Opening, making and disposing of repositories, and the repository's own
// properties: HEAD, namespace, working directory, state and merge message.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Repository, RepositoryOpenFlags, RepositoryState, Reference, RevWalk, Index, Config, Signature } = require('..');
const { makeRepo, makeRepoWith, makeHome, tempDir, runNode, Fixture } = require('./helpers/git-fixture');
const { thrown } = require('./helpers/assert-helpers');
const { BORROW_CONFLICT, DISPOSED_TEXT, NO_CONSTRUCTOR } = require('./helpers/messages');

const NUL = 'data contained a nul byte that could not be represented as a string';

function assertThrows(fn, message, code) {
  const e = thrown(fn);
  assert.strictEqual(e.message, message);
  assert.strictEqual(e.code, code);
  return e;
}

function notFoundAt(dir) {
  return `could not find repository at '${dir}'; class=Repository (6); code=NotFound (-3)`;
}

// One small repository for the read-only checks.
const base = makeRepo({ files: { 'a.txt': 'a\n', 'sub/b.txt': 'b\n' }, tag: 'v1' }, 'second');
base.config('user.name', 'Local Name');
base.config('user.email', 'local@example.com');

describe('opening', () => {
  test('the constructor opens a working directory or a git directory, and searches nowhere', () => {
    for (const p of [base.dir, base.gitDir]) {
      const r = new Repository(p);
      assert.ok(r instanceof Repository);
      assert.strictEqual(r.path(), base.gitDir);
      assert.strictEqual(r.workdir(), base.workdir);
    }
    const sub = path.join(base.dir, 'sub');
    assertThrows(() => new Repository(sub), `Failed to open git repo: ${notFoundAt(sub)}`, 'NotFound');
  });

  test('a path that is no repository fails with the context of its factory', () => {
    const empty = tempDir();
    assertThrows(() => new Repository(empty), `Failed to open git repo: ${notFoundAt(empty)}`, 'NotFound');
    assertThrows(
      () => Repository.discover(empty),
      `Discover git repo from [${empty}] failed: ${notFoundAt(empty)}`,
      'NotFound',
    );
    assertThrows(
      () => Repository.openExt(empty, 0, []),
      `Failed to open git repo: ${notFoundAt(empty)}`,
      'NotFound',
    );
  });

  test('a NUL byte in a path or URL fails before libgit2 with the context of its factory', () => {
    const bad = 'a\0b';
    const ok = tempDir();
    const cases = [
      ['constructor', () => new Repository(bad), 'Failed to open git repo'],
      ['init', () => Repository.init(bad), 'Failed to init git repo'],
      ['initBare', () => Repository.initBare(bad), 'Failed to init bare repo'],
      ['discover', () => Repository.discover(bad), `Discover git repo from [${bad}] failed`],
      ['openExt path', () => Repository.openExt(bad, 0, []), 'Failed to open git repo'],
      ['openExt ceiling', () => Repository.openExt(base.dir, 0, [bad]), 'Failed to open git repo'],
      ['clone url', () => Repository.clone(bad, path.join(ok, 'c1')), 'Failed to clone repo'],
      ['clone path', () => Repository.clone(base.dir, bad), 'Failed to clone repo'],
      ['cloneRecurse url', () => Repository.cloneRecurse(bad, path.join(ok, 'c2')), 'Failed to clone repo recursively'],
      ['cloneRecurse path', () => Repository.cloneRecurse(base.dir, bad), 'Failed to clone repo recursively'],
    ];
    for (const [name, fn, context] of cases) {
      const e = thrown(fn);
      assert.strictEqual(e.message, `${context}: ${NUL}`, name);
      assert.strictEqual(e.code, 'GenericError', name);
    }
    assert.deepStrictEqual(fs.readdirSync(ok), []);
  });

  test('init creates missing parents, reinitialises an existing repository, and initBare makes a bare one', () => {
    const dir = path.join(tempDir(), 'x', 'y');
    const r = Repository.init(dir);
    assert.ok(r instanceof Repository);
    assert.strictEqual(r.path(), path.join(dir, '.git') + path.sep);
    assert.strictEqual(r.workdir(), dir + path.sep);
    assert.strictEqual(r.isEmpty(), true);
    const again = Repository.init(base.dir);
    assert.strictEqual(again.head().name(), 'refs/heads/main');

    const bareDir = path.join(tempDir(), 'b');
    const bare = Repository.initBare(bareDir);
    assert.strictEqual(bare.path(), bareDir + path.sep);
    assert.strictEqual(bare.workdir(), null);
    assert.ok(fs.existsSync(path.join(bareDir, 'HEAD')));
  });

  test('discover opens the repository above a subdirectory', () => {
    const r = Repository.discover(path.join(base.dir, 'sub'));
    assert.strictEqual(r.path(), base.gitDir);
  });

  test('openExt honours each open flag', () => {
    const sub = path.join(base.dir, 'sub');
    const { NoSearch, CrossFS, Bare, NoDotGit } = RepositoryOpenFlags;
    const cases = [
      // [path, flags, expected git dir or null for not found, expected workdir]
      [sub, 0, base.gitDir, base.workdir],
      [sub, NoSearch, null],
      [sub, CrossFS, base.gitDir, base.workdir],
      [base.dir, NoSearch, base.gitDir, base.workdir],
      // Bits above the five flags are ignored by the opening.
      [sub, 0x100 | NoSearch, null],
      [base.dir, 0x101, base.gitDir, base.workdir],
      [base.gitDir, Bare, base.gitDir, null],
      [base.dir, NoDotGit | NoSearch, null],
      [base.gitDir, NoDotGit | NoSearch, base.gitDir, base.workdir],
    ];
    for (const [p, flags, gitDir, workdir] of cases) {
      const label = `${p} with flags ${flags}`;
      if (gitDir === null) {
        const e = thrown(() => Repository.openExt(p, flags, []));
        assert.strictEqual(e.code, 'NotFound', label);
        assert.match(e.message, /^Failed to open git repo: /, label);
        continue;
      }
      const r = Repository.openExt(p, flags, []);
      assert.strictEqual(r.path(), gitDir, label);
      assert.strictEqual(r.workdir(), workdir, label);
    }
  });

  test('openExt with FromEnv reads the namespace and working tree from the environment', () => {
    const other = tempDir();
    const out = runNode(
      `const { Repository, RepositoryOpenFlags } = addon;
       const dir = ${JSON.stringify(base.dir)};
       const plain = Repository.openExt(dir, 0, []);
       const env = Repository.openExt(dir, RepositoryOpenFlags.FromEnv, []);
       process.stdout.write(JSON.stringify([plain.namespace(), plain.workdir(), env.namespace(), env.workdir()]));`,
      { env: { GIT_NAMESPACE: 'envns', GIT_WORK_TREE: other } },
    );
    assert.strictEqual(out.stderr, '');
    assert.deepStrictEqual(JSON.parse(out.stdout), [null, base.workdir, 'envns', other + path.sep]);
  });

  test('openExt joins the ceiling directories with ":" and refuses one that holds ":"', () => {
    const sub = path.join(base.dir, 'sub');
    // The search upwards from sub stops at a ceiling only when the join keeps
    // every directory: the second one is the one that stops it.
    assert.strictEqual(Repository.openExt(sub, 0, ['/nonexistent']).path(), base.gitDir);
    assertThrows(() => Repository.openExt(sub, 0, [base.dir]), `Failed to open git repo: ${notFoundAt(sub)}`, 'NotFound');
    assertThrows(
      () => Repository.openExt(sub, 0, ['/nonexistent', base.dir]),
      `Failed to open git repo: ${notFoundAt(sub)}`,
      'NotFound',
    );
    assertThrows(
      () => Repository.openExt(base.dir, 0, ['/tmp', 'a:b']),
      'Failed to open git repo: path segment contains separator `:`',
      'GenericError',
    );
  });

  test('arguments are converted before anything is opened', () => {
    assert.strictEqual(thrown(() => Repository.openExt(base.dir, 0)).code, 'ArrayExpected');
    assert.strictEqual(thrown(() => Repository.openExt(base.dir, '1', [])).code, 'NumberExpected');
    assert.strictEqual(thrown(() => Repository.openExt(base.dir, 0, [1])).code, 'StringExpected');
    assert.strictEqual(thrown(() => new Repository()).code, 'StringExpected');
    const dir = path.join(tempDir(), 'never');
    assert.strictEqual(thrown(() => Repository.clone(base.dir)).code, 'StringExpected');
    assert.strictEqual(thrown(() => Repository.init(null)).code, 'StringExpected');
    assert.ok(!fs.existsSync(dir));
  });

  test('the factories are static members, absent from the prototype', () => {
    for (const name of ['init', 'initBare', 'discover', 'openExt', 'clone', 'cloneRecurse']) {
      assert.strictEqual(typeof Repository[name], 'function', name);
      assert.ok(!(name in Repository.prototype), name);
    }
  });
});

describe('clone', () => {
  const history = (r) => {
    const w = r.revWalk();
    w.pushHead();
    return [...w];
  };

  test('clones a local path and a file:// URL', () => {
    for (const url of [base.dir, `file://${base.dir}`]) {
      const dest = path.join(tempDir(), 'clone');
      const r = Repository.clone(url, dest);
      assert.ok(r instanceof Repository);
      assert.strictEqual(r.workdir(), dest + path.sep);
      assert.strictEqual(r.head().name(), 'refs/heads/main');
      assert.deepStrictEqual(history(r), [...base.ids].reverse());
      assert.strictEqual(fs.readFileSync(path.join(dest, 'a.txt'), 'utf8'), 'a\n');
      assert.strictEqual(r.isShallow(), false);
      assert.strictEqual(r.isWorktree(), false);
    }
  });

  test('into a non-empty directory fails with code Exists', () => {
    const e = thrown(() => Repository.clone(base.dir, base.dir));
    assert.strictEqual(e.code, 'Exists');
    assert.strictEqual(
      e.message,
      `Failed to clone repo: '${base.dir}' exists and is not an empty directory; class=Invalid (3); code=Exists (-4)`,
    );
  });

  test('from a source that does not exist fails with the clone context', () => {
    const e = thrown(() => Repository.clone(path.join(tempDir(), 'none'), path.join(tempDir(), 'dest')));
    assert.match(e.message, /^Failed to clone repo: /);
  });
});

// A chain super -> mid -> leaf of submodules, each registered with `urlOf`.
function makeSubmoduleChain(urlOf) {
  const parent = tempDir('gn-chain-');
  const leaf = makeRepoWith({ dir: path.join(parent, 'leaf') }, { files: { 'leaf.txt': 'leaf\n' } });
  const mid = makeRepoWith({ dir: path.join(parent, 'mid') }, { files: { 'mid.txt': 'mid\n' } });
  mid.git('-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', urlOf(leaf.dir, 'leaf'), 'leaf');
  mid.commit({ files: {}, message: 'add leaf', allowEmpty: true });
  const sup = makeRepoWith({ dir: path.join(parent, 'super') }, { files: { 'super.txt': 'super\n' } });
  sup.git('-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', urlOf(mid.dir, 'mid'), 'mid');
  sup.commit({ files: {}, message: 'add mid', allowEmpty: true });
  return sup;
}

// cloneRecurse in a child process whose HOME holds `globalConfig`, since
// libgit2 reads the user's configuration once per process.
function cloneRecurseIn(globalConfig, url) {
  const dest = path.join(tempDir(), 'dest');
  const out = runNode(
    `let result;
     try {
       const r = addon.Repository.cloneRecurse(${JSON.stringify(url)}, ${JSON.stringify(dest)});
       result = { ok: r instanceof addon.Repository };
     } catch (e) {
       result = { message: e.message, code: e.code };
     }
     process.stdout.write(JSON.stringify(result));`,
    { home: makeHome(globalConfig) },
  );
  assert.strictEqual(out.stderr, '');
  return { dest, result: JSON.parse(out.stdout) };
}

describe('cloneRecurse', () => {
  const urlKinds = [
    ['an absolute path', (dir) => dir],
    ['a file:// URL', (dir) => `file://${dir}`],
    ['a relative path', (dir, name) => `../${name}`],
  ];

  for (const [kind, urlOf] of urlKinds) {
    test(`refuses a submodule URL that is ${kind} unless protocol.file.allow is always`, () => {
      const sup = makeSubmoduleChain(urlOf);
      const { dest, result } = cloneRecurseIn({}, sup.dir);
      assert.strictEqual(result.code, 'GenericError');
      assert.match(
        result.message,
        /^Failed to clone repo recursively: transport 'file' not allowed for submodule 'mid' \(.+\); set protocol\.file\.allow to 'always' to allow it$/,
      );
      // The superproject is cloned, the refused submodule left empty.
      assert.ok(fs.existsSync(path.join(dest, 'super.txt')));
      assert.deepStrictEqual(fs.readdirSync(path.join(dest, 'mid')), []);

      for (const value of ['user', 'never']) {
        assert.strictEqual(cloneRecurseIn({ 'protocol.file.allow': value }, sup.dir).result.code, 'GenericError', value);
      }
    });
  }

  test('with protocol.file.allow=always clones every submodule, nested ones included', () => {
    const sup = makeSubmoduleChain((dir) => dir);
    const { dest, result } = cloneRecurseIn({ 'protocol.file.allow': 'always' }, sup.dir);
    assert.deepStrictEqual(result, { ok: true });
    assert.strictEqual(fs.readFileSync(path.join(dest, 'mid', 'mid.txt'), 'utf8'), 'mid\n');
    assert.strictEqual(fs.readFileSync(path.join(dest, 'mid', 'leaf', 'leaf.txt'), 'utf8'), 'leaf\n');
  });

  test('a repository without submodules clones as clone does', () => {
    const dest = path.join(tempDir(), 'dest');
    const r = Repository.cloneRecurse(base.dir, dest);
    assert.strictEqual(r.head().name(), 'refs/heads/main');
    assert.ok(fs.existsSync(path.join(dest, 'sub', 'b.txt')));
    const e = thrown(() => Repository.cloneRecurse(base.dir, dest));
    assert.strictEqual(e.code, 'Exists');
    assert.match(e.message, /^Failed to clone repo recursively: /);
  });
});

describe('dispose and free', () => {
  // Every method of the repository with arguments that would otherwise work.
  const calls = (fx) => [
    ['state', []],
    ['path', []],
    ['setWorkdir', [fx.dir, false]],
    ['setNamespace', ['ns']],
    ['removeNamespace', []],
    ['head', []],
    ['setHead', ['refs/heads/main']],
    ['setHeadDetached', [fx.ids[0]]],
    ['isEmpty', []],
    ['isShallow', []],
    ['isWorktree', []],
    ['index', []],
    ['config', []],
    ['signature', []],
    ['mergeMessage', []],
    ['removeMergeMessage', []],
    ['revWalk', []],
  ];

  for (const how of ['dispose', 'free']) {
    test(`after ${how} the repository and what came from it fail cleanly`, () => {
      const fx = makeRepo('one', 'two');
      fx.config('user.name', 'Local Name');
      fx.config('user.email', 'local@example.com');
      const r = new Repository(fx.dir);
      const ref = r.head();
      const walk = r.revWalk().pushHead();
      assert.strictEqual(walk.next().value, fx.ids[1]);
      const index = r.index();
      const config = r.config();
      const sig = r.signature();

      assert.strictEqual(r[how](), undefined);

      for (const [name, args] of calls(fx)) {
        assertThrows(() => r[name](...args), DISPOSED_TEXT, 'GenericError');
      }
      assert.strictEqual(r.namespace(), null);
      assert.strictEqual(r.workdir(), null);
      // The id text is parsed before the repository is looked at.
      assertThrows(
        () => r.setHeadDetached('xyz'),
        'Invalid OID [xyz]: unable to parse OID - contains invalid characters; class=Invalid (3)',
        'GenericError',
      );

      assertThrows(() => ref.name(), DISPOSED_TEXT, 'GenericError');
      assertThrows(() => walk.pushHead(), DISPOSED_TEXT, 'GenericError');
      assertThrows(() => walk.push(fx.ids[0]), DISPOSED_TEXT, 'GenericError');
      assert.deepStrictEqual(walk.next(), { done: true });
      assertThrows(() => index.size(), DISPOSED_TEXT, 'GenericError');
      assertThrows(() => config.getString('user.name'), DISPOSED_TEXT, 'GenericError');
      // A signature has its own flag.
      assert.strictEqual(sig.name(), 'Local Name');
      assert.strictEqual(sig.email(), 'local@example.com');

      // Both names stay callable, any number of times.
      assert.strictEqual(r.dispose(), undefined);
      assert.strictEqual(r.free(), undefined);
    });
  }

  test('dispose while the repository is borrowed by a running call fails and leaves it open', {
    skip: typeof Repository.prototype.tagForeach !== 'function' && 'needs a method that calls back (tagForeach)',
  }, () => {
    const r = new Repository(base.dir);
    const seen = [];
    r.tagForeach(() => {
      const e = thrown(() => r.dispose());
      seen.push([e.code, e.message]);
      assert.strictEqual(r.path(), base.gitDir);
      return true;
    });
    assert.deepStrictEqual(seen, [
      ['InvalidArg', BORROW_CONFLICT],
    ]);
    assert.strictEqual(r.path(), base.gitDir);
    r.dispose();
    assertThrows(() => r.path(), DISPOSED_TEXT, 'GenericError');
  });
});

describe('properties', () => {
  test('state answers the RepositoryState of the operation in progress', () => {
    const fx = makeRepo('one');
    const r = new Repository(fx.dir);
    assert.strictEqual(r.state(), RepositoryState.Clean);
    // The markers libgit2 reads, as git leaves them.
    const cases = [
      [['MERGE_HEAD'], 'Merge'],
      [['REVERT_HEAD'], 'Revert'],
      [['REVERT_HEAD', 'sequencer/todo'], 'RevertSequence'],
      [['CHERRY_PICK_HEAD'], 'CherryPick'],
      [['CHERRY_PICK_HEAD', 'sequencer/todo'], 'CherryPickSequence'],
      [['BISECT_LOG'], 'Bisect'],
      [['rebase-apply/rebasing'], 'Rebase'],
      [['rebase-merge/interactive'], 'RebaseInteractive'],
      [['rebase-merge/'], 'RebaseMerge'],
      [['rebase-apply/applying'], 'ApplyMailbox'],
      [['rebase-apply/'], 'ApplyMailboxOrRebase'],
    ];
    for (const [files, state] of cases) {
      for (const f of files) {
        const p = path.join(fx.gitDir, f);
        if (f.endsWith('/')) fs.mkdirSync(p, { recursive: true });
        else {
          fs.mkdirSync(path.dirname(p), { recursive: true });
          fs.writeFileSync(p, `${fx.ids[0]}\n`);
        }
      }
      assert.strictEqual(r.state(), RepositoryState[state], state);
      for (const f of [...files, 'rebase-apply', 'rebase-merge', 'sequencer']) {
        fs.rmSync(path.join(fx.gitDir, f), { recursive: true, force: true });
      }
    }
    assert.strictEqual(r.state(), RepositoryState.Clean);
  });

  test('a merge in progress: state, mergeMessage and removeMergeMessage', () => {
    const fx = makeRepo('one');
    fx.commit({ branch: 'side', files: { 'side.txt': 's\n' } });
    fx.checkout('main');
    fx.commit({ files: { 'main.txt': 'm\n' } });
    const r = new Repository(fx.dir);
    const noMessage = `Failed to get Git merge message: could not access message file: No such file or directory; class=Os (2); code=NotFound (-3)`;
    assertThrows(() => r.mergeMessage(), noMessage, 'NotFound');

    fx.git('merge', '-q', '--no-ff', '--no-commit', 'side');
    assert.strictEqual(r.state(), RepositoryState.Merge);
    assert.strictEqual(r.mergeMessage(), "Merge branch 'side'\n");
    assert.strictEqual(r.removeMergeMessage(), undefined);
    assertThrows(() => r.mergeMessage(), noMessage, 'NotFound');
    const e = thrown(() => r.removeMergeMessage());
    assert.match(e.message, /^Remove the Git merge message failed: /);

    fs.writeFileSync(path.join(fx.gitDir, 'MERGE_MSG'), Buffer.from([0x66, 0xff, 0x0a]));
    assertThrows(() => r.mergeMessage(), 'Invalid utf-8', 'GenericError');
  });

  test('path and workdir of working trees and bare repositories', () => {
    const bare = makeRepoWith({ bare: true });
    const b = new Repository(bare.dir);
    assert.strictEqual(b.path(), bare.gitDir);
    assert.strictEqual(b.workdir(), null);
    const r = new Repository(base.dir);
    assert.strictEqual(r.path(), base.gitDir);
    assert.strictEqual(r.workdir(), base.workdir);
  });

  test('setWorkdir moves the working directory of this handle, with or without the gitlink', () => {
    const fx = makeRepo('one');
    const r = new Repository(fx.dir);
    const plain = tempDir();
    assert.strictEqual(r.setWorkdir(plain, false), undefined);
    assert.strictEqual(r.workdir(), plain + path.sep);
    assert.deepStrictEqual(fs.readdirSync(plain), []);
    assert.strictEqual(new Repository(fx.dir).workdir(), fx.workdir);

    const linked = tempDir();
    r.setWorkdir(linked, true);
    assert.strictEqual(r.workdir(), linked + path.sep);
    assert.strictEqual(fs.readFileSync(path.join(linked, '.git'), 'utf8').trim(), `gitdir: ${fx.gitDir}`);
    assert.strictEqual(fx.git('config', 'core.worktree'), linked + path.sep);
  });

  test('setWorkdir needs both arguments and a path without NUL', () => {
    const r = new Repository(base.dir);
    assert.strictEqual(thrown(() => r.setWorkdir(tempDir())).code, 'BooleanExpected');
    assert.strictEqual(thrown(() => r.setWorkdir(tempDir(), 1)).code, 'BooleanExpected');
    assertThrows(() => r.setWorkdir('a\0b', false), `libgit2 error: ${NUL}`, 'GenericError');
    assert.strictEqual(r.workdir(), base.workdir);
  });

  test('namespace: unset, set, empty, removed', () => {
    const r = new Repository(base.dir);
    assert.strictEqual(r.namespace(), null);
    assert.strictEqual(r.setNamespace('team/a'), undefined);
    assert.strictEqual(r.namespace(), 'team/a');
    r.setNamespace('');
    assert.strictEqual(r.namespace(), '');
    assert.strictEqual(r.removeNamespace(), undefined);
    assert.strictEqual(r.namespace(), null);
    assertThrows(() => r.setNamespace('a\0b'), `libgit2 error: ${NUL}`, 'GenericError');
    assert.strictEqual(r.namespace(), null);
    // The namespace belongs to this handle only.
    r.setNamespace('mine');
    assert.strictEqual(new Repository(base.dir).namespace(), null);
  });

  test('a namespace set after references were read counts for this handle as for its Async twins', async () => {
    // Plain HEAD: main at c2. Namespace "side": its own HEAD and main at c1.
    const fx = new Fixture();
    const c1 = fx.commit({ files: { 'a.txt': '1\n', 'b.txt': 'b\n' } });
    const c2 = fx.commit({ files: { 'a.txt': '2\n' } });
    fx.git('update-ref', 'refs/namespaces/side/refs/heads/main', c1);
    fx.git('symbolic-ref', 'refs/namespaces/side/HEAD', 'refs/heads/main');
    const r = new Repository(fx.dir);
    const answers = async () => ({
      head: r.head().target(),
      latest: [r.getFileLatestModified('a.txt').commitId, (await r.getFileLatestModifiedAsync('a.txt')).commitId],
      latestDate: [r.getFileLatestModifiedDate('a.txt'), await r.getFileLatestModifiedDateAsync('a.txt')],
      bulk: [r.getFilesLatestModified(['a.txt'])['a.txt'].commitId, (await r.getFilesLatestModifiedAsync(['a.txt']))['a.txt'].commitId],
    });
    const plain = await answers();
    assert.deepStrictEqual(plain, { head: c2, latest: [c2, c2], latestDate: [plain.latestDate[0], plain.latestDate[0]], bulk: [c2, c2] });
    r.setNamespace('side');
    const side = await answers();
    assert.deepStrictEqual(side, { head: c1, latest: [c1, c1], latestDate: [side.latestDate[0], side.latestDate[0]], bulk: [c1, c1] });
    assert.ok(side.latestDate[0] < plain.latestDate[0]);
    r.removeNamespace();
    assert.deepStrictEqual(await answers(), plain);
  });

  test('head answers the current reference; an unborn branch fails with UnbornBranch', () => {
    const r = new Repository(base.dir);
    const ref = r.head();
    assert.ok(ref instanceof Reference);
    assert.strictEqual(ref.name(), 'refs/heads/main');
    assert.notStrictEqual(r.head(), ref);

    const fresh = new Repository(new Fixture().dir);
    assertThrows(
      () => fresh.head(),
      "Get the HEAD of Repository failed: reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)",
      'UnbornBranch',
    );
  });

  test('setHead points HEAD at a branch; bad names change nothing', () => {
    const fx = makeRepo('one');
    fx.branch('topic');
    const r = new Repository(fx.dir);
    assert.strictEqual(r.setHead('refs/heads/topic'), undefined);
    assert.strictEqual(r.head().name(), 'refs/heads/topic');
    assert.strictEqual(fx.git('symbolic-ref', 'HEAD'), 'refs/heads/topic');
    assertThrows(() => r.setHead('refs/heads/a\0b'), `libgit2 error: ${NUL}`, 'GenericError');
    assertThrows(
      () => r.setHead('nope'),
      "libgit2 error: the given reference name 'nope' is not valid; class=Reference (4); code=InvalidSpec (-12)",
      'InvalidSpec',
    );
    assert.strictEqual(r.head().name(), 'refs/heads/topic');
  });

  test('setHeadDetached takes a whole id; a short one names no object', () => {
    const fx = makeRepo('one', 'two');
    const r = new Repository(fx.dir);
    assert.strictEqual(r.setHeadDetached(fx.ids[0]), undefined);
    assert.strictEqual(r.head().name(), 'HEAD');
    assert.strictEqual(fx.git('rev-parse', 'HEAD'), fx.ids[0]);

    const short = fx.ids[1].slice(0, 7);
    assertThrows(
      () => r.setHeadDetached(short),
      `libgit2 error: object not found - no match for id (${short.padEnd(40, '0')}); class=Odb (9); code=NotFound (-3)`,
      'NotFound',
    );
    assertThrows(
      () => r.setHeadDetached(''),
      'Invalid OID []: unable to parse OID - too short; class=Invalid (3)',
      'GenericError',
    );
    assert.strictEqual(fx.git('rev-parse', 'HEAD'), fx.ids[0]);
  });

  test('isEmpty, isShallow and isWorktree', () => {
    // libgit2 calls a repository empty only while HEAD names the configured
    // initial branch.
    const fresh = new Fixture();
    fresh.config('init.defaultBranch', 'main');
    assert.strictEqual(new Repository(fresh.dir).isEmpty(), true);
    const r = new Repository(base.dir);
    assert.strictEqual(r.isEmpty(), false);
    assert.strictEqual(r.isShallow(), false);
    assert.strictEqual(r.isWorktree(), false);

    const shallow = path.join(tempDir(), 'shallow');
    base.git('clone', '-q', '--depth', '1', `file://${base.dir}`, shallow);
    assert.strictEqual(new Repository(shallow).isShallow(), true);

    const fx = makeRepo('one');
    const wt = path.join(tempDir(), 'wt');
    fx.git('worktree', 'add', '-q', wt);
    const w = new Repository(wt);
    assert.strictEqual(w.isWorktree(), true);
    assert.strictEqual(w.isEmpty(), false);
  });

  test('isEmpty reports a broken HEAD; isShallow and isWorktree never throw', () => {
    const fx = makeRepo('one');
    const r = new Repository(fx.dir);
    fs.writeFileSync(path.join(fx.gitDir, 'HEAD'), 'garbage\n');
    assertThrows(
      () => r.isEmpty(),
      'libgit2 error: corrupted loose reference file: HEAD; class=Reference (4)',
      'GenericError',
    );
    assert.strictEqual(r.isShallow(), false);
    assert.strictEqual(r.isWorktree(), false);
  });

  test('index, config and signature', () => {
    const r = new Repository(base.dir);
    const index = r.index();
    assert.ok(index instanceof Index);
    assert.strictEqual(index.size(), base.git('ls-files').split('\n').length);
    assert.notStrictEqual(r.index(), index);

    const config = r.config();
    assert.ok(config instanceof Config);
    assert.strictEqual(config.getString('user.name'), 'Local Name');
    assertThrows(
      () => config.getString('user.nam'),
      "libgit2 error: config value 'user.nam' was not found; class=Config (7); code=NotFound (-3)",
      'NotFound',
    );

    const sig = r.signature();
    assert.ok(sig instanceof Signature);
    assert.strictEqual(sig.name(), 'Local Name');
    assert.strictEqual(sig.email(), 'local@example.com');
  });

  test('signature without a configured user fails with NotFound', () => {
    const fx = makeRepo('one');
    const out = runNode(
      `try { new addon.Repository(${JSON.stringify(fx.dir)}).signature(); process.stdout.write('made'); }
       catch (e) { process.stdout.write(JSON.stringify([e.message, e.code])); }`,
    );
    assert.strictEqual(out.stderr, '');
    assert.deepStrictEqual(JSON.parse(out.stdout), [
      "libgit2 error: config value 'user.name' was not found; class=Config (7); code=NotFound (-3)",
      'NotFound',
    ]);
  });

  test('the objects a repository hands out cannot be constructed from JavaScript', () => {
    for (const C of [Reference, RevWalk, Index, Config]) {
      const e = thrown(() => new C());
      assert.strictEqual(e.message, NO_CONSTRUCTOR);
    }
  });
});
