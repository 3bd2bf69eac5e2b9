'use strict';
module.exports = require('./build/git_native.node');
