'use strict';
// After npm pack: remove the prebuilds/ that prepare made in this checkout,
// so that the checkout keeps loading its own build.
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./lib/addon-paths');

const marker = path.join(root, 'build', '.prebuilds-from-prepare');
if (fs.existsSync(marker)) {
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  fs.rmSync(marker);
}
