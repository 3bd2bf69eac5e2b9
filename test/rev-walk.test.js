'use strict';
// RevWalk: sorting, starting points and hidden commits by id, reference,
// glob and range, first-parent simplification, reset, and failures during
// the walk; compared with git rev-list over the same history.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Repository, Sort } = require('..');
const { Fixture, BASE_TIME, inChild, ADDON } = require('./helpers/git-fixture');
const { thrown, errorOf } = require('./helpers/assert-helpers');
const { DISPOSED } = require('./helpers/messages');

// main: A - B ------- D - M
//            \           /
// side:       C - E ----'     (E is dated before A: time order and
//                              topological order differ)
function mergeHistory() {
  const fx = new Fixture();
  const ids = {};
  ids.A = fx.commit({ message: 'A', date: BASE_TIME + 1000 });
  ids.B = fx.commit({ message: 'B', date: BASE_TIME + 2000 });
  ids.C = fx.commit({ message: 'C', branch: 'side', date: BASE_TIME + 3000 });
  ids.E = fx.commit({ message: 'E', date: BASE_TIME + 500 });
  fx.checkout('main');
  ids.D = fx.commit({ message: 'D', date: BASE_TIME + 4000 });
  const at = `${BASE_TIME + 6000} +0000`;
  fx.gitWith({ env: { GIT_AUTHOR_DATE: at, GIT_COMMITTER_DATE: at } }, 'merge', '-q', '--no-ff', '-m', 'M', 'side');
  ids.M = fx.git('rev-parse', 'HEAD');
  fx.tag({ name: 'v-b', at: ids.B });
  fx.tag({ name: 'v-c', at: ids.C });
  const names = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
  return { fx, ids, letters: (list) => list.map((id) => names[id] ?? id).join('') };
}

const h = mergeHistory();
const walk = () => new Repository(h.fx.dir).revWalk();
const revList = (...args) => h.letters(h.fx.git('rev-list', ...args).split('\n').filter(Boolean));
const walked = (w) => h.letters([...w]);

describe('RevWalk sorting', () => {
  test('each sorting gives the order git rev-list gives', () => {
    const cases = [
      [Sort.None, revList('HEAD')],
      [Sort.Topological, revList('--topo-order', 'HEAD')],
      [Sort.Time, 'MDCBAE'],
      [Sort.Topological | Sort.Time, revList('--date-order', 'HEAD')],
      [Sort.Reverse, revList('--reverse', 'HEAD')],
      [Sort.Topological | Sort.Reverse, revList('--topo-order', '--reverse', 'HEAD')],
      [Sort.Time | Sort.Reverse, 'EABCDM'],
      [Sort.Topological | Sort.Time | Sort.Reverse, revList('--date-order', '--reverse', 'HEAD')],
      // Only the three low bits reach libgit2.
      [8, revList('HEAD')],
      [8 | Sort.Time, 'MDCBAE'],
      [2 ** 32 + Sort.Time, 'MDCBAE'],
    ];
    for (const [mode, expected] of cases) {
      assert.strictEqual(walked(walk().setSorting(mode).pushHead()), expected, `sorting ${mode}`);
    }
    assert.strictEqual(thrown(() => walk().setSorting('2')).code, 'NumberExpected');
  });

  test('simplifyFirstParent follows only the first parent of a merge', () => {
    assert.strictEqual(walked(walk().simplifyFirstParent().pushHead()), revList('--first-parent', 'HEAD'));
    assert.strictEqual(walked(walk().pushHead().simplifyFirstParent()), 'MDBA');
  });
});

