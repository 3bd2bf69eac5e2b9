'use strict';
// Compares a loaded module with surface-table.js and answers the first
// difference as a sentence, or null. Plain code without the test runner, so
// that a worker thread can run it against its own registration of the module.
const { EXPORTS, ENUMS, CLASSES, CONSTRUCT } = require('./surface-table');

const NO_CONSTRUCTOR = 'Class contains no `constructor`, can not new it!';
const METHOD = { writable: true, enumerable: true, configurable: true };
const STATIC = { writable: false, enumerable: false, configurable: false };
const CONSTANT = { writable: false, enumerable: false, configurable: false };
const EXPORT = { writable: true, enumerable: true, configurable: true };
// What every class prototype's `constructor` is, as for any JavaScript class.
const BACK_LINK = { writable: true, enumerable: false, configurable: true };
// The own keys of a function made by the host (a sloppy-mode function),
// before any static member.
// eslint-disable-next-line no-new-func
const FUNCTION_KEYS = Reflect.ownKeys(Function('return function () {}')());

const show = (v) => (typeof v === 'symbol' ? v.toString() : JSON.stringify(v));

function attributes(d) {
  return `writable ${d.writable}, enumerable ${d.enumerable}, configurable ${d.configurable}`;
}

function sameAttributes(d, want) {
  return d.writable === want.writable && d.enumerable === want.enumerable && d.configurable === want.configurable;
}

// The first place where two key lists part, as a sentence about `where`.
function keyDifference(where, got, want) {
  for (let i = 0; i < Math.max(got.length, want.length); i++) {
    if (got[i] === want[i]) continue;
    if (i >= got.length) return `${where}: the table's ${show(want[i])} (number ${i + 1}) is missing`;
    if (i >= want.length) return `${where}: ${show(got[i])} (number ${i + 1}) is not in the table`;
    return `${where}: number ${i + 1} is ${show(got[i])}, where the table has ${show(want[i])}`;
  }
  return null;
}

function exportDifference(mod) {
  const keys = Reflect.ownKeys(mod);
  const enumerable = Object.keys(mod);
  const d = keyDifference('exports (enumerable keys)', enumerable, keys.filter((k) => typeof k === 'string'));
  if (d) return d;
  if (keys.some((k) => typeof k === 'symbol')) return 'exports: has a symbol-keyed property';
  const head = keyDifference('exports', keys.slice(0, EXPORTS.length), EXPORTS.map(([name]) => name));
  if (head) return head;
  const want = new Set(CLASSES.map((c) => c.name));
  const rest = keys.slice(EXPORTS.length);
  for (const k of rest) {
    if (!want.has(k)) return `exports: ${show(k)} after the functions and enumerations is not a class of the table`;
    want.delete(k);
  }
  if (want.size) return `exports: class ${[...want][0]} is missing`;
  for (const k of keys) {
    const p = Object.getOwnPropertyDescriptor(mod, k);
    if (!sameAttributes(p, EXPORT)) return `exports.${k}: ${attributes(p)}, the table has ${attributes(EXPORT)}`;
  }
  for (const [name, kind] of EXPORTS) {
    const v = mod[name];
    if (kind === 'function') {
      if (typeof v !== 'function') return `${name}: a ${typeof v}, the table has a function`;
      if (v.name !== name) return `${name}: the function is named ${show(v.name)}`;
      continue;
    }
    if (typeof v !== 'object' || v === null) return `${name}: ${v === null ? 'null' : `a ${typeof v}`}, the table has an enumeration object`;
    if (Object.getPrototypeOf(v) !== Object.prototype) return `${name}: not a plain object`;
    const members = ENUMS[name];
    const d2 = keyDifference(`${name} members`, Reflect.ownKeys(v), Object.keys(members));
    if (d2) return d2;
    for (const [member, value] of Object.entries(members)) {
      const p = Object.getOwnPropertyDescriptor(v, member);
      if (!('value' in p)) return `${name}.${member}: an accessor, the table has a value`;
      if (p.value !== value) return `${name}.${member}: ${show(p.value)}, the table has ${show(value)}`;
      if (!sameAttributes(p, CONSTANT)) return `${name}.${member}: ${attributes(p)}, the table has ${attributes(CONSTANT)}`;
    }
  }
  return null;
}

function construction(mod, c, dir) {
  const C = mod[c.name];
  let made;
  let error;
  try {
    made = new C(...CONSTRUCT[c.name]?.(dir) ?? []);
  } catch (e) {
    error = e;
  }
  if (!c.constructor) {
    if (!error) return `${c.name}: new ${c.name}() made an object, the table has no constructor`;
    if (!(error instanceof Error) || error.message !== NO_CONSTRUCTOR) {
      return `${c.name}: new ${c.name}() threw ${show(error?.message ?? error)}, not the refusal of a class without a constructor`;
    }
    if ('code' in error) return `${c.name}: the refusal of new carries a code ${show(error.code)}`;
    return null;
  }
  if (error) return `${c.name}: new ${c.name}(...) threw ${show(error?.message ?? error)}, the table has a constructor`;
  if (Object.getPrototypeOf(made) !== C.prototype) return `${c.name}: new ${c.name}(...) is not an instance of it`;
  if (c.name === 'Repository') made.dispose();
  return null;
}

