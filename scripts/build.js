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
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_INCLUDE_DIR=${nodeInclude}`]);
run('cmake', ['--build', build, '--parallel', String(os.availableParallelism?.() ?? os.cpus().length)]);
