'use strict';
// npm's prepare step, before npm pack and npm publish and when npm installs
// the package from a git URL: ship the module for this platform in
// prebuilds/<platform>-<arch>/, so that an install on the same kind of
// machine needs no compiler. The module is built from source here (an
// up-to-date build costs seconds), or taken from GIT_NATIVE_PREBUILT.
//
// npm also runs prepare after `npm install` or `npm ci` inside a checkout;
// nothing is packed then, so nothing is done.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, built, prebuilt } = require('./lib/addon-paths');

const say = (m) => console.log(`git-native: ${m}`);
const marker = path.join(root, 'build', '.prebuilds-from-prepare');

function run(args) {
  const env = { ...process.env, GIT_NATIVE_BUILD_FROM_SOURCE: '1' };
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit', env });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status ?? 1);
}

const command = process.env.npm_command;
const from = path.relative(root, path.resolve(process.env.INIT_CWD || '/'));
if ((command === 'install' || command === 'ci') && !from.startsWith('..') && !path.isAbsolute(from)) process.exit(0);

let source = process.env.GIT_NATIVE_PREBUILT;
if (source) {
  source = path.resolve(source);
  say(`packing the module from ${source}`);
} else {
  say('building the module to pack it');
  run([path.join(__dirname, 'install.js')]);
  source = built;
}

// Only a module that loads is shipped.
const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(source)}).Repository.discover`], {
  encoding: 'utf8',
});
if (probe.status !== 0) {
  process.stderr.write(probe.stderr);
  console.error(`git-native: error: ${source} does not load; nothing packed`);
  process.exit(1);
}

const hadPrebuilds = fs.existsSync(path.join(root, 'prebuilds'));
fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
fs.copyFileSync(source, prebuilt);
if (!hadPrebuilds) {
  fs.mkdirSync(path.dirname(marker), { recursive: true });
  fs.writeFileSync(marker, '');
}
say(`packed ${path.relative(root, prebuilt)} (${(fs.statSync(prebuilt).size / 1048576).toFixed(1)} MB)`);