function classDifference(mod, c, iteratorPrototype, dir) {
  const C = mod[c.name];
  if (typeof C !== 'function') return `${c.name}: a ${typeof C}, the table has a class`;
  if (C.name !== c.name) return `${c.name}: the constructor is named ${show(C.name)}`;
  const proto = C.prototype;
  if (typeof proto !== 'object' || proto === null) return `${c.name}: has no prototype object`;

  const wantParent = c.iterable && iteratorPrototype ? iteratorPrototype : Object.prototype;
  const parent = Object.getPrototypeOf(proto);
  if (parent !== wantParent) {
    const named = (p) => (p === iteratorPrototype && p ? 'Iterator.prototype' : p === Object.prototype ? 'Object.prototype' : 'another object');
    return `${c.name}: the prototype's parent is ${named(parent)}, the table wants ${named(wantParent)}`;
  }

  const back = Object.getOwnPropertyDescriptor(proto, 'constructor');
  if (!back || back.value !== C) return `${c.name}.prototype.constructor is not ${c.name}`;
  if (!sameAttributes(back, BACK_LINK)) return `${c.name}.prototype.constructor: ${attributes(back)}`;

  const instance = c.members.filter((m) => !m.static && m.name !== 'constructor').map((m) => m.name);
  const statics = c.members.filter((m) => m.static).map((m) => m.name);
  if (c.members.some((m) => m.name === 'constructor') !== c.constructor) {
    return `${c.name}: the table's constructor column and member list disagree`;
  }
  const d = keyDifference(`${c.name}.prototype`, Reflect.ownKeys(proto).filter((k) => k !== 'constructor'), instance);
  if (d) return d;
  const own = Reflect.ownKeys(C);
  const base = keyDifference(`${c.name} (own keys of a function)`, own.slice(0, FUNCTION_KEYS.length), FUNCTION_KEYS);
  if (base) return base;
  const s = keyDifference(`${c.name} (static members)`, own.slice(FUNCTION_KEYS.length), statics);
  if (s) return s;
  for (const [holder, names, want, label] of [[proto, instance, METHOD, `${c.name}.prototype`], [C, statics, STATIC, c.name]]) {
    for (const name of names) {
      const p = Object.getOwnPropertyDescriptor(holder, name);
      if (typeof p.value !== 'function') return `${label}.${name}: not a method`;
      if (!sameAttributes(p, want)) return `${label}.${name}: ${attributes(p)}, the table has ${attributes(want)}`;
    }
  }
  return construction(mod, c, dir);
}

// Objects of the iterable classes answer the iteration protocol with
// members of their own; objects of other classes are not iterable.
function iterationDifference(mod, dir) {
  const repo = new mod.Repository(dir);
  try {
    const commit = repo.findCommit(repo.head().target());
    const tree = commit.tree();
    const diff = repo.diffTreeToTree(null, tree);
    const made = {
      TreeIter: tree.entries(), Deltas: diff.deltas(), RevWalk: repo.revWalk(),
      Repository: repo, Commit: commit, Tree: tree, Diff: diff,
    };
    for (const c of CLASSES) {
      const it = made[c.name];
      if (!it) {
        if (c.iterable) return `${c.name}: the check knows no object of this class`;
        continue;
      }
      if (Object.getPrototypeOf(it) !== mod[c.name].prototype) return `${c.name}: the object made for it is not an instance of it`;
      if (!c.iterable) {
        if (Symbol.iterator in it) return `${c.name}: an object is iterable, the table says it is not`;
        continue;
      }
      const keys = Object.keys(it);
      const missing = ['next', 'return', 'throw'].find((k) => !keys.includes(k));
      if (missing) return `${c.name}: an object has no own enumerable ${missing}`;
      if (!Object.prototype.hasOwnProperty.call(it, Symbol.iterator) || it[Symbol.iterator]() !== it) {
        return `${c.name}: an object is not its own iterator`;
      }
    }
  } finally {
    repo.dispose();
  }
  return null;
}

// `dir` is the working directory of a repository with at least one commit.
function surfaceDifference(mod, dir) {
  const iteratorPrototype = typeof globalThis.Iterator === 'function' ? globalThis.Iterator.prototype : null;
  const e = exportDifference(mod);
  if (e) return e;
  for (const c of CLASSES) {
    const d = classDifference(mod, c, iteratorPrototype, dir);
    if (d) return d;
  }
  return iterationDifference(mod, dir);
}

module.exports = { surfaceDifference };
