'use strict';
// Config: numbers at the safe-integer and 64-bit limits, strings, booleans,
// entries with their levels, snapshots and openDefault. libgit2 reads HOME
// and XDG_CONFIG_HOME when the module loads, so every case runs the module
// in a child process whose home is a scratch directory.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Fixture, makeHome, runGit, inChild } = require('./helpers/git-fixture');
const { DISPOSED, NO_CONSTRUCTOR } = require('./helpers/messages');

// Runs `fn(addon, args)` in a child process and answers what it returned.
// `outcome(f)` in the child answers f's result (BigInts as "<digits>n",
// undefined as "undefined") or { message, code } of what it threw.
const OUTCOME =
  'const outcome = (f) => { try { const v = f(); return typeof v === "bigint" ? `${v}n` : v === undefined ? "undefined" : v; }' +
  ' catch (e) { return { message: e.message, code: e.code }; } };';
const withOutcome = (fn, args = {}, options = {}) => inChild(fn, args, { beforeLoad: OUTCOME, ...options });

const NUL_ERROR = {
  message: 'libgit2 error: data contained a nul byte that could not be represented as a string',
  code: 'GenericError',
};
const notFound = (name) => ({
  message: `libgit2 error: config value '${name}' was not found; class=Config (7); code=NotFound (-3)`,
  code: 'NotFound',
});
const exceeds = (name, v) => ({
  message: `Config value for \`${name}\` (${v}) exceeds Number.MAX_SAFE_INTEGER; use getBigInt`,
  code: 'InvalidArg',
});
const notSafe = (name, v) => ({
  message: `Config value for \`${name}\` (${v}) must be an integer within the JS safe-integer range; use setBigInt`,
  code: 'InvalidArg',
});
const notInt64 = (name) => ({
  message: `BigInt value for \`${name}\` does not fit in a 64-bit signed integer`,
  code: 'InvalidArg',
});

// The repository's own value of `key` as git reads it, or null.
function gitValue(fx, key) {
  try {
    return fx.git('config', '--local', '--get', key);
  } catch {
    return null;
  }
}

