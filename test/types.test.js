'use strict';
// The type declarations (index.d.ts) and the ES module entry (index.mjs)
// against the module's surface table: the same exports, classes, static and
// instance members, constructors and enumeration members, so that neither can
// drift from the module. A sample using every class compiles under
// `tsc --strict`.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { pathToFileURL } = require('node:url');
const ts = require('typescript');
const { EXPORTS, ENUMS, CLASSES } = require('./helpers/surface-table');

const root = path.join(__dirname, '..');
const DTS = path.join(root, 'index.d.ts');
// Iteration members belong to each iterator object, not to its class.
const ITERATION = new Set(['next', 'return', 'throw', '[Symbol.iterator]']);

// What index.d.ts declares as values: functions, enumeration objects (with
// their members and literal values) and classes (with their members).
function declared() {
  const program = ts.createProgram([DTS], { strict: true, types: ['node'], noEmit: true });
  const checker = program.getTypeChecker();
  const file = program.getSourceFile(DTS);
  const out = { values: [], functions: [], enums: {}, classes: {} };
  for (const sym of checker.getExportsOfModule(checker.getSymbolAtLocation(file))) {
    if (!(sym.flags & ts.SymbolFlags.Value)) continue;
    const name = sym.getName();
    out.values.push(name);
    const decl = sym.valueDeclaration;
    if (ts.isFunctionDeclaration(decl)) {
      out.functions.push(name);
    } else if (ts.isVariableDeclaration(decl)) {
      const type = checker.getTypeOfSymbolAtLocation(sym, decl);
      out.enums[name] = Object.fromEntries(
        type.getProperties().map((p) => [p.getName(), checker.getTypeOfSymbolAtLocation(p, decl).value]),
      );
    } else if (ts.isClassDeclaration(decl)) {
      const members = [];
      let constructor = false;
      for (const m of decl.members) {
        if (ts.isConstructorDeclaration(m)) {
          const hidden = m.modifiers?.some((x) => x.kind === ts.SyntaxKind.PrivateKeyword);
          constructor = !hidden;
          continue;
        }
        const member = m.name.getText(file);
        const isStatic = m.modifiers?.some((x) => x.kind === ts.SyntaxKind.StaticKeyword) ?? false;
        if (!isStatic && ITERATION.has(member)) continue;
        members.push({ name: member, static: isStatic });
      }
      const iterable = decl.members.some((m) => m.name && m.name.getText(file) === '[Symbol.iterator]');
      out.classes[name] = { constructor, iterable, members };
    }
  }
  return out;
}

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : Number(a.static) - Number(b.static));

describe('index.d.ts', () => {
  const d = declared();

  test('declares exactly the exports of the module as values', () => {
    const expected = [...EXPORTS.map(([n]) => n), ...CLASSES.map((c) => c.name)].sort();
    assert.deepStrictEqual([...d.values].sort(), expected);
    assert.deepStrictEqual(
      d.functions.sort(),
      EXPORTS.filter(([, k]) => k === 'function').map(([n]) => n).sort(),
    );
  });

  test('declares every enumeration with its members and values', () => {
    assert.deepStrictEqual(d.enums, ENUMS);
  });

  test('declares every class with its constructor, iteration, static and instance members', () => {
    for (const c of CLASSES) {
      const got = d.classes[c.name];
      assert.ok(got, `class ${c.name} is declared`);
      assert.strictEqual(got.constructor, c.constructor, `${c.name}: constructor`);
      assert.strictEqual(got.iterable, c.iterable, `${c.name}: iterable`);
      const want = c.members.filter((m) => m.name !== 'constructor');
      assert.deepStrictEqual([...got.members].sort(byName), [...want].sort(byName), c.name);
    }
  });

  test('a sample using every class compiles under tsc --strict', () => {
    const tsc = require.resolve('typescript/bin/tsc');
    const sample = path.join(__dirname, 'types', 'sample.mts');
    const r = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'nodenext',
      '--moduleResolution', 'nodenext', '--target', 'es2022', '--types', 'node', sample], {
      cwd: root, encoding: 'utf8',
    });
    assert.strictEqual(r.stdout + r.stderr, '');
    assert.strictEqual(r.status, 0);
  });

  test('a sample with a wrong type does not compile', () => {
    // Shows the sample's check has teeth: the package's types are resolved, not taken as any.
    const tsc = require.resolve('typescript/bin/tsc');
    const fs = require('node:fs');
    const dir = fs.mkdtempSync(path.join(__dirname, 'types', '.tmp-'));
    try {
      const file = path.join(dir, 'wrong.mts');
      fs.writeFileSync(file, "import { Repository } from 'git-native';\nconst n: number = Repository.discover('.').path();\n");
      const r = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'nodenext',
        '--moduleResolution', 'nodenext', '--target', 'es2022', '--types', 'node', file], {
        cwd: root, encoding: 'utf8',
      });
      assert.match(r.stdout, /TS2322: Type 'string' is not assignable to type 'number'/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('index.mjs', () => {
  test('has a named export for every export of the module, and the module as default', async () => {
    const esm = await import(pathToFileURL(path.join(root, 'index.mjs')).href);
    const git = require('..');
    const names = Object.keys(esm).filter((k) => k !== 'default');
    assert.deepStrictEqual(names.sort(), Object.keys(git).sort());
    assert.strictEqual(esm.default, git);
    for (const n of names) assert.strictEqual(esm[n], git[n], n);
  });
});
