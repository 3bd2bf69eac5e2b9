'use strict';
// GIT_NATIVE_ADDON points at another build of the module (development).
module.exports = require(process.env.GIT_NATIVE_ADDON || './build/git_native.node');