describe('RevWalk starting points and hidden commits', () => {
  test('push and hide by id, reference, glob, HEAD and range match git rev-list', () => {
    const { ids } = h;
    // The walks are sorted as git's --date-order sorts.
    const dateOrder = (...args) => revList('--date-order', ...args);
    const cases = [
      ['push, hide', (w) => w.push(ids.M).hide(ids.C), dateOrder(ids.M, `^${ids.C}`)],
      ['hide keeps only what is not reachable', (w) => w.push(ids.D).hide(ids.E), dateOrder(ids.D, `^${ids.E}`)],
      ['pushRef', (w) => w.pushRef('refs/heads/side'), dateOrder('side')],
      ['pushRef of a tag', (w) => w.pushRef('refs/tags/v-c'), dateOrder('v-c')],
      ['hideRef', (w) => w.pushHead().hideRef('refs/heads/side'), dateOrder('HEAD', '^side')],
      ['pushGlob', (w) => w.pushGlob('refs/tags/*'), dateOrder('v-b', 'v-c')],
      ['pushGlob without refs/', (w) => w.pushGlob('tags/v-*'), dateOrder('v-b', 'v-c')],
      ['hideGlob', (w) => w.pushHead().hideGlob('refs/tags/*'), dateOrder('HEAD', '^v-b', '^v-c')],
      ['hideHead', (w) => w.pushRef('refs/heads/side').hideHead(), ''],
      ['hideHead below a tip', (w) => w.push(ids.M).hideHead(), ''],
      ['pushRange', (w) => w.pushRange(`${ids.C}..${ids.M}`), dateOrder(`${ids.C}..${ids.M}`)],
      ['pushRange of names', (w) => w.pushRange('side..main'), dateOrder('side..main')],
      ['pushGlob that matches nothing', (w) => w.pushGlob('refs/nothing/*'), ''],
    ];
    for (const [what, configure, expected] of cases) {
      const w = walk().setSorting(Sort.Topological | Sort.Time);
      assert.strictEqual(configure(w), w, what);
      assert.strictEqual(walked(w), expected, what);
    }
  });

  test('every configuring method returns the walk itself', () => {
    const w = walk();
    const chained = w.push(h.ids.M).hide(h.ids.A).pushRef('refs/heads/side').hideRef('refs/tags/v-b')
      .pushGlob('refs/heads/*').hideGlob('refs/tags/v-c').pushHead().hideHead().pushRange('side..main')
      .setSorting(Sort.Time).simplifyFirstParent().reset();
    assert.strictEqual(chained, w);
  });

  test('reset forgets starting points and hidden commits', () => {
    const w = walk().pushHead().hide(h.ids.B);
    assert.strictEqual(w.reset(), w);
    assert.deepStrictEqual(w.next(), { done: true });
    assert.strictEqual(walked(w.push(h.ids.D)), 'DBA');
  });

  test('failed configuring calls throw libgit2\'s text and leave the walk as it was', () => {
    const nul = 'libgit2 error: data contained a nul byte that could not be represented as a string';
    const cases = [
      ['pushRef', 'refs/heads/\0x', nul, 'GenericError'],
      ['hideRef', 'refs/heads/\0x', nul, 'GenericError'],
      ['pushGlob', 'refs/\0*', nul, 'GenericError'],
      ['hideGlob', 'refs/\0*', nul, 'GenericError'],
      ['pushRange', 'side..\0main', nul, 'GenericError'],
      ['pushRef', 'refs/heads/none', "libgit2 error: reference 'refs/heads/none' not found; class=Reference (4)", 'GenericError'],
      ['pushRange', 'main', 'libgit2 error: invalid revspec: range not provided; class=Invalid (3); code=InvalidSpec (-12)', 'InvalidSpec'],
      ['hide', 'xyz', 'Invalid oid: unable to parse OID - contains invalid characters; class=Invalid (3)', 'GenericError'],
      ['hide', '', 'Invalid oid: unable to parse OID - too short; class=Invalid (3)', 'GenericError'],
    ];
    for (const [method, arg, message, code] of cases) {
      const w = walk();
      assert.deepStrictEqual(errorOf(() => w[method](arg)), { message, code }, `${method}(${JSON.stringify(arg)})`);
      assert.deepStrictEqual([...w], [], method);
    }
    for (const method of ['hide', 'pushRef', 'hideRef', 'pushGlob', 'hideGlob', 'pushRange']) {
      assert.strictEqual(thrown(() => walk()[method](1)).code, 'StringExpected', method);
    }
  });

  test('after dispose every configuring method throws and next ends the walk', () => {
    const repo = new Repository(h.fx.dir);
    const w = repo.revWalk().pushHead();
    repo.dispose();
    const calls = [
      ['push', [h.ids.A]], ['hide', [h.ids.A]], ['pushRef', ['refs/heads/main']], ['hideRef', ['refs/heads/main']],
      ['pushGlob', ['refs/*']], ['hideGlob', ['refs/*']], ['pushHead', []], ['hideHead', []],
      ['pushRange', ['side..main']], ['reset', []], ['setSorting', [1]], ['simplifyFirstParent', []],
    ];
    for (const [m, args] of calls) {
      assert.deepStrictEqual(errorOf(() => w[m](...args)), DISPOSED, m);
    }
    assert.deepStrictEqual(w.next(), { done: true });
  });
});