describe('Config numbers', () => {
  test('getNumber answers safe integers and points to getBigInt beyond them; getBigInt is exact', () => {
    const fx = new Fixture();
    const values = {
      'n.max': '9007199254740991',
      'n.min': '-9007199254740991',
      'n.over': '9007199254740992',
      'n.under': '-9007199254740992',
      'n.top': '9223372036854775807',
      'n.bottom': '-9223372036854775808',
      'n.kilo': '2k',
      'n.bad': 'abc',
    };
    for (const [k, v] of Object.entries(values)) fx.config(k, v);
    const notInteger = { message: "libgit2 error: failed to parse 'abc' as an integer; class=Config (7)", code: 'GenericError' };
    const got = withOutcome((addon, { dir, keys }) => {
      const c = new addon.Repository(dir).config();
      return keys.map((k) => [outcome(() => c.getNumber(k)), outcome(() => c.getBigInt(k))]);
    }, { dir: fx.dir, keys: Object.keys(values) });
    assert.deepStrictEqual(got, [
      [9007199254740991, '9007199254740991n'],
      [-9007199254740991, '-9007199254740991n'],
      [exceeds('n.over', '9007199254740992'), '9007199254740992n'],
      [exceeds('n.under', '-9007199254740992'), '-9007199254740992n'],
      [exceeds('n.top', '9223372036854775807'), '9223372036854775807n'],
      [exceeds('n.bottom', '-9223372036854775808'), '-9223372036854775808n'],
      [2048, '2048n'],
      [notInteger, notInteger],
    ]);
  });

  test('a size suffix whose product leaves 64 bits is refused, as git refuses it', () => {
    const fx = new Fixture();
    const values = {
      'n.gfits': ['8589934591g', '9223372035781033984'],
      'n.mfits': ['-8796093022207m', '-9223372036853727232'],
      'n.gover': ['9000000000g', null],
      'n.gedge': ['8589934592g', null],
      'n.mover': ['-8796093022209m', null],
      'n.kover': ['9007199254740992k', null],
      'n.trailing': ['1kx', null],
    };
    for (const [k, [v]] of Object.entries(values)) fx.config(k, v);
    const outOfRange = (v) => ({ message: `libgit2 error: failed to parse '${v}' as an integer: out of range; class=Config (7)`, code: 'GenericError' });
    const notInteger = (v) => ({ message: `libgit2 error: failed to parse '${v}' as an integer; class=Config (7)`, code: 'GenericError' });
    const got = withOutcome((addon, { dir, keys }) => {
      const c = new addon.Repository(dir).config();
      return keys.map((k) => outcome(() => c.getBigInt(k)));
    }, { dir: fx.dir, keys: Object.keys(values) });
    const expected = Object.entries(values).map(([k, [v, n]]) => {
      let gitSays;
      try { gitSays = fx.git('config', '--int', k); } catch { gitSays = null; }
      assert.strictEqual(gitSays, n, `git: ${k}`);
      if (n !== null) return `${n}n`;
      return k === 'n.trailing' ? notInteger(v) : outOfRange(v);
    });
    assert.deepStrictEqual(got, expected);
    const number = withOutcome((addon, { dir }) => outcome(() => new addon.Repository(dir).config().getNumber('n.gover')), { dir: fx.dir });
    assert.deepStrictEqual(number, outOfRange('9000000000g'));
  });

  test('setNumber writes safe integers and refuses every other number with its shortest text', () => {
    const fx = new Fixture();
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      const cases = [
        ['w.max', 9007199254740991],
        ['w.min', -9007199254740991],
        ['w.zero', -0],
        ['w.half', 1.5],
        ['w.tenth', 0.1],
        ['w.nan', NaN],
        ['w.inf', Infinity],
        ['w.ninf', -Infinity],
        ['w.over', 2 ** 53],
        ['w.under', -(2 ** 53)],
        ['w.big', 1e21],
      ];
      return {
        results: cases.map(([k, v]) => outcome(() => c.setNumber(k, v))),
        notNumber: outcome(() => c.setNumber('w.str', '1')).code,
      };
    }, { dir: fx.dir });
    assert.deepStrictEqual(got.results, [
      'undefined',
      'undefined',
      'undefined',
      notSafe('w.half', '1.5'),
      notSafe('w.tenth', '0.1'),
      notSafe('w.nan', 'NaN'),
      notSafe('w.inf', 'inf'),
      notSafe('w.ninf', '-inf'),
      notSafe('w.over', '9007199254740992'),
      notSafe('w.under', '-9007199254740992'),
      notSafe('w.big', `1${'0'.repeat(21)}`),
    ]);
    assert.strictEqual(got.notNumber, 'NumberExpected');
    assert.deepStrictEqual(
      ['w.max', 'w.min', 'w.zero', 'w.half', 'w.nan', 'w.over'].map((k) => gitValue(fx, k)),
      ['9007199254740991', '-9007199254740991', '0', null, null, null],
    );
  });

  test('setBigInt carries the whole 64-bit range and refuses what lies beyond it', () => {
    const fx = new Fixture();
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      const cases = [
        ['b.zero', 0n],
        ['b.min', -9223372036854775808n],
        ['b.max', 9223372036854775807n],
        ['b.small', -5n],
        ['b.over', 9223372036854775808n],
        ['b.under', -9223372036854775809n],
        ['b.wide', 2n ** 64n],
        ['b.wideNeg', -(2n ** 64n)],
      ];
      const results = cases.map(([k, v]) => outcome(() => c.setBigInt(k, v)));
      return {
        results,
        back: ['b.zero', 'b.min', 'b.max', 'b.small'].map((k) => outcome(() => c.getBigInt(k))),
        plain: outcome(() => c.setBigInt('b.plain', 1)),
      };
    }, { dir: fx.dir });
    assert.deepStrictEqual(got.results, [
      'undefined', 'undefined', 'undefined', 'undefined',
      notInt64('b.over'), notInt64('b.under'), notInt64('b.wide'), notInt64('b.wideNeg'),
    ]);
    assert.deepStrictEqual(got.back, ['0n', '-9223372036854775808n', '9223372036854775807n', '-5n']);
    assert.deepStrictEqual(got.plain, { message: '', code: 'BigintExpected' });
    assert.deepStrictEqual(
      ['b.zero', 'b.min', 'b.max', 'b.over', 'b.wide', 'b.plain'].map((k) => gitValue(fx, k)),
      ['0', '-9223372036854775808', '9223372036854775807', null, null, null],
    );
  });
});

