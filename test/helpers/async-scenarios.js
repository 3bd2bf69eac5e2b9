'use strict';
// Scenarios of test/async.test.js that must run in a process of their own
// (a one-thread worker pool, gc, raw environment bytes): run(NAME, ARGS), or
//   node async-scenarios.js NAME JSON-ARGS
// Either prints one JSON line with what the scenario saw.
const fs = require('node:fs');
const events = require('node:events');
const git = require('../..');

const HISTORY_QUERIES = [
  'getFileCreatedDate', 'getFileLastModifiedDate', 'getFileLatestModifiedDate', 'getFileLatestModified',
];
const PATHS = ['a.txt', 'b.txt', 'dir', 'dir/c.txt', 'gone.txt', 'merged.txt', 'side.txt', 'missing.txt', ''];

// What a call gave, in a form that compares by value, property order and
// kind of result included.
function outcome(fn) {
  try {
    return shape(fn());
  } catch (e) {
    return { error: e.message, code: e.code };
  }
}
async function outcomeAsync(promise) {
  try {
    return shape(await promise);
  } catch (e) {
    return { error: e.message, code: e.code, name: e.name };
  }
}
const sameOutcome = (a, b) => a.kind === b.kind && a.json === b.json && a.error === b.error && a.code === b.code;
function shape(v) {
  const kind = v === null ? 'null' : v instanceof Date ? 'Date' : typeof v;
  return { kind, json: JSON.stringify(v) };
}

// Every history call and its twin over the fixture's paths, plus the bulk
// query over all of them.
function calls() {
  const list = [];
  for (const m of HISTORY_QUERIES) for (const p of PATHS) list.push([m, [p]]);
  list.push(['getFilesLatestModified', [PATHS]]);
  list.push(['getFilesLatestModified', [['a.txt', 'a.txt', 'merged.txt']]]);
  return list;
}

const until = (cond) => new Promise((resolve) => {
  const poll = () => (cond() ? resolve() : setImmediate(poll));
  poll();
});

function errorOf(r) {
  return r.status === 'fulfilled' ? { fulfilled: r.value && r.value.constructor.name } : { message: r.reason.message, code: r.reason.code, name: r.reason.name };
}