describe('RevWalk failures during the walk', () => {
  test('a missing parent is thrown as a GitError and the walk stays finished', () => {
    const fx = new Fixture();
    const ids = [fx.commit({ message: 'one' }), fx.commit({ message: 'two' }), fx.commit({ message: 'three' })];
    fs.rmSync(path.join(fx.gitDir, 'objects', ids[1].slice(0, 2), ids[1].slice(2)));
    for (const sorting of [Sort.None, Sort.Time, Sort.Topological, Sort.Reverse]) {
      const w = new Repository(fx.dir).revWalk().setSorting(sorting).pushHead();
      const got = [];
      let error;
      for (let i = 0; i < 5 && !error; i++) {
        try {
          const r = w.next();
          if (r.done) break;
          got.push(r.value);
        } catch (e) {
          error = e;
        }
      }
      assert.ok(error, `sorting ${sorting}`);
      assert.strictEqual(error.message, `libgit2 error: object not found - no match for id (${ids[1]}); class=Odb (9); code=NotFound (-3)`);
      assert.strictEqual(error.code, 'NotFound');
      assert.ok(got.every((id) => id === ids[2]), `sorting ${sorting}`);
      // Finished, even when given new starting points.
      assert.deepStrictEqual(w.next(), { done: true });
      w.reset().push(ids[2]);
      assert.deepStrictEqual(w.next(), { done: true });
      assert.deepStrictEqual([...w], []);
    }
  });

  test('a walk run to its end starts again once given new starting points', () => {
    const w = walk().pushHead();
    const first = [...w];
    assert.strictEqual(first.length, 6);
    assert.deepStrictEqual(w.next(), { done: true });
    assert.deepStrictEqual([...w.pushHead()], first);
  });
});

