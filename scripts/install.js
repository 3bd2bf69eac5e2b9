'use strict';
// npm install: build packages and the native dependencies, then the module.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const deps = spawnSync('bash', [path.join(__dirname, 'setup-deps.sh')], { cwd: root, stdio: 'inherit' });
if (deps.error) throw deps.error;
if (deps.status !== 0) process.exit(deps.status ?? 1);
require('./build.js');
