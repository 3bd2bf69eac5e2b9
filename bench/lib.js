'use strict';
// What the benchmarks share: the module's path, git run without the user's
// or the system's configuration, child node processes that answer JSON, and
// the statistics of the reports.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const ADDON = path.resolve(process.env.GIT_NATIVE_ADDON || path.join(__dirname, '..', 'build', 'git_native.node'));

// The process environment without git's own variables, and no system or
// global configuration.
function gitEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('GIT_')) env[k] = v;
  env.GIT_CONFIG_NOSYSTEM = '1';
  env.GIT_CONFIG_GLOBAL = '/dev/null';
  return env;
}

// Runs git in `cwd` under gitEnv() and answers its standard output (a string
// unless options.encoding says 'buffer'); a failure throws with git's
// standard error.
function git(cwd, args, options = {}) {
  const r = spawnSync('git', args, { cwd, env: gitEnv(), maxBuffer: 1 << 30, encoding: 'utf8', ...options });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Runs node with `args` (`input`, when given, written to its standard input
// as JSON) and answers the JSON it printed; a failure throws with `label`
// and its standard error.
function nodeJson(args, { input, env = process.env, label = 'child failed' } = {}) {
  const r = spawnSync(process.execPath, args, {
    input: input === undefined ? undefined : JSON.stringify(input),
    encoding: 'utf8',
    maxBuffer: 1 << 28,
    env,
  });
  if (r.status !== 0) throw new Error(`${label}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Milliseconds since `t0` (a process.hrtime.bigint() reading).
function ms(t0) {
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function range(xs) {
  return [Math.min(...xs), Math.max(...xs)];
}

// A range as the reports write it: "lo-hi" with `digits` decimals.
function rangeText(xs, digits = 2) {
  const [lo, hi] = range(xs);
  return `${lo.toFixed(digits)}-${hi.toFixed(digits)}`;
}

module.exports = { ADDON, gitEnv, git, nodeJson, ms, median, range, rangeText };