describe('commits with odd committer lines', () => {
  // The walk reads only each commit's parents and committer time. The odd
  // commits are parents of one octopus merge (the walk reads them itself,
  // not through a lookup); each sits between two plain commits dated one
  // second either side of the time the walk must take from it.
  const AUTHOR = 'author A <a@example.com> 1 +0000\n';
  const sig = (t) => `C <c@example.com> ${t} +0000`;
  function oddHistory() {
    const fx = new Fixture();
    const tree = fx.writeTree([]);
    const root = fx.writeObject('commit', `tree ${tree}\n${AUTHOR}committer ${sig(-(2n ** 50n))}\n\nroot\n`);
    const write = (name, header, { crlf = false, parent = root } = {}) => {
      let head = `tree ${tree}\nparent ${parent}\n${header}`;
      if (crlf) head = head.replace(/\n/g, '\r\n');
      return fx.writeObject('commit', `${head}\n${name}\n`);
    };
    const tipOf = (parents, time) =>
      fx.writeObject('commit', `tree ${tree}\n${parents.map((p) => `parent ${p}\n`).join('')}${AUTHOR}committer ${sig(time)}\n\ntip\n`);
    return { fx, root, write, tipOf };
  }

  test('the walk orders them by the time libgit2 reads from them', () => {
    const { fx, root, write, tipOf } = oddHistory();
    const INT64_MAX = 2n ** 63n - 1n;
    const cases = [
      ['negative time', `${AUTHOR}committer ${sig(-100)}\n`, -100n],
      ['no time at all', `${AUTHOR}committer C <c@example.com>\n`, 0n],
      ['digits then letters', `${AUTHOR}committer C <c@example.com> 12x +0000\n`, 12n],
      ['largest time', `${AUTHOR}committer ${sig(INT64_MAX)}\n`, INT64_MAX],
      ['time past 32 bits', `${AUTHOR}committer ${sig(2n ** 32n + 5n)}\n`, 2n ** 32n + 5n],
      ['malformed zone', `${AUTHOR}committer C <c@example.com> 500 +zz\n`, 500n],
      ['angle brackets in the name', `${AUTHOR}committer A <b> C <c@example.com> 700 +0000\n`, 700n],
      ['two author lines', `${AUTHOR}author B <b@example.com> 2 +0000\ncommitter ${sig(800)}\n`, 800n],
      ['no author line', `committer ${sig(900)}\n`, 900n],
      ['CR before LF on the signature lines', `${AUTHOR.replace('\n', '\r\n')}committer ${sig(1100)}\r\n`, 1100n],
      ['spaces before the time', `${AUTHOR}committer C <c@example.com>   1200 +0000\n`, 1200n],
    ];
    const time = new Map([[root, -(2n ** 50n)]]);
    const name = new Map([[root, 'root']]);
    const parents = [];
    const add = (label, id, t) => {
      name.set(id, label);
      time.set(id, t);
      parents.push(id);
    };
    for (const [label, header, t] of cases) add(label, write(label, header), t);
    for (const t of new Set(cases.flatMap(([, , t]) => [t - 1n, t + 1n]).filter((t) => t < INT64_MAX))) {
      add(`plain ${t}`, write(`plain ${t}`, `${AUTHOR}committer ${sig(t)}\n`), t);
    }
    const tipTime = 2n ** 62n;
    const tip = tipOf(parents, tipTime);
    name.set(tip, 'tip');
    time.set(tip, tipTime);
    const want = [...time.keys()].sort((a, b) => (time.get(a) < time.get(b) ? 1 : -1)).map((id) => name.get(id));
    for (let round = 0; round < 2; round++) {
      const got = [...new Repository(fx.dir).revWalk().setSorting(Sort.Time).push(tip)].map((id) => name.get(id));
      assert.deepStrictEqual(got, want, `round ${round}`);
    }
    // Every parent of the octopus and their own parent, as git finds them.
    const all = new Repository(fx.dir).revWalk().setSorting(Sort.Time).push(tip);
    assert.deepStrictEqual([...all].sort(), fx.git('rev-list', tip).split('\n').filter(Boolean).sort());
  });

  test('a committer line libgit2 cannot read fails the walk with its text', () => {
    const { fx, write, tipOf } = oddHistory();
    const parse = (what) => `libgit2 error: failed to parse signature - ${what}; class=Invalid (3)`;
    const cases = [
      ['no committer line', AUTHOR, {}, parse("expected prefix doesn't match actual")],
      ['an empty header', '', {}, parse("expected prefix doesn't match actual")],
      ['a time that is no number', `${AUTHOR}committer C <c@example.com> abc +0000\n`, {}, parse('invalid Unix timestamp')],
      ['a sign alone', `${AUTHOR}committer C <c@example.com> - +0000\n`, {}, parse('invalid Unix timestamp')],
      ['a time past 64 bits', `${AUTHOR}committer C <c@example.com> 99999999999999999999 +0000\n`, {}, parse('invalid Unix timestamp')],
      ['no e-mail', `${AUTHOR}committer C c@example.com 5 +0000\n`, {}, parse('malformed e-mail')],
      ['a malformed extra author', `${AUTHOR}author broken\ncommitter ${sig(5)}\n`, {}, parse('malformed e-mail')],
      ['CR LF header lines', `${AUTHOR}committer ${sig(5)}\n`, { crlf: true }, parse("expected prefix doesn't match actual")],
    ];
    for (const [label, header, options, message] of cases) {
      const tip = tipOf([write(label, header, options)], 10);
      const e = thrown(() => [...new Repository(fx.dir).revWalk().setSorting(Sort.Time).push(tip)]);
      assert.strictEqual(e.message, message, label);
      assert.strictEqual(e.code, 'GenericError', label);
    }
    const tree = fx.writeTree([]);
    const unended = fx.writeObject('commit', `tree ${tree}\n${AUTHOR}committer ${sig(5)}`);
    const e = thrown(() => [...new Repository(fx.dir).revWalk().setSorting(Sort.Time).push(tipOf([unended], 10))]);
    assert.strictEqual(e.message, parse('no newline given'));
  });

  test('a shallow boundary cuts the parents the walk reads', () => {
    const { fx, root, write, tipOf } = oddHistory();
    const x = write('x', `${AUTHOR}committer ${sig(100)}\n`);
    const y = write('y', `${AUTHOR}committer ${sig(200)}\n`, { parent: x });
    const z = write('z', `${AUTHOR}committer ${sig(150)}\n`, { parent: root });
    const merge = tipOf([y, z, write('w', `${AUTHOR}committer ${sig(50)}\n`, { parent: x })], 300);
    const tip = write('after', `${AUTHOR}committer ${sig(400)}\n`, { parent: merge });
    fs.writeFileSync(path.join(fx.gitDir, 'shallow'), `${x}\n${z}\n`);
    const got = [...new Repository(fx.dir).revWalk().setSorting(Sort.Time).push(tip)];
    assert.deepStrictEqual(got, fx.git('rev-list', tip).split('\n').filter(Boolean));
    assert.ok(!got.includes(root));
  });
});

