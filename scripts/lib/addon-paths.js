'use strict';
// Where the native module lives: a build from source in build/, or the
// prebuilt one the package ships for this platform and processor in
// prebuilds/<platform>-<arch>/ (the prebuildify layout).
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const platform = `${process.platform}-${process.arch}`;

module.exports = {
  root,
  platform,
  built: path.join(root, 'build', 'git_native.node'),
  prebuilt: path.join(root, 'prebuilds', platform, 'git_native.node'),
};
