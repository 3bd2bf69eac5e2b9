'use strict';
// Reference and Branch against what the git CLI says of the same refs.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const git = require('..');
const { Fixture, inChild } = require('./helpers/git-fixture');
const { errorOf } = require('./helpers/assert-helpers');
const { impostor } = require('./helpers/git-fixture');
const { DISPOSED, NUL_TEXT, NO_CONSTRUCTOR, echoed } = require('./helpers/messages');

const { Local, Remote } = git.BranchType;
const ODD = Buffer.from([0xff, 0xfe]);

// main (c1, c2, HEAD) tracks origin/main; side (c1) tracks the local main;
// feature (c2) names an upstream that was never fetched; plain has none; odd
// tracks a branch whose name is not UTF-8. An annotated tag v1 on c1, a note,
// refs/custom/tree and refs/custom/blob at a tree and a blob.
function refRepo() {
  const fx = new Fixture();
  const c1 = fx.commit({ files: { 'a.txt': 'one\n' } });
  const c2 = fx.commit({ files: { 'a.txt': 'two\n' } });
  for (const [name, at] of [['side', c1], ['feature', c2], ['plain', c2], ['odd', c2]]) fx.branch(name, at);
  fx.tag({ name: 'v1', message: 'release one', at: c1 });
  fx.git('notes', 'add', '-m', 'a note', c2);
  fx.config('remote.origin.url', '/nowhere');
  fx.config('remote.origin.fetch', '+refs/heads/*:refs/remotes/origin/*');
  fx.git('update-ref', 'refs/remotes/origin/main', c1);
  fx.git('update-ref', 'refs/remotes/origin/side', c1);
  const track = (branch, remote, merge) => { fx.config(`branch.${branch}.remote`, remote); fx.config(`branch.${branch}.merge`, merge); };
  track('main', 'origin', 'refs/heads/main');
  track('side', '.', 'refs/heads/main');
  track('feature', 'origin', 'refs/heads/feature');
  fx.gitWith({ input: Buffer.concat([Buffer.from('create refs/heads/'), ODD, Buffer.from(` ${c1}\n`)]) }, 'update-ref', '--stdin');
  fs.appendFileSync(path.join(fx.gitDir, 'config'), Buffer.concat([Buffer.from('[branch "odd"]\n\tremote = .\n\tmerge = refs/heads/'), ODD, Buffer.from('\n')]));
  const ids = { c1, c2, v1: fx.git('rev-parse', 'refs/tags/v1'), tree: fx.git('rev-parse', `${c1}^{tree}`), tree2: fx.git('rev-parse', `${c2}^{tree}`), blob: fx.git('rev-parse', `${c1}:a.txt`) };
  fx.git('update-ref', 'refs/custom/tree', ids.tree);
  fx.git('update-ref', 'refs/custom/blob', ids.blob);
  return { fx, ids, repo: new git.Repository(fx.dir) };
}

// A Reference to any existing reference: through a symbolic one, resolved.
let probe = 0;
function lookup(repo, name) {
  return repo.referenceSymbolic(`refs/probe/p${probe++}`, name, false, 'probe').resolve();
}
const refExists = (fx, name) => fx.hasRef(name);