describe('walks that hide many commits', () => {
  // Three branches merged in turn, some commits dated before their parents.
  // Hidden commits are queued in the order given, so the order of the hides
  // must not change what a walk yields, nor its order.
  function branchyHistory() {
    const fx = new Fixture();
    let t = BASE_TIME;
    fx.commit({ message: 'root', date: (t += 100) });
    for (let round = 0; round < 4; round++) {
      for (const side of ['x', 'y']) {
        fx.checkout('main');
        fx.git('checkout', '-q', '-B', `${side}${round}`);
        for (let i = 0; i < 3; i++) fx.commit({ message: `${side}${round}.${i}`, date: i === 1 ? t - 5000 : (t += 100) });
      }
      fx.checkout('main');
      fx.commit({ message: `m${round}`, date: (t += 100) });
      for (const side of ['x', 'y']) {
        const at = `${(t += 100)} +0000`;
        fx.gitWith({ env: { GIT_AUTHOR_DATE: at, GIT_COMMITTER_DATE: at } }, 'merge', '-q', '--no-ff', '-m', `merge ${side}${round}`, `${side}${round}`);
      }
    }
    return fx;
  }

  test('every sorting yields what git rev-list yields, whatever the order of the hides', () => {
    const fx = branchyHistory();
    const list = (...args) => fx.git('rev-list', ...args).split('\n').filter(Boolean);
    const all = list('--date-order', 'HEAD');
    const everyOther = all.filter((_, i) => i % 2 === 1);
    const cases = [
      ['every other commit, newest first', (w) => everyOther.forEach((id) => w.hide(id)), ['HEAD', ...everyOther.map((id) => `^${id}`)]],
      ['every other commit, oldest first', (w) => [...everyOther].reverse().forEach((id) => w.hide(id)), ['HEAD', ...everyOther.map((id) => `^${id}`)]],
      ['every third commit, topological order', (w) => list('--topo-order', 'HEAD').filter((_, i) => i % 3 === 2).forEach((id) => w.hide(id)),
        ['HEAD', ...list('--topo-order', 'HEAD').filter((_, i) => i % 3 === 2).map((id) => `^${id}`)]],
      ['hideRef of each side branch', (w) => ['x1', 'y2', 'x3'].forEach((b) => w.hideRef(`refs/heads/${b}`)), ['HEAD', '^x1', '^y2', '^x3']],
      ['hideGlob of branches', (w) => w.hideGlob('refs/heads/y*'), ['HEAD', '--not', '--glob=refs/heads/y*']],
    ];
    for (const [what, hide, args] of cases) {
      const expected = list('--date-order', ...args);
      assert.ok(expected.length > 0 && expected.length < all.length, what);
      const walks = {};
      for (const sorting of [0, 1, 2, 3, 4, 5, 6, 7]) {
        const w = new Repository(fx.dir).revWalk().setSorting(sorting).pushHead();
        hide(w);
        walks[sorting] = [...w];
        assert.deepStrictEqual([...walks[sorting]].sort(), [...expected].sort(), `${what}, sorting ${sorting}`);
      }
      assert.deepStrictEqual(walks[Sort.Topological | Sort.Time], expected, what);
      for (const sorting of [0, 1, 2, 3]) {
        assert.deepStrictEqual(walks[sorting | Sort.Reverse], [...walks[sorting]].reverse(), `${what}, reversed ${sorting}`);
      }
    }
    const ranges = [[all[30], all[3]], [all[all.length - 2], 'HEAD'], ['x2', 'y3']];
    for (const [from, to] of ranges) {
      const expected = list('--date-order', `${from}..${to}`);
      const w = new Repository(fx.dir).revWalk().setSorting(Sort.Topological | Sort.Time).pushRange(`${from}..${to}`);
      assert.deepStrictEqual([...w], expected, `${from}..${to}`);
    }
    const firstParent = new Repository(fx.dir).revWalk().simplifyFirstParent().pushHead();
    everyOther.slice(10).forEach((id) => firstParent.hide(id));
    const fpExpected = list('--first-parent', 'HEAD', ...everyOther.slice(10).map((id) => `^${id}`));
    assert.deepStrictEqual([...firstParent].sort(), fpExpected.sort(), 'first parent');
  });
});