describe('Config strings, booleans and removal', () => {
  test('every getter of a missing entry throws NotFound; a NUL byte in a name writes nothing', () => {
    const fx = new Fixture();
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      const getters = ['getNumber', 'getBigInt', 'getString', 'getBoolean'];
      return {
        missing: getters.map((g) => outcome(() => c[g]('user.nam'))),
        nul: [
          ...getters.map((g) => outcome(() => c[g]('a.b\0c'))),
          outcome(() => c.setString('a.b\0c', 'v')),
          outcome(() => c.setString('a.b', 'v\0w')),
          outcome(() => c.setNumber('a.b\0c', 1)),
          outcome(() => c.setBigInt('a.b\0c', 1n)),
          outcome(() => c.setBoolean('a.b\0c', true)),
          outcome(() => c.removeEntry('a.b\0c')),
          outcome(() => c.entries('a\0')),
        ],
        removeMissing: outcome(() => c.removeEntry('no.such')),
      };
    }, { dir: fx.dir });
    assert.deepStrictEqual(got.missing, Array(4).fill(notFound('user.nam')));
    assert.deepStrictEqual(got.nul, Array(11).fill(NUL_ERROR));
    assert.deepStrictEqual(got.removeMissing, {
      message: "libgit2 error: could not find key 'no.such' to delete; class=Config (7); code=NotFound (-3)",
      code: 'NotFound',
    });
    assert.strictEqual(gitValue(fx, 'a.b'), null);
  });

  test('strings and booleans round-trip through git; setters and removeEntry answer undefined', () => {
    const fx = new Fixture();
    fx.config('s.word', 'yes');
    fx.config('s.off', 'off');
    fx.config('s.text', 'not a bool');
    fs.appendFileSync(path.join(fx.gitDir, 'config'), '[s]\n\tbare\n\traw = caf\xe9\n', 'latin1');
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      return {
        set: [c.setString('s.greeting', 'héllo wörld'), c.setBoolean('s.t', true), c.setBoolean('s.f', false)].map(String),
        strings: ['s.greeting', 's.bare', 's.word', 's.raw'].map((k) => outcome(() => c.getString(k))),
        booleans: ['s.word', 's.off', 's.t', 's.f', 's.bare', 's.text'].map((k) => outcome(() => c.getBoolean(k))),
        notBool: outcome(() => c.setBoolean('s.x', 1)).code,
        notString: outcome(() => c.setString('s.x', 1)).code,
        removed: String(c.removeEntry('s.word')),
        afterRemove: outcome(() => c.getString('s.word')),
      };
    }, { dir: fx.dir });
    assert.deepStrictEqual(got.set, ['undefined', 'undefined', 'undefined']);
    assert.deepStrictEqual(got.strings, [
      'héllo wörld',
      '',
      'yes',
      { message: 'libgit2 error: configuration value is not valid utf8', code: 'GenericError' },
    ]);
    assert.deepStrictEqual(got.booleans, [
      true, false, true, false, true,
      { message: "libgit2 error: failed to parse 'not a bool' as a boolean value; class=Config (7)", code: 'GenericError' },
    ]);
    assert.strictEqual(got.notBool, 'BooleanExpected');
    assert.strictEqual(got.notString, 'StringExpected');
    assert.strictEqual(got.removed, 'undefined');
    assert.deepStrictEqual(got.afterRemove, notFound('s.word'));
    assert.deepStrictEqual(
      ['s.greeting', 's.t', 's.f', 's.word'].map((k) => gitValue(fx, k)),
      ['héllo wörld', 'true', 'false', null],
    );
  });
});

