'use strict';
// Loads the native module: GIT_NATIVE_ADDON (another build, for
// development), else the build from source in build/, else the prebuilt one
// for this platform that the package ships.
const fs = require('node:fs');
const { built, prebuilt, platform } = require('./scripts/lib/addon-paths');

function load() {
  if (process.env.GIT_NATIVE_ADDON) return require(process.env.GIT_NATIVE_ADDON);
  if (fs.existsSync(built)) return require(built);
  if (fs.existsSync(prebuilt)) {
    try {
      return require(prebuilt);
    } catch (e) {
      e.message += `\ngit-native: the prebuilt module for ${platform} does not load here; build it from source with` +
        ' `npm rebuild git-native --build-from-source` (needs cmake, a C++ compiler and the packages README.md names)';
      throw e;
    }
  }
  const e = new Error(
    `git-native: the native module is not built (no ${built}, and no prebuilt module for ${platform}). ` +
      'An install with --ignore-scripts skips the build: run `npm rebuild git-native` in the project that ' +
      'depends on it, or `npm run build` inside the package.',
  );
  e.code = 'MODULE_NOT_FOUND';
  throw e;
}

module.exports = load();