describe('long walks over packed histories', () => {
  // A sorted walk reads its commits ahead into the handle's cache on
  // several threads; a process whose objects come from the environment
  // reads them one by one. Both must answer alike, for the walk and for the
  // lookups after it, over merges and equal commit times.
  test('read ahead or not, the walks and the commits are the same', () => {
    const fx = mergeHistory().fx;
    for (let i = 0; i < 40; i++) fx.commit({ message: `c${i}\n\nbody ${i}`, date: BASE_TIME + 7000 + (i >> 2) });
    fx.git('gc', '-q');
    const body = `
      const { Repository, Sort } = addon;
      const out = [];
      for (const sorting of [Sort.Time, Sort.Time | Sort.Topological, Sort.Time | Sort.Reverse, Sort.None]) {
        const repo = new Repository(dir);
        const w = repo.revWalk().pushHead();
        w.setSorting(sorting);
        for (const id of w) {
          const c = repo.findCommit(id);
          out.push([sorting, id, c.summary(), c.author().name(), c.parentCount(), c.time().getTime()].join(' '));
        }
        // Again on the same handle, from the cache.
        out.push([...repo.revWalk().pushHead().setSorting(sorting)].join(' '));
        repo.dispose();
      }
      return out;`;
    const ahead = inChild(body, { dir: fx.dir });
    const plain = inChild(body, { dir: fx.dir }, { env: { GIT_ALTERNATE_OBJECT_DIRECTORIES: fx.dir } });
    assert.strictEqual(ahead.length, 4 * (46 + 1));
    assert.deepStrictEqual(ahead, plain);
  });
});

describe('reading a long walk ahead', () => {
  // On one processor the read-ahead costs more than the walk reading what it
  // needs: the native check pins itself to one, where the read-ahead must be
  // left out and the walk and the lookups stay as they were.
  test('pinned to one processor, the walk reads its commits itself', { skip: process.platform !== 'linux' }, () => {
    const fx = new Fixture();
    let stream = '';
    for (let i = 0; i < 6000; i++) {
      stream += `commit refs/heads/main\ncommitter C <c@example.com> ${BASE_TIME + i} +0000\n`;
      stream += `data ${`commit ${i}\n`.length}\ncommit ${i}\n`;
      stream += `M 100644 inline f${i % 50}.txt\ndata ${`${i}\n`.length}\n${i}\n\n`;
    }
    fx.gitWith({ input: stream }, 'fast-import', '--quiet');
    fx.git('symbolic-ref', 'HEAD', 'refs/heads/main');
    fx.git('repack', '-adq');
    const bin = path.join(path.dirname(ADDON), 'walk_read_ahead_test');
    const r = spawnSync(bin, [fx.dir], { encoding: 'utf8' });
    assert.strictEqual(r.error, undefined);
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  });
});