describe('Config entries', () => {
  test('lists every level with its ConfigLevel, filters by pattern, leaves out non-UTF-8 entries', () => {
    const home = makeHome({ 'user.name': 'Global Person', 'g.only': 'global' });
    fs.mkdirSync(path.join(home, '.config', 'git'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config', 'git', 'config'), '[x]\n\tfromXdg = xdg\n');
    const fx = new Fixture({ home });
    fx.config('user.name', 'Local Person');
    fs.appendFileSync(
      path.join(fx.gitDir, 'config'),
      Buffer.concat([
        Buffer.from('[e]\n\tnovalue\n\tkept = ok\n\tbadvalue = '),
        Buffer.from([0xff, 0xfe]),
        Buffer.from('\n[e "caf'),
        Buffer.from([0xe9]),
        Buffer.from('"]\n\tkey = v\n'),
      ]),
    );
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      const all = c.entries();
      return {
        all,
        keys: Object.keys(all[0]),
        nullish: JSON.stringify(c.entries(null)) === JSON.stringify(all) && JSON.stringify(c.entries(undefined)) === JSON.stringify(all),
        user: c.entries('^user\\.'),
        e: c.entries('^e\\.'),
        none: c.entries('^nothing\\.'),
        badPattern: outcome(() => c.entries('[')),
        notString: outcome(() => c.entries(5)).code,
        levels: ['System', 'Xdg', 'Global', 'Local'].map((n) => addon.ConfigLevel[n]),
      };
    }, { dir: fx.dir }, { home });
    assert.deepStrictEqual(got.levels, [1, 2, 3, 4]);
    const L = { System: 1, Xdg: 2, Global: 3, Local: 4 };
    assert.deepStrictEqual(got.keys, ['name', 'value', 'level']);
    assert.ok(got.nullish);
    // The system file is the host's own (libgit2 reads it whatever git's
    // variables say): only the other levels are compared.
    const own = got.all.filter((e) => e.level !== L.System);
    assert.deepStrictEqual(own.filter((e) => e.level !== L.Local), [
      { name: 'x.fromxdg', value: 'xdg', level: L.Xdg },
      { name: 'user.name', value: 'Global Person', level: L.Global },
      { name: 'g.only', value: 'global', level: L.Global },
    ]);
    const local = own.filter((e) => e.level === L.Local);
    const gitLocal = fx.git('config', '--local', '--list').split('\n')
      .filter((l) => !l.startsWith('e.'))
      .map((l) => ({ name: l.slice(0, l.indexOf('=')), value: l.slice(l.indexOf('=') + 1), level: L.Local }));
    assert.deepStrictEqual(local.filter((e) => !e.name.startsWith('e.')), gitLocal);
    assert.deepStrictEqual(got.user, [
      { name: 'user.name', value: 'Global Person', level: L.Global },
      { name: 'user.name', value: 'Local Person', level: L.Local },
    ]);
    assert.deepStrictEqual(got.e, [
      { name: 'e.novalue', value: '', level: L.Local },
      { name: 'e.kept', value: 'ok', level: L.Local },
    ]);
    assert.deepStrictEqual(got.none, []);
    assert.deepStrictEqual(got.badPattern, { message: 'libgit2 error: Invalid regular expression; class=Regex (8)', code: 'GenericError' });
    assert.strictEqual(got.notString, 'StringExpected');
  });
});

