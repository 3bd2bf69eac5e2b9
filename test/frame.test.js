'use strict';
const { test, describe, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const git = require('..');
const { thrown } = require('./helpers/assert-helpers');
const { inChild } = require('./helpers/git-fixture');
const { NO_CONSTRUCTOR } = require('./helpers/messages');

const EXPORTS = [
  'diffBuffers', 'CloneLocal', 'RepositoryState', 'RepositoryOpenFlags', 'BranchType', 'ConfigLevel', 'Delta',
  'FileMode', 'DiffFlags', 'diffFlagsContains', 'ObjectType', 'Direction', 'FetchPrune', 'AutotagOption',
  'CredentialType', 'RemoteRedirect', 'RemoteUpdateFlags', 'credTypeContains', 'Sort', 'ReferenceType',
  'GitErrorCode', 'isGitError',
];
const CLASSES = [
  'RepoBuilder', 'TreeBuilder', 'Tag', 'Blob', 'Diff', 'Repository', 'GitBlameTask', 'GitCloneTask', 'GitCommitTask',
  'GitStatusTask', 'GitCreatedDateTask', 'GitModificationTask', 'GitBulkModificationTask', 'GitLastModifiedDateTask',
  'GitLatestModifiedDateTask', 'Tree', 'TreeIter', 'TreeEntry', 'Index', 'Branch', 'Commit', 'Config', 'Deltas',
  'DiffFile', 'DiffDelta', 'GitObject', 'Cred', 'Remote', 'PushOptions', 'FetchOptions', 'ProxyOptions',
  'RemoteCallbacks', 'RemotePushTask', 'RemoteFetchTask', 'RevWalk', 'Reference', 'Signature',
];

const ENUMS = {
  CloneLocal: [['Auto', 0], ['Local', 1], ['None', 2], ['NoLinks', 3]],
  RepositoryState: [['Clean', 0], ['Merge', 1], ['Revert', 2], ['RevertSequence', 3], ['CherryPick', 4],
    ['CherryPickSequence', 5], ['Bisect', 6], ['Rebase', 7], ['RebaseInteractive', 8], ['RebaseMerge', 9],
    ['ApplyMailbox', 10], ['ApplyMailboxOrRebase', 11]],
  RepositoryOpenFlags: [['NoSearch', 1], ['CrossFS', 2], ['Bare', 4], ['NoDotGit', 8], ['FromEnv', 16]],
  BranchType: [['Local', 0], ['Remote', 1]],
  ConfigLevel: [['ProgramData', 0], ['System', 1], ['Xdg', 2], ['Global', 3], ['Local', 4], ['Worktree', 5],
    ['App', 6], ['Highest', 7]],
  Delta: [['Unmodified', 0], ['Added', 1], ['Deleted', 2], ['Modified', 3], ['Renamed', 4], ['Copied', 5],
    ['Ignored', 6], ['Untracked', 7], ['Typechange', 8], ['Unreadable', 9], ['Conflicted', 10]],
  FileMode: [['Unreadable', 0], ['Tree', 1], ['Blob', 2], ['BlobGroupWritable', 3], ['BlobExecutable', 4],
    ['Link', 5], ['Commit', 6]],
  DiffFlags: [['Binary', 1], ['NotBinary', 2], ['ValidId', 4], ['Exists', 8]],
  ObjectType: [['Any', 0], ['Commit', 1], ['Tree', 2], ['Blob', 3], ['Tag', 4]],
  Direction: [['Fetch', 0], ['Push', 1]],
  FetchPrune: [['Unspecified', 0], ['On', 1], ['Off', 2]],
  AutotagOption: [['Unspecified', 0], ['Auto', 1], ['None', 2], ['All', 3]],
  CredentialType: [['UserPassPlaintext', 1], ['SshKey', 2], ['SshMemory', 64], ['SshCustom', 4], ['Default', 8],
    ['SshInteractive', 16], ['Username', 32]],
  RemoteRedirect: [['None', 0], ['Initial', 1], ['All', 2]],
  RemoteUpdateFlags: [['UpdateFetchHead', 1], ['ReportUnchanged', 2]],
  Sort: [['None', 0], ['Topological', 1], ['Time', 2], ['Reverse', 4]],
  ReferenceType: [['Direct', 0], ['Symbolic', 1], ['Unknown', 2]],
};

const ERROR_CODES = [
  'GenericError', 'NotFound', 'Exists', 'Ambiguous', 'BufSize', 'User', 'BareRepo', 'UnbornBranch', 'Unmerged',
  'NotFastForward', 'InvalidSpec', 'Conflict', 'Locked', 'Modified', 'Auth', 'Certificate', 'Applied', 'Peel', 'Eof',
  'Invalid', 'Uncommitted', 'Directory', 'MergeConflict', 'HashsumMismatch', 'IndexDirty', 'ApplyFail', 'Owner',
  'Timeout', 'InvalidArg',
];

describe('exports', () => {
  test('the 22 functions and enumerations, then the 37 classes, in order', () => {
    assert.deepStrictEqual(Object.keys(git), [...EXPORTS, ...CLASSES]);
    for (const c of CLASSES) assert.strictEqual(typeof git[c], 'function', c);
  });

  test('enumerations hold their members as read-only, hidden properties', () => {
    for (const [name, members] of Object.entries(ENUMS)) {
      const e = git[name];
      assert.deepStrictEqual(Object.keys(e), [], name);
      assert.strictEqual(JSON.stringify(e), '{}');
      assert.deepStrictEqual(Object.getOwnPropertyNames(e), members.map((m) => m[0]), name);
      for (const [member, value] of members) {
        const d = Object.getOwnPropertyDescriptor(e, member);
        assert.deepStrictEqual(d, { value, writable: false, enumerable: false, configurable: false }, `${name}.${member}`);
      }
    }
    assert.throws(() => { 'use strict'; git.BranchType.Remote = 5; }, TypeError);
    assert.strictEqual(git.BranchType.Remote, 1);
  });

  test('GitErrorCode members hold their own names', () => {
    assert.deepStrictEqual(Object.getOwnPropertyNames(git.GitErrorCode), ERROR_CODES);
    assert.deepStrictEqual(Object.keys(git.GitErrorCode), []);
    for (const c of ERROR_CODES) assert.strictEqual(git.GitErrorCode[c], c);
  });
});

describe('classes', () => {
  test('a class without a constructor cannot be made with new', () => {
    for (const c of ['Commit', 'Tree', 'TreeIter', 'GitBlameTask', 'GitCloneTask', 'RemoteFetchTask']) {
      const e = thrown(() => new git[c]());
      assert.strictEqual(e.message, NO_CONSTRUCTOR, c);
      assert.strictEqual('code' in e, false, c);
    }
  });

  test('static methods are hidden and read-only; instance methods are ordinary and sorted', () => {
    const statics = ['discover', 'init', 'initBare', 'openExt'];
    for (const s of statics) {
      const d = Object.getOwnPropertyDescriptor(git.Repository, s);
      assert.strictEqual(typeof d.value, 'function', s);
      assert.strictEqual(d.writable || d.enumerable || d.configurable, false, s);
      assert.strictEqual(s in git.Repository.prototype, false, s);
    }
    const names = Object.keys(git.Repository.prototype);
    assert.ok(names.includes('dispose') && names.includes('free'));
    assert.deepStrictEqual(names, [...names].sort());
    for (const n of names) {
      const d = Object.getOwnPropertyDescriptor(git.Repository.prototype, n);
      assert.strictEqual(d.writable && d.enumerable && d.configurable, true, n);
    }
  });

  test('a factory called on another class wraps a record the other class refuses', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-'));
    try {
      const obj = git.Repository.init.call(git.Commit, dir);
      assert.ok(obj instanceof git.Commit);
      // The object looks like a Commit, but a Commit method refuses the Repository record inside.
      if (git.Commit.prototype.id) {
        const e = thrown(() => obj.id());
        assert.strictEqual(e.code, 'InvalidArg');
        assert.strictEqual(e.message, 'Failed to unwrap exclusive reference of `Commit` type from napi value');
      }
      const plain = git.Repository.init.call(Object, path.join(dir, 'other'));
      assert.strictEqual(Object.getPrototypeOf(plain), Object.prototype);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('receivers', () => {
  const unwrapError = (cls) => `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`;

  test('a prototype method refuses any other `this` with the module\'s own unwrap error', async () => {
    const { makeRepo } = require('./helpers/git-fixture');
    const fx = makeRepo('one');
    const repo = new git.Repository(fx.dir);
    const commit = repo.findCommit(fx.ids[0]);
    // An AbortSignal the module has wrapped for a task: a wrap of its own that
    // is no record.
    const signal = new AbortController().signal;
    await repo.getFileCreatedDateAsync('one.txt', signal).catch(() => {});
    const receivers = [
      ['a plain object', {}], ['an array', []], ['a number', 1], ['a string', 'text'], ['a boolean', true],
      ['a BigInt', 1n], ['a symbol', Symbol('s')], ['undefined', undefined], ['null', null],
      ['a function', () => {}], ['a bare prototype', Object.create(git.Commit.prototype)],
      ['a Repository', repo], ['a Tree', commit.tree()], ['a Signature', commit.author()],
      ['a wrapped AbortSignal', signal],
    ];
    const methods = [
      ['Commit', 'id', []], ['Signature', 'name', []], ['RevWalk', 'pushHead', []], ['Repository', 'findCommit', [fx.ids[0]]],
    ];
    for (const [cls, method, args] of methods) {
      const fn = git[cls].prototype[method];
      for (const [what, self] of receivers) {
        if (self instanceof git[cls] && what !== 'a bare prototype') continue;
        const e = thrown(() => fn.call(self, ...args));
        assert.ok(!(e instanceof TypeError), `${cls}.${method} on ${what}`);
        assert.deepStrictEqual([e.message, e.code], [unwrapError(cls), 'InvalidArg'], `${cls}.${method} on ${what}`);
      }
    }
    // Still usable afterwards.
    assert.strictEqual(commit.id(), fx.ids[0]);
    repo.dispose();
  });

  test('a factory whose constructor hands back a wrapped object fails to initialize the class', () => {
    const out = inChild(`
      const { Signature, Config, Cred, Repository } = addon;
      const existing = new Signature('A', 'a@example.com', new Date(0));
      function HandsBack() { return existing; }
      const outcome = (f) => { try { f(); return 'no error'; } catch (e) { return [e.message, e.code]; } };
      return [
        ['now', outcome(() => Signature.now.call(HandsBack, 'A', 'a@example.com'))],
        ['openDefault', outcome(() => Config.openDefault.call(HandsBack))],
        ['username', outcome(() => Cred.username.call(HandsBack, 'user'))],
        ['sshKeyFromAgent', outcome(() => Cred.sshKeyFromAgent.call(HandsBack, 'user'))],
        ['sshKey', outcome(() => Cred.sshKey.call(HandsBack, 'user', null, '/nonexistent/key', null))],
        ['sshKeyFromMemory', outcome(() => Cred.sshKeyFromMemory.call(HandsBack, 'user', null, 'KEY', null))],
        ['userpassPlaintext', outcome(() => Cred.userpassPlaintext.call(HandsBack, 'user', 'secret'))],
        ['init', outcome(() => Repository.init.call(HandsBack, dir))],
        ['unchanged', existing.name()],
      ];`, { dir: fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-factory-')) });
    const expected = ['now', 'openDefault', 'username', 'sshKeyFromAgent', 'sshKey', 'sshKeyFromMemory',
      'userpassPlaintext', 'init'].map((name) => [name, [`Failed to initialize class \`${name}\``, 'InvalidArg']]);
    assert.deepStrictEqual(out, [...expected, ['unchanged', 'A']]);
  });
});

describe('argument conversions', () => {
  const cases = [
    ['a number for a string', () => git.Repository.init(5), 'StringExpected', 'Failed to convert JavaScript value `5` into string'],
    ['null for a string', () => git.Repository.init(null), 'StringExpected', 'Failed to convert JavaScript value `null` into string'],
    ['a missing string', () => git.Repository.init(), 'StringExpected', 'Failed to convert JavaScript value `undefined` into string'],
    ['an object for a string', () => git.Repository.init({ a: [1] }), 'StringExpected',
      'Failed to convert JavaScript value `Object {"a":[1]}` into string'],
    ['a function for a string', () => git.Repository.init(function named() {}), 'StringExpected',
      'Failed to convert JavaScript value `function named(..) ` into string'],
    ['a string for a number', () => git.Repository.openExt('/x', 'a', []), 'NumberExpected',
      'Failed to convert JavaScript value of type `string` into number'],
    ['a string for an array', () => git.Repository.openExt('/x', 0, 'abc'), 'ArrayExpected', 'Failed to get Array length'],
    ['a number inside an array', () => git.Repository.openExt('/x', 0, ['a', 1]), 'StringExpected',
      'Failed to convert JavaScript value `1` into string'],
    // Nothing is reserved for the length an array claims.
    ['an empty array of length 2^32-1', () => git.Repository.openExt('/x', 0, Object.assign([], { length: 2 ** 32 - 1 })),
      'StringExpected', 'Failed to convert JavaScript value `undefined` into string'],
  ];
  for (const [name, fn, code, message] of cases) {
    test(name, () => {
      const e = thrown(fn);
      assert.strictEqual(e.code, code);
      assert.strictEqual(e.message, message);
      assert.strictEqual(git.isGitError(e), code === 'InvalidArg');
    });
  }

  test('a Buffer argument takes any Uint8Array and names the wrong element type', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-buf-'));
    const repo = git.Repository.init(dir);
    try {
      assert.strictEqual(repo.blob(Buffer.from('x')), repo.blob(new Uint8Array([0x78])));
      const cases = [
        [new Int16Array(2), 'Int16'], [new Uint8ClampedArray(1), 'Uint8Clamped'], [new Float64Array(1), 'Float64'],
        [new BigUint64Array(1), 'BigUint64'], [new Int8Array(1), 'Int8'],
      ];
      for (const [value, kind] of cases) {
        const e = thrown(() => repo.blob(value));
        assert.strictEqual(e.code, 'InvalidArg', kind);
        assert.strictEqual(e.message, `Expected Uint8Array, got ${kind}Array`);
      }
      assert.strictEqual(thrown(() => repo.blob('x')).code, 'InvalidArg');
      assert.strictEqual(thrown(() => repo.blob(new DataView(new ArrayBuffer(1)))).code, 'InvalidArg');
    } finally {
      repo.dispose();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('describing a value never lets the describer throw', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    const getter = { get boom() { throw new Error('boom'); } };
    for (const v of [cyclic, { big: 1n }, getter]) {
      const e = thrown(() => git.Repository.init(v));
      assert.strictEqual(e.code, 'StringExpected');
      assert.strictEqual(e.message, 'Failed to convert JavaScript value `object` into string');
    }
  });

  test('an exception raised while reading an argument wins', () => {
    const e = thrown(() => git.Repository.init({ toJSON() { throw new Error('mine'); } }));
    assert.strictEqual(e.code, 'StringExpected');
    const arr = [];
    Object.defineProperty(arr, 0, { get() { throw new RangeError('getter'); } });
    arr.length = 1;
    const e2 = thrown(() => git.Repository.openExt('/x', 0, arr));
    assert.ok(e2 instanceof RangeError);
    assert.strictEqual(e2.message, 'getter');
  });
});

test('memory running out is reported in the same words by a call and by a task', (t) => {
  if (process.platform !== 'linux' || spawnSync('prlimit', ['--version']).status !== 0) {
    t.skip('needs Linux and prlimit');
    return;
  }
  // AddressSanitizer's allocator aborts instead of failing an allocation.
  if (/libasan/.test(process.env.LD_PRELOAD ?? '')) {
    t.skip('not under AddressSanitizer');
    return;
  }
  // The child caps its own address space a little above what it uses, then
  // hands over a 256 MB path: its copies cannot be made. The task copies it
  // once more on the worker; among the caps tried, some let the call pass
  // and the worker fail.
  const r = spawnSync(process.execPath, ['-e', `
    const g = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const { execFileSync } = require('node:child_process');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-oom-'));
    const repo = g.Repository.init(dir);
    const used = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const cap = (bytes) => execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + bytes + ':unlimited']);
    const outcome = (e) => e.code + ' ' + e.message;
    (async () => {
      await repo.blameFileAsync('warm').catch(() => {});
      const n = 256 * 1024 * 1024;
      const big = 'a'.repeat(n);
      big.charCodeAt(1);
      const base = used();
      const seen = { sync: [], task: [] };
      cap(base + n / 2);
      try { repo.blameFile(big); } catch (e) { seen.sync.push(outcome(e)); }
      for (let f = 1.6; f < 3.4; f += 0.2) {
        cap(Math.floor(base + f * n));
        let p;
        try { p = repo.blameFileAsync(big); } catch (e) { seen.sync.push(outcome(e)); continue; }
        try { await p; } catch (e) { seen.task.push(outcome(e)); }
      }
      cap('unlimited');
      repo.dispose();
      fs.rmSync(dir, { recursive: true, force: true });
      console.log(JSON.stringify(seen));
    })();
  `], { encoding: 'utf8', timeout: 120000, env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
  assert.strictEqual(r.status, 0, r.stderr);
  const out = r.stdout.trim();
  const seen = JSON.parse(out);
  const oom = 'GenericFailure Out of memory';
  assert.ok(seen.sync.length > 0 && seen.sync.every((o) => o === oom), out);
  assert.ok(seen.task.includes(oom), out);
  assert.ok(seen.task.every((o) => o === oom || o.includes('class=NoMemory')), out);
});

describe('module functions', () => {
  test('diffFlagsContains and credTypeContains', () => {
    const ok = [
      [git.diffFlagsContains, 15, 8, true], [git.diffFlagsContains, 7, 8, false], [git.diffFlagsContains, -1, 8, true],
      [git.diffFlagsContains, 15, 1.9, true], [git.credTypeContains, 96, 64, true], [git.credTypeContains, 31, 64, false],
    ];
    for (const [fn, a, b, want] of ok) assert.strictEqual(fn(a, b), want, `${fn.name}(${a}, ${b})`);
    const bad = [
      [git.diffFlagsContains, 3, 'DiffFlags'], [git.diffFlagsContains, 0, 'DiffFlags'], [git.diffFlagsContains, 16, 'DiffFlags'],
      [git.diffFlagsContains, -8, 'DiffFlags'], [git.credTypeContains, 128, 'CredentialType'],
      [git.credTypeContains, 3, 'CredentialType'],
    ];
    for (const [fn, flag, name] of bad) {
      const e = thrown(() => fn(15, flag));
      assert.strictEqual(e.code, 'InvalidArg');
      assert.strictEqual(e.message, `value \`${flag}\` does not match any variant of enum \`${name}\``);
    }
    const first = thrown(() => git.diffFlagsContains('15', 8));
    assert.strictEqual(first.code, 'NumberExpected');
    assert.strictEqual(first.message, 'Failed to convert JavaScript value of type `string` into number');
    const second = thrown(() => git.diffFlagsContains(15, '1'));
    assert.strictEqual(second.code, 'NumberExpected');
    assert.strictEqual(second.message,
      'Failed to convert napi value into enum `DiffFlags`. Failed to convert JavaScript value of type `string` into number');
  });

  test('isGitError', () => {
    const withCode = (code) => Object.assign(new Error('x'), { code });
    const throwing = new Error('x');
    Object.defineProperty(throwing, 'code', { get() { throw new Error('getter'); } });
    const cases = [
      [withCode('Locked'), true], [withCode('InvalidArg'), true], [withCode('GenericError'), true],
      [withCode('StringExpected'), false], [withCode('GenericFailure'), false], [withCode('Unknown'), false],
      [withCode('Cancelled'), false], [withCode('locked'), false], [withCode(' Locked'), false], [withCode(3), false],
      [new Error('x'), false], [{ code: 'NotFound' }, false], [undefined, false], [null, false], ['NotFound', false],
      [3, false], [throwing, false], [new TypeError('t'), false],
    ];
    cases.forEach(([v, want], i) => assert.strictEqual(git.isGitError(v), want, `case ${i}`));
    assert.strictEqual(git.isGitError(), false);
    const e = thrown(() => new git.Repository('/nonexistent/gn-frame'));
    assert.strictEqual(git.isGitError(e), true);
  });

  test('a libgit2 failure carries its context, class and code', () => {
    const e = thrown(() => new git.Repository('/nonexistent/gn-frame'));
    assert.strictEqual(e.code, 'NotFound');
    assert.match(e.message, /^Failed to open git repo: .*; class=Os \(2\); code=NotFound \(-3\)$/);
    assert.ok(e instanceof Error);
  });
});

describe('environments', () => {
  test('worker threads load the module, use it and drop it', () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-w-'));
    after(() => fs.rmSync(tmp, { recursive: true, force: true }));
    const script = `
      const { Worker } = require('node:worker_threads');
      const path = ${JSON.stringify(path.join(__dirname, '..'))};
      const code = 'const g = require(' + JSON.stringify(path) + ');' +
        'const r = g.Repository.init(require("node:path").join(' + JSON.stringify(${JSON.stringify(tmp)}) + ', "w" + require("node:worker_threads").threadId));' +
        'r.dispose(); require("node:worker_threads").parentPort.postMessage(Object.keys(g).length);';
      let done = 0;
      const n = 6;
      for (let i = 0; i < n; i++) {
        const w = new Worker(code, { eval: true });
        w.on('message', (m) => { if (m !== 59) { console.error('bad', m); process.exit(2); } });
        w.on('error', (e) => { console.error(e); process.exit(3); });
        w.on('exit', () => { if (++done === n) { require(path); console.log('ok'); } });
      }
    `;
    const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout.trim(), 'ok');
  });

  test('objects are finalized at collection and at teardown without a crash', () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gn-frame-fin-'));
    after(() => fs.rmSync(tmp, { recursive: true, force: true }));
    const script = `
      const g = require(${JSON.stringify(path.join(__dirname, '..'))});
      const os = require('node:os'), path = require('node:path'), fs = require('node:fs');
      const dir = ${JSON.stringify(tmp)};
      for (let i = 0; i < 200; i++) g.Repository.init(path.join(dir, 'r' + (i % 5)));
      globalThis.gc();
      setImmediate(() => { globalThis.gc(); globalThis.kept = g.Repository.init(path.join(dir, 'kept')); console.log('ok'); });
    `;
    const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout.trim(), 'ok');
  });
});
