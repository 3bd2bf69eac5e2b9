'use strict';
// The README's examples, each saved unchanged as an ES module in a project
// that depends on this package and run with node in a fresh working
// directory with three commits; `remoteUrl` (a bare clone of it) and
// `target` (a path that does not exist yet) are their arguments.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { makeRepo, runGit, tempDir, isolatedEnv, BASE_TIME, STEP } = require('./helpers/git-fixture');

const README = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');

// The js blocks of the Examples section, by the heading above each.
function examples() {
  const section = README.split(/^## /m).find((s) => s.startsWith('Examples\n'));
  assert.ok(section, 'the README has an Examples section');
  const found = {};
  for (const part of section.split(/^### /m).slice(1)) {
    const title = part.slice(0, part.indexOf('\n'));
    const blocks = [...part.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
    assert.strictEqual(blocks.length, 1, `one example under "${title}"`);
    found[title] = blocks[0];
  }
  return found;
}

const iso = (n) => new Date((BASE_TIME + n * STEP) * 1000).toISOString();

function fixtures() {
  const fx = makeRepo(
    { files: { 'README.md': 'hello\n', 'src/index.js': '1\n' }, message: 'Start' },
    { files: { 'src/index.js': '2\n' }, message: 'Count to two' },
    { files: { 'README.md': 'hello again\n' }, message: 'Greet again' },
  );
  const remoteUrl = path.join(tempDir('gn-remote-'), 'origin.git');
  runGit(fx.dir, fx.home, ['clone', '-q', '--bare', fx.dir, remoteUrl]);
  return { fx, remoteUrl, target: path.join(tempDir('gn-clone-'), 'copy') };
}

// A project whose node_modules holds this package, as an install would.
let project;
function exampleProject() {
  if (!project) {
    project = tempDir('gn-readme-project-');
    fs.mkdirSync(path.join(project, 'node_modules'));
    fs.symlinkSync(path.join(__dirname, '..'), path.join(project, 'node_modules', 'git-native'), 'dir');
  }
  return project;
}

// The arguments each example takes.
const ARGS = {
  'Fetch and push': ({ remoteUrl }) => [remoteUrl],
  'Clone with a builder': ({ remoteUrl, target }) => [remoteUrl, target],
};

// Runs one example as a file in the fixture's working directory and answers
// its output lines; anything on standard error or a failure fails.
function run(title, code, f) {
  const file = path.join(fs.mkdtempSync(path.join(exampleProject(), 'example-')), 'example.mjs');
  fs.writeFileSync(file, code);
  const extra = process.env.GIT_NATIVE_ADDON ? { GIT_NATIVE_ADDON: process.env.GIT_NATIVE_ADDON } : {};
  const r = spawnSync(process.execPath, [file, ...(ARGS[title]?.(f) ?? [])], {
    cwd: f.fx.dir,
    env: isolatedEnv(f.fx.home, extra),
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.strictEqual(r.stderr, '');
  assert.strictEqual(r.status, 0);
  return r.stdout.split('\n').slice(0, -1);
}

const CASES = {
  'Open a repository and query its history': ({ fx }, out) => {
    const [c0, c1, c2] = fx.ids;
    assert.deepStrictEqual(out, [
      `Greet again Ada Author ${iso(2)}`,
      `${c2} Greet again`, `${c1} Count to two`, `${c0} Start`,
      `${c2} Greet again ${c0}`,
      iso(2),
    ]);
  },
  'History of many files at once': (_, out) => {
    assert.deepStrictEqual(out.slice(0, 3).sort(), [
      'README.md Greet again at ' + iso(2),
      'never-committed.txt not in the history',
      'src/index.js Count to two at ' + iso(1),
    ]);
    assert.deepStrictEqual(out.slice(3), ['true']);
  },
  Status: (_, out) => {
    assert.deepStrictEqual(out, ['README.md modified', 'notes.txt new', '1']);
  },
  Commit: ({ fx }, out) => {
    const [id, linked] = out[0].split(' ');
    assert.strictEqual(linked, 'true');
    assert.strictEqual(fx.git('rev-parse', 'HEAD'), id);
    assert.strictEqual(fx.git('log', '-1', '--format=%s%n%an <%ae>%n%P'), `Add notes\nAda Lovelace <ada@example.com>\n${fx.ids[2]}`);
    assert.strictEqual(fx.git('diff-tree', '--no-commit-id', '--name-only', 'HEAD'), 'notes.txt');
  },
  'Fetch and push': ({ fx, remoteUrl }, out) => {
    assert.deepStrictEqual(out, ['origin/main', 'refs/heads/published accepted', 'origin/published']);
    assert.strictEqual(runGit(remoteUrl, fx.home, ['rev-parse', 'refs/heads/published']), fx.ids[2]);
    assert.strictEqual(fx.git('rev-parse', 'refs/remotes/origin/published'), fx.ids[2]);
  },
  'Clone with a builder': ({ fx, target }, out) => {
    assert.deepStrictEqual(out, [`${target}${path.sep} main false`]);
    assert.strictEqual(runGit(target, fx.home, ['rev-parse', 'HEAD']), fx.ids[2]);
    assert.strictEqual(fs.readFileSync(path.join(target, 'README.md'), 'utf8'), 'hello again\n');
  },
};

// What the working tree holds before an example runs, where it matters.
const PREPARE = {
  Status: ({ fx }) => {
    fx.write('README.md', 'changed\n');
    fx.write('notes.txt', 'new\n');
  },
};

describe('README examples', () => {
  const found = examples();

  test('are ES modules that import the package, with no line a REPL would end early', () => {
    for (const [title, code] of Object.entries(found)) {
      assert.match(code, /^import \{[^}]+\} from 'git-native';$/m, title);
      assert.doesNotMatch(code, /\brequire\(/, title);
      assert.doesNotMatch(code, /^\s*\./m, title);
    }
  });

  test('are the ones this test knows', () => {
    assert.deepStrictEqual(Object.keys(found), Object.keys(CASES));
  });

  for (const [title, check] of Object.entries(CASES)) {
    test(title, () => {
      assert.ok(found[title], `the README has "${title}"`);
      const f = fixtures();
      PREPARE[title]?.(f);
      check(f, run(title, found[title], f));
    });
  }
});
