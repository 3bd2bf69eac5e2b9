'use strict';
// Configures and builds the module with CMake into build/.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');
const nodeInclude = path.join(process.execPath, '..', '..', 'include', 'node');

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (r.error?.code === 'ENOENT') {
    console.error(
      `git-native: error: ${cmd} not found on PATH; building the module needs it ` +
        '(on Debian: apt-get install -y --no-install-recommends cmake build-essential pkg-config)',
    );
    process.exit(1);
  }
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_INCLUDE_DIR=${nodeInclude}`]);
// CMAKE_BUILD_PARALLEL_LEVEL, CMake's own setting, bounds the jobs.
const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism?.() ?? os.cpus().length);
run('cmake', ['--build', build, '--parallel', jobs]);