describe('Config snapshots, disposal and openDefault', () => {
  test('a snapshot keeps the values of its moment and refuses writes', () => {
    const fx = new Fixture();
    fx.config('s.v', 'before');
    const got = withOutcome((addon, { dir }) => {
      const c = new addon.Repository(dir).config();
      const snap = c.snapshot();
      c.setString('s.v', 'after');
      c.setString('s.added', 'new');
      return {
        isConfig: snap instanceof addon.Config && snap !== c,
        snap: [outcome(() => snap.getString('s.v')), outcome(() => snap.getString('s.added'))],
        source: [c.getString('s.v'), c.getString('s.added')],
        write: outcome(() => snap.setString('s.v', 'x')),
        writeNumber: outcome(() => snap.setNumber('s.n', 1)),
        remove: outcome(() => snap.removeEntry('s.v')).code,
        snapOfSnap: outcome(() => snap.snapshot().getString('s.v')),
        sourceAfter: c.getString('s.v'),
      };
    }, { dir: fx.dir });
    const readOnly = (k) => ({ message: `libgit2 error: cannot set '${k}': the configuration is read-only; class=Config (7)`, code: 'GenericError' });
    assert.strictEqual(got.isConfig, true);
    assert.deepStrictEqual(got.snap, ['before', notFound('s.added')]);
    assert.deepStrictEqual(got.source, ['after', 'new']);
    assert.deepStrictEqual(got.write, readOnly('s.v'));
    assert.deepStrictEqual(got.writeNumber, readOnly('s.n'));
    assert.strictEqual(got.remove, 'GenericError');
    assert.strictEqual(got.snapOfSnap, 'before');
    assert.strictEqual(got.sourceAfter, 'after');
    assert.strictEqual(gitValue(fx, 's.v'), 'after');
  });

  test('after dispose every method of a repository Config and its snapshots throws; openDefault keeps working', () => {
    const home = makeHome({ 'user.name': 'Global Person' });
    const fx = new Fixture({ home });
    const got = withOutcome((addon, { dir }) => {
      const repo = new addon.Repository(dir);
      const c = repo.config();
      const snap = c.snapshot();
      const dflt = addon.Config.openDefault();
      const dfltSnap = dflt.snapshot();
      repo.dispose();
      const calls = [
        ['getNumber', ['a.b']], ['getBigInt', ['a.b']], ['getString', ['a.b']], ['getBoolean', ['a.b']],
        ['setNumber', ['a.b', 1]], ['setBigInt', ['a.b', 1n]], ['setString', ['a.b', 'v']], ['setBoolean', ['a.b', true]],
        ['removeEntry', ['a.b']], ['entries', []], ['snapshot', []],
      ];
      return {
        repoConfig: calls.map(([m, a]) => outcome(() => c[m](...a))),
        snapshot: calls.map(([m, a]) => outcome(() => snap[m](...a))),
        dflt: [dflt.getString('user.name'), dfltSnap.getString('user.name'), dflt.snapshot() instanceof addon.Config],
      };
    }, { dir: fx.dir }, { home });
    const disposed = DISPOSED;
    assert.deepStrictEqual(got.repoConfig, Array(11).fill(disposed));
    assert.deepStrictEqual(got.snapshot, Array(11).fill(disposed));
    assert.deepStrictEqual(got.dflt, ['Global Person', 'Global Person', true]);
  });

  test('openDefault reads and writes the user\'s files of the scratch home', () => {
    const home = makeHome({ 'user.name': 'Global Person' });
    const got = withOutcome((addon) => {
      const c = addon.Config.openDefault();
      const before = c.entries('^user\\.');
      c.setString('added.byModule', 'yes');
      return {
        isConfig: c instanceof addon.Config,
        before,
        after: c.getString('added.bymodule'),
        notConstructor: outcome(() => addon.Config.openDefault.call({})),
        noNew: outcome(() => new addon.Config()),
      };
    }, {}, { home });
    assert.strictEqual(got.isConfig, true);
    assert.deepStrictEqual(got.before, [{ name: 'user.name', value: 'Global Person', level: 3 }]);
    assert.strictEqual(got.after, 'yes');
    assert.deepStrictEqual(got.notConstructor, { message: 'Failed to create instance of class `openDefault`', code: 'InvalidArg' });
    assert.deepStrictEqual(got.noNew, { message: NO_CONSTRUCTOR });
    assert.strictEqual(runGit(home, home, ['config', '--global', 'added.byModule']), 'yes');
  });
});