const scenarios = {
  // One task done, one running, several queued behind it on one signal.
  async cancel({ history, wide, tmp }) {
    const repo = new git.Repository(history);
    const ac = new AbortController();
    let ownCalls = 0;
    const own = () => { ownCalls++; };
    ac.signal.onabort = own;
    const listenersBefore = events.getEventListeners(ac.signal, 'abort').length;
    const done = await repo.getFileLatestModifiedDateAsync('a.txt', ac.signal);
    const blockerDest = `${tmp}/blocker`;
    const blocker = git.Repository.cloneAsync(wide, blockerDest, ac.signal);
    await until(() => fs.existsSync(blockerDest));
    const queuedCloneDest = `${tmp}/queued-clone`;
    const queued = [
      repo.getFileCreatedDateAsync('a.txt', ac.signal),
      repo.getFileLastModifiedDateAsync('b.txt', ac.signal),
      repo.getFileLatestModifiedDateAsync('dir', ac.signal),
      repo.getFileLatestModifiedAsync('a.txt', ac.signal),
      repo.getFilesLatestModifiedAsync(['a.txt'], ac.signal),
      git.Repository.cloneAsync(history, queuedCloneDest, ac.signal),
    ];
    const unsignalled = repo.getFileCreatedDateAsync('b.txt');
    const listenersAdded = events.getEventListeners(ac.signal, 'abort').length - listenersBefore;
    ac.abort();
    const settled = await Promise.allSettled([blocker, ...queued, unsignalled]);
    // An aborted signal stops work before it is queued; the task after it
    // shows that the pool has drained past it.
    const lateDest = `${tmp}/late-clone`;
    const late = await Promise.allSettled([git.Repository.cloneAsync(history, lateDest, ac.signal)]);
    await repo.getFileCreatedDateAsync('a.txt');
    return {
      done,
      blocker: errorOf(settled[0]),
      queued: settled.slice(1, 1 + queued.length).map(errorOf),
      unsignalled: settled[settled.length - 1].value,
      queuedCloneWritten: fs.existsSync(queuedCloneDest),
      late: errorOf(late[0]),
      lateCloneWritten: fs.existsSync(lateDest),
      listenersAdded,
      ownCalls,
      onabortKept: ac.signal.onabort === own,
    };
  },

  // An object without addEventListener: the module's `onabort` cancels.
  async plain({ history, wide, tmp }) {
    const repo = new git.Repository(history);
    const signal = { onabort: 'theirs' };
    const blockerDest = `${tmp}/blocker`;
    const blocker = git.Repository.cloneAsync(wide, blockerDest);
    await until(() => fs.existsSync(blockerDest));
    const queued = [
      repo.getFileCreatedDateAsync('a.txt', signal),
      repo.getFileLatestModifiedDateAsync('a.txt', signal),
    ];
    const handler = typeof signal.onabort;
    signal.onabort();
    signal.onabort();  // a second abort finds nothing left to cancel
    const settled = await Promise.allSettled([blocker, ...queued]);
    return { handler, blocker: errorOf(settled[0]), queued: settled.slice(1).map(errorOf) };
  },

  // Many tasks at once on one repository, each equal to its twin.
  async flood({ history, copies }) {
    const repo = new git.Repository(history);
    const list = calls();
    const expected = list.map(([m, args]) => outcome(() => repo[m](...args)));
    const promises = [];
    const index = [];
    for (let k = 0; k < copies; k++) {
      list.forEach(([m, args], i) => {
        promises.push(outcomeAsync(repo[`${m}Async`](...args)));
        index.push(i);
      });
    }
    const got = await Promise.all(promises);
    const mismatches = [];
    got.forEach((g, n) => {
      const e = expected[index[n]];
      if (!sameOutcome(g, e)) {
        mismatches.push({ call: list[index[n]], expected: e, got: g });
      }
    });
    return { inFlight: promises.length, settled: got.length, mismatches: mismatches.slice(0, 5), mismatchCount: mismatches.length };
  },

  // Disposed, or collected, while its tasks wait and run.
  async dispose({ history }) {
    const list = calls();
    const reference = new git.Repository(history);
    const expected = list.map(([m, args]) => outcome(() => reference[m](...args)));
    const repo = new git.Repository(history);
    const disposedPromises = list.map(([m, args]) => outcomeAsync(repo[`${m}Async`](...args)));
    repo.dispose();
    const disposedThrows = outcome(() => repo.getFileCreatedDateAsync('a.txt'));
    let dropped = new git.Repository(history);
    const droppedPromises = list.map(([m, args]) => outcomeAsync(dropped[`${m}Async`](...args)));
    dropped = null;
    global.gc();
    const same = (got) => got.every((g, i) => sameOutcome(g, expected[i]));
    return {
      disposedThrows,
      disposedSame: same(await Promise.all(disposedPromises)),
      droppedSame: same(await Promise.all(droppedPromises)),
    };
  },

  // A git directory path and a namespace whose bytes are not UTF-8. The
  // namespace comes from GIT_NAMESPACE, set by the parent with raw bytes and
  // removed here before any task reopens the repository.
  async raw({ link }) {
    const repo = git.Repository.openExt(link, git.RepositoryOpenFlags.FromEnv, []);
    delete process.env.GIT_NAMESPACE;
    const list = calls();
    const results = [];
    for (const [m, args] of list) {
      results.push({ call: [m, args], sync: outcome(() => repo[m](...args)), async: await outcomeAsync(repo[`${m}Async`](...args)) });
    }
    return {
      path: repo.path(),
      namespace: repo.namespace(),
      latestA: await repo.getFileLatestModifiedDateAsync('a.txt'),
      mismatches: results.filter((r) => !sameOutcome(r.sync, r.async)),
    };
  },
};

function run(name, args) {
  scenarios[name](args).then(
    (r) => process.stdout.write(`${JSON.stringify(r)}\n`),
    (e) => {
      process.stderr.write(`${e.stack}\n`);
      process.exit(1);
    },
  );
}

if (require.main === module && process.argv[2]) run(process.argv[2], JSON.parse(process.argv[3] || '{}'));

module.exports = { run, PATHS };
