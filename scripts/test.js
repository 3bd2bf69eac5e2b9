'use strict';
// npm test: builds the native checks (an install builds only the module),
// then runs every test file under test/ with node's test runner; the
// runner's summary is the last output.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const dir = path.join(root, 'test');
const nativeTests = ['error_model_test', 'history_engine_test', 'blame_memory_test', 'transfer_timeout_test', 'status_read_ahead_test', 'revwalk_limit_test',
  'rename_search_test', 'blame_walk_test'];

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

// test/native.test.js looks in build/, test/history.test.js next to the
// module the tests load (GIT_NATIVE_ADDON); both get the checks.
const main = path.join(root, 'build');
if (!fs.existsSync(path.join(main, 'CMakeCache.txt'))) run(process.execPath, [path.join(__dirname, 'build.js')]);
const builds = new Set([main]);
if (process.env.GIT_NATIVE_ADDON) {
  const other = path.dirname(path.resolve(process.env.GIT_NATIVE_ADDON));
  if (fs.existsSync(path.join(other, 'CMakeCache.txt'))) builds.add(other);
}
const jobs = String(os.availableParallelism?.() ?? os.cpus().length);
for (const build of builds) run('cmake', ['--build', build, '--parallel', jobs, '--target', ...nativeTests]);

// Test files named on the command line run instead of all of them; other
// arguments go to the runner.
const args = process.argv.slice(2);
const named = args.filter((a) => a.endsWith('.js')).map((a) => path.resolve(a));
const options = args.filter((a) => !a.endsWith('.js'));
const files = named.length
  ? named
  : fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(dir, f));
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', ...files, ...options], { stdio: 'inherit' });
process.exit(r.status ?? 1);