describe('Reference', () => {
  test('a direct reference: kind, names and target agree with git', () => {
    const { fx, ids, repo } = refRepo();
    const cases = [
      ['refs/heads/main', ids.c2, 'main', { isBranch: true }],
      ['refs/remotes/origin/main', ids.c1, 'origin/main', { isRemote: true }],
      ['refs/tags/v1', ids.v1, 'v1', { isTag: true }],
      ['refs/notes/commits', fx.git('rev-parse', 'refs/notes/commits'), 'notes/commits', { isNote: true }],
      ['refs/custom/tree', ids.tree, 'custom/tree', {}],
    ];
    for (const [name, id, short, flags] of cases) {
      const ref = lookup(repo, name);
      assert.deepStrictEqual([ref.kind(), ref.name(), ref.target(), ref.symbolicTarget()], [git.ReferenceType.Direct, name, id, null], name);
      assert.strictEqual(ref.target(), fx.git('rev-parse', name), name);
      assert.strictEqual(ref.shorthand(), short, name);
      const is = { isBranch: ref.isBranch(), isRemote: ref.isRemote(), isTag: ref.isTag(), isNote: ref.isNote() };
      assert.deepStrictEqual(is, { isBranch: false, isRemote: false, isTag: false, isNote: false, ...flags }, name);
    }
    assert.strictEqual(lookup(repo, 'refs/heads/main').shorthand(), fx.git('for-each-ref', '--format=%(refname:short)', 'refs/heads/main'));
    const made = repo.reference('refs/custom/direct', ids.c1, false, 'made');
    assert.deepStrictEqual([made.kind(), made.target(), made.symbolicTarget()], [0, ids.c1, null]);
  });

  test('a symbolic reference resolves to the end of its chain', () => {
    const { fx, ids, repo } = refRepo();
    repo.referenceSymbolic('refs/custom/inner', 'refs/heads/main', false, 'inner');
    const outer = repo.referenceSymbolic('refs/custom/outer', 'refs/custom/inner', false, 'outer');
    assert.deepStrictEqual([outer.kind(), outer.target(), outer.symbolicTarget(), outer.targetPeel()], [1, null, 'refs/custom/inner', null]);
    assert.strictEqual(fs.readFileSync(path.join(fx.gitDir, 'refs/custom/outer'), 'utf8'), 'ref: refs/custom/inner\n');
    const end = outer.resolve();
    assert.deepStrictEqual([end.kind(), end.name(), end.target()], [0, 'refs/heads/main', ids.c2]);
    assert.strictEqual(end.target(), fx.git('rev-parse', 'refs/custom/outer'));
    // Each call makes an object of its own.
    assert.notStrictEqual(outer.resolve(), outer.resolve());
    const dangling = repo.referenceSymbolic('refs/custom/dangling', 'refs/heads/nothing', false, 'x');
    assert.deepStrictEqual(errorOf(() => dangling.resolve()), {
      message: "libgit2 error: reference 'refs/heads/nothing' not found; class=Reference (4); code=NotFound (-3)",
      code: 'NotFound',
    });
  });

  test('targetPeel answers the peeled id that packed refs record', () => {
    const { fx, ids, repo } = refRepo();
    assert.strictEqual(lookup(repo, 'refs/tags/v1').targetPeel(), null);
    fx.git('pack-refs', '--all');
    const tag = lookup(repo, 'refs/tags/v1');
    assert.deepStrictEqual([tag.target(), tag.targetPeel()], [ids.v1, ids.c1]);
    assert.strictEqual(tag.targetPeel(), fx.git('rev-parse', 'v1^{}'));
    assert.strictEqual(lookup(repo, 'refs/heads/main').targetPeel(), null);
  });

  test('peelToTree from a commit, a tag and a tree; a blob fails', () => {
    const { fx, ids, repo } = refRepo();
    for (const [name, tree] of [['refs/heads/main', ids.tree2], ['refs/tags/v1', ids.tree], ['refs/custom/tree', ids.tree]]) {
      const t = lookup(repo, name).peelToTree();
      assert.ok(t instanceof git.Tree);
      assert.strictEqual(t.id(), tree, name);
      assert.strictEqual(t.id(), fx.git('rev-parse', `${name}^{tree}`), name);
    }
    assert.deepStrictEqual(errorOf(() => lookup(repo, 'refs/custom/blob').peelToTree()), {
      message: `libgit2 error: the git_object of id '${ids.blob}' can not be successfully peeled into a tree (git_object_t=2).; class=Object (11); code=InvalidSpec (-12)`,
      code: 'InvalidSpec',
    });
  });

  describe('rename', () => {
    test('to a free name, with and without force', () => {
      for (const force of [false, true]) {
        const { fx, ids, repo } = refRepo();
        const ref = lookup(repo, 'refs/heads/plain');
        const renamed = ref.rename('refs/heads/moved', force, 'moving');
        assert.deepStrictEqual([renamed.name(), renamed.target()], ['refs/heads/moved', ids.c2]);
        assert.strictEqual(ref.name(), 'refs/heads/plain');  // this object keeps its handle
        assert.deepStrictEqual([refExists(fx, 'refs/heads/plain'), fx.git('rev-parse', 'refs/heads/moved')], [false, ids.c2]);
        assert.strictEqual(repo.findBranch('moved', Local).name(), 'moved');
      }
    });

    test('onto an existing name: Exists without force, replaced with it', () => {
      const { fx, ids, repo } = refRepo();
      assert.deepStrictEqual(errorOf(() => lookup(repo, 'refs/heads/side').rename('refs/heads/plain', false, 'x')), {
        message: "libgit2 error: failed to write reference 'refs/heads/plain': a reference with that name already exists.; class=Reference (4); code=Exists (-4)",
        code: 'Exists',
      });
      assert.deepStrictEqual([fx.git('rev-parse', 'side'), fx.git('rev-parse', 'plain')], [ids.c1, ids.c2]);
      const replaced = lookup(repo, 'refs/heads/side').rename('refs/heads/plain', true, 'x');
      assert.deepStrictEqual([replaced.name(), replaced.target()], ['refs/heads/plain', ids.c1]);
      assert.deepStrictEqual([refExists(fx, 'refs/heads/side'), fx.git('rev-parse', 'plain')], [false, ids.c1]);
    });

    test('the branch HEAD names: HEAD follows, as with git branch -m', () => {
      const { fx, repo } = refRepo();
      repo.head().rename('refs/heads/trunk', false, 'rename');
      assert.strictEqual(fx.git('symbolic-ref', 'HEAD'), 'refs/heads/trunk');
      assert.strictEqual(repo.head().name(), 'refs/heads/trunk');
    });

    test('refused names leave every reference as it was', () => {
      const { fx, repo } = refRepo();
      const before = fx.git('show-ref');
      const long = `refs/heads/${'a/'.repeat(100000)}a`;
      const cases = [
        ['refs/heads/a\0b', 'm', { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' }],
        ['refs/heads/ok', 'log\0', { message: `libgit2 error: ${NUL_TEXT}`, code: 'GenericError' }],
        ['refs/heads/a..b', 'm', { message: "libgit2 error: the given reference name 'refs/heads/a..b' is not valid; class=Reference (4); code=InvalidSpec (-12)", code: 'InvalidSpec' }],
        // Refused before libgit2 normalizes it (in time quadratic in its length).
        [long, 'm', { message: `libgit2 error: the given reference name '${echoed(long)}' is not valid; class=Reference (4); code=InvalidSpec (-12)`, code: 'InvalidSpec' }],
      ];
      for (const [name, log, expected] of cases) {
        assert.deepStrictEqual(errorOf(() => lookup(repo, 'refs/heads/plain').rename(name, false, log)), expected, name.slice(0, 30));
      }
      assert.strictEqual(fx.git('show-ref').replace(/^.* refs\/probe\/.*\n?/gm, ''), before);
    });

    test('arguments are read before the repository is touched', () => {
      const { repo } = refRepo();
      const ref = repo.head();
      repo.dispose();
      assert.strictEqual(errorOf(() => ref.rename('refs/heads/x', false)).code, 'StringExpected');
      assert.strictEqual(errorOf(() => ref.rename('refs/heads/x', 'yes', 'm')).code, 'BooleanExpected');
      assert.deepStrictEqual(errorOf(() => ref.rename('refs/heads/x', false, 'm')), DISPOSED);
    });
  });

  test('isValidName needs no repository and agrees with git for multi-level names', () => {
    const { fx } = refRepo();
    const cases = [
      ['refs/heads/main', true], ['refs/heads/-x', true], ['refs/tags/v1.0', true], ['refs/heads/\u00e9', true],
      ['refs/heads/a..b', false], ['refs/heads/x.lock', false], ['refs/heads/a b', false], ['refs/heads/a~b', false],
      ['refs/heads/', false], ['/refs/heads/x', false], ['refs/heads/a@{b', false], [`refs/heads/${'x'.repeat(100)}`, true],
    ];
    for (const [name, valid] of cases) {
      assert.strictEqual(git.Reference.isValidName(name), valid, name);
      let gitValid = true;
      try { fx.git('check-ref-format', name); } catch { gitValid = false; }
      assert.strictEqual(gitValid, valid, `git: ${name}`);
    }
    // One-level names: libgit2 takes only the upper-case ones (HEAD, FETCH_HEAD).
    const oneLevel = [['HEAD', true], ['FETCH_HEAD', true], ['main', false], ['', false], ['a\0b', false],
      [`refs/heads/${'x'.repeat(5000)}`, false], [`refs/heads/${'a/'.repeat(100000)}a`, false]];
    for (const [name, valid] of oneLevel) assert.strictEqual(git.Reference.isValidName(name), valid, name.slice(0, 30));
    assert.strictEqual(errorOf(() => git.Reference.isValidName(null)).code, 'StringExpected');
  });

  test('a reference whose name is not UTF-8 answers null for its names', () => {
    const { fx, ids, repo } = refRepo();
    fs.writeFileSync(path.join(fx.gitDir, 'HEAD'), Buffer.concat([Buffer.from('ref: refs/heads/'), ODD, Buffer.from('\n')]));
    const head = repo.head();
    assert.deepStrictEqual([head.name(), head.shorthand(), head.target(), head.isBranch()], [null, null, ids.c1, true]);
    assert.strictEqual(head.resolve().name(), null);
  });
});

describe('Branch', () => {
  test('local and remote-tracking branches: names and references as git lists them', () => {
    const { fx, repo } = refRepo();
    const listed = fx.git('for-each-ref', '--format=%(refname) %(refname:short)', 'refs/heads', 'refs/remotes').split('\n');
    const names = repo.branches().map((b) => `${b.referenceName()} ${b.name()}`);
    assert.deepStrictEqual(names, listed.filter((l) => !l.includes('\ufffd')));
    for (const [name, type, full] of [['main', Local, 'refs/heads/main'], ['origin/side', Remote, 'refs/remotes/origin/side']]) {
      const b = repo.findBranch(name, type);
      assert.deepStrictEqual([b.name(), b.referenceName()], [name, full]);
      const ref = b.get();
      assert.ok(ref instanceof git.Reference);
      assert.deepStrictEqual([ref.name(), ref.kind(), ref.target()], [full, 0, fx.git('rev-parse', full)]);
    }
  });

  test('upstream: a Branch, or null when there is none', () => {
    const { fx, repo } = refRepo();
    const gitUpstream = (b) => {
      try { return fx.git('rev-parse', '--symbolic-full-name', `${b}@{upstream}`); } catch { return null; }
    };
    for (const [name, expected] of [['main', 'refs/remotes/origin/main'], ['side', 'refs/heads/main'], ['feature', null], ['plain', null]]) {
      const up = repo.findBranch(name, Local).upstream();
      assert.strictEqual(up && up.referenceName(), expected, name);
      assert.strictEqual(gitUpstream(name), expected, name);
      if (up) assert.ok(up instanceof git.Branch);
    }
    // An upstream whose name is not UTF-8.
    const odd = repo.findBranch('odd', Local).upstream();
    assert.deepStrictEqual([odd.name(), odd.referenceName(), odd.get().target()], [null, null, fx.git('rev-parse', 'side')]);
  });

  test('a remote-tracking branch has no upstream to ask for', () => {
    const { repo } = refRepo();
    assert.deepStrictEqual(errorOf(() => repo.findBranch('origin/main', Remote).upstream()), {
      message: "Get upstream branch failed: reference 'refs/remotes/origin/main' is not a local branch.; class=Invalid (3)",
      code: 'GenericError',
    });
  });

  test('isHead follows HEAD; an unborn or detached HEAD names no branch', () => {
    const { fx, repo } = refRepo();
    const heads = () => ['main', 'side', 'origin/main'].map((n) => repo.findBranch(n, n.includes('/') ? Remote : Local).isHead());
    assert.deepStrictEqual(heads(), [true, false, false]);
    fx.checkout('side');
    assert.deepStrictEqual(heads(), [false, true, false]);
    fx.git('checkout', '-q', '--detach');
    assert.deepStrictEqual(heads(), [false, false, false]);
    fx.git('symbolic-ref', 'HEAD', 'refs/heads/unborn');
    assert.deepStrictEqual(heads(), [false, false, false]);
  });

  test('isHead fails when HEAD cannot be read, rather than answering false', () => {
    const { fx, repo } = refRepo();
    const main = repo.findBranch('main', Local);
    fs.writeFileSync(path.join(fx.gitDir, 'HEAD'), 'garbage\n');
    assert.deepStrictEqual(errorOf(() => main.isHead()), {
      message: 'libgit2 error: corrupted loose reference file: HEAD; class=Reference (4)',
      code: 'GenericError',
    });
  });

  test('delete removes local and remote-tracking branches, never the current one', () => {
    const { fx, ids, repo } = refRepo();
    for (const [name, type, full] of [['side', Local, 'refs/heads/side'], ['origin/side', Remote, 'refs/remotes/origin/side']]) {
      assert.strictEqual(repo.findBranch(name, type).delete(), undefined);
      assert.strictEqual(repo.findBranch(name, type), null, name);
      assert.strictEqual(refExists(fx, full), false, name);
    }
    assert.deepStrictEqual(errorOf(() => repo.findBranch('main', Local).delete()), {
      message: "libgit2 error: cannot delete branch 'refs/heads/main' as it is the current HEAD of the repository.; class=Reference (4)",
      code: 'GenericError',
    });
    assert.strictEqual(fx.git('rev-parse', 'main'), ids.c2);
  });

  test('renamed through its reference', () => {
    const { fx, ids, repo } = refRepo();
    const renamed = repo.findBranch('plain', Local).get().rename('refs/heads/renamed', false, 'rename');
    assert.strictEqual(renamed.name(), 'refs/heads/renamed');
    assert.strictEqual(repo.findBranch('plain', Local), null);
    assert.deepStrictEqual([repo.findBranch('renamed', Local).name(), fx.git('rev-parse', 'renamed')], ['renamed', ids.c2]);
  });

  test('findBranch refuses an overlong name in libgit2\'s words', () => {
    const { repo } = refRepo();
    for (const [type, kind] of [[Local, 'local'], [Remote, 'remote-tracking']]) {
      const name = `${'a/'.repeat(100000)}a`;
      assert.deepStrictEqual(errorOf(() => repo.findBranch(name, type)), {
        message: `Find branch [${echoed(name)}] failed: cannot locate ${kind} branch '${echoed(name)}'; class=Reference (4); code=InvalidSpec (-12)`,
        code: 'InvalidSpec',
      });
    }
    // The same words libgit2 uses for a name it refuses itself.
    assert.deepStrictEqual(errorOf(() => repo.findBranch('a..b', Local)).message,
      "Find branch [a..b] failed: cannot locate local branch 'a..b'; class=Reference (4); code=InvalidSpec (-12)");
  });
});

test('after dispose every instance method fails; Reference.isValidName still answers', () => {
  const { repo } = refRepo();
  const ref = repo.head();
  const sym = repo.referenceSymbolic('refs/custom/s', 'refs/heads/main', false, 'x');
  const branch = repo.findBranch('main', Local);
  repo.dispose();
  const calls = [
    ...['isBranch', 'isNote', 'isRemote', 'isTag', 'kind', 'name', 'peelToTree', 'resolve', 'shorthand', 'symbolicTarget', 'target', 'targetPeel']
      .map((m) => () => ref[m]()),
    () => sym.symbolicTarget(),
    ...['delete', 'get', 'isHead', 'name', 'referenceName', 'upstream'].map((m) => () => branch[m]()),
  ];
  for (const f of calls) assert.deepStrictEqual(errorOf(f), DISPOSED, f.toString());
  assert.strictEqual(git.Reference.isValidName('refs/heads/main'), true);
});

test('a method called on an object of another class fails to unwrap', () => {
  const { repo } = refRepo();
  const ref = repo.head();
  const branch = repo.findBranch('main', Local);
  const unwrap = (cls) => ({ code: 'InvalidArg', message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value` });
  assert.throws(() => git.Reference.prototype.name.call(branch), unwrap('Reference'));
  assert.throws(() => git.Branch.prototype.name.call(ref), unwrap('Branch'));
  for (const [cls, method] of [['Reference', 'name'], ['Reference', 'rename'], ['Branch', 'name'], ['Branch', 'delete']]) {
    const args = method === 'rename' ? ['refs/heads/x', false, 'm'] : [];
    assert.deepStrictEqual(errorOf(() => impostor(cls)[method](...args)), {
      message: `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`,
      code: 'InvalidArg',
    }, `${cls}.${method}`);
  }
});

test('the class members, with isValidName static on Reference', () => {
  assert.deepStrictEqual(Object.keys(git.Reference.prototype), ['isBranch', 'isNote', 'isRemote', 'isTag', 'kind', 'name',
    'peelToTree', 'rename', 'resolve', 'shorthand', 'symbolicTarget', 'target', 'targetPeel']);
  assert.deepStrictEqual(Object.keys(git.Branch.prototype), ['delete', 'get', 'isHead', 'name', 'referenceName', 'upstream']);
  const d = Object.getOwnPropertyDescriptor(git.Reference, 'isValidName');
  assert.deepStrictEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', false, false, false]);
  for (const cls of ['Reference', 'Branch']) assert.throws(() => new git[cls](), { message: NO_CONSTRUCTOR });
});

test('results keep what they point into alive: a Tree its Reference, a Reference or Branch the Repository', () => {
  const { fx } = refRepo();
  const result = inChild(`
    let repo = new addon.Repository(dir);
    let ref = repo.head();
    const tree = ref.peelToTree();
    const upstream = repo.findBranch('main', addon.BranchType.Local).upstream();
    const resolved = repo.referenceSymbolic('refs/custom/s', 'refs/heads/main', false, 'x').resolve();
    const weakRef = new WeakRef(ref);
    const weakRepo = new WeakRef(repo);
    ref = null;
    repo = null;
    const gone = await fixture.collectUntil(() => weakRef.deref() === undefined || weakRepo.deref() === undefined, 10);
    return { gone, tree: tree.id(), upstream: upstream.referenceName(), resolved: resolved.name() };
  `, { dir: fx.dir });
  assert.deepStrictEqual(result, {
    gone: false, tree: fx.git('rev-parse', 'HEAD^{tree}'), upstream: 'refs/remotes/origin/main', resolved: 'refs/heads/main',
  });
});
