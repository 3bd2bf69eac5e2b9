'use strict';
// Module start-up: `require` of the module in a new process against
// `node -e 0`, run alternately so that drift on a shared machine hits both.
//
//   node bench/startup.js [--runs N]

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { median, rangeText } = require('./lib');

const runsAt = process.argv.indexOf('--runs');
const runs = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 31;
const addon = process.env.GIT_NATIVE_ADDON || path.resolve(__dirname, '..');

function wall(args) {
  const t = process.hrtime.bigint();
  const r = spawnSync(process.execPath, args, { stdio: 'ignore' });
  if (r.status !== 0) throw new Error(`${args.join(' ')} exited with ${r.status}`);
  return Number(process.hrtime.bigint() - t) / 1e6;
}

const floor = ['-e', '0'];
const load = ['-e', `require(${JSON.stringify(addon)})`];
wall(floor);
wall(load);
const ratios = [];
const a = [];
const b = [];
for (let i = 0; i < runs; i++) {
  const x = wall(load);
  const y = wall(floor);
  a.push(x);
  b.push(y);
  ratios.push(x / y);
}
const fmt = (v) => v.toFixed(1);
console.log(`require: ${fmt(median(a))} ms, node -e 0: ${fmt(median(b))} ms`);
console.log(`ratio ${median(ratios).toFixed(2)} (range ${rangeText(ratios)}, ${runs} pairs)`);
