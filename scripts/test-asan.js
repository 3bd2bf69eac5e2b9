'use strict';
// npm run test:asan: the module built with AddressSanitizer and UBSan into
// build-asan/, the whole test suite run against it with leak detection, and
// a non-zero exit on any report that has a frame in the module's own
// sources. Reports from node, git or libgit2 alone are not ours to fix.
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build-asan');
const logs = path.join(build, 'reports');
const ours = path.join(root, 'src') + path.sep;
const nodeInclude = path.join(process.execPath, '..', '..', 'include', 'node');
const SANITIZE = '-fsanitize=address,undefined -fno-omit-frame-pointer';

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...opts });
  if (r.error) throw r.error;
  return r.status ?? 1;
}

function check(status) {
  if (status !== 0) process.exit(status);
}

check(run('cmake', ['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DNODE_INCLUDE_DIR=${nodeInclude}`,
  `-DCMAKE_C_FLAGS=${SANITIZE}`, `-DCMAKE_CXX_FLAGS=${SANITIZE}`,
  `-DCMAKE_MODULE_LINKER_FLAGS=${SANITIZE}`, `-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}`]));
check(run('cmake', ['--build', build, '--parallel', String(os.availableParallelism?.() ?? os.cpus().length)]));

// node itself is not instrumented: the runtime must be loaded first.
const cxx = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8').match(/^CMAKE_CXX_COMPILER:\w+=(.*)$/m)[1];
const runtime = execFileSync(cxx, ['-print-file-name=libasan.so'], { encoding: 'utf8' }).trim();
if (!path.isAbsolute(runtime)) {
  console.error(`test:asan: ${cxx} has no libasan.so`);
  process.exit(1);
}

fs.rmSync(logs, { recursive: true, force: true });
fs.mkdirSync(logs, { recursive: true });
const common = 'allow_addr2line=1:exitcode=0';
// Tests that never load this build: the setup and packaging tests build and
// install the module with their own toolchain, and the servers' own test
// checks them with the git CLI. Under the sanitizer's preload they only run
// many times slower.
const NOT_THIS_BUILD = new Set(['setup.test.js', 'package.test.js', 'servers.test.js']);
const named = process.argv.slice(2).some((a) => a.endsWith('.js'));
const files = named ? [] : fs.readdirSync(path.join(root, 'test'))
  .filter((f) => f.endsWith('.test.js') && !NOT_THIS_BUILD.has(f)).sort().map((f) => path.join(root, 'test', f));
const status = run(process.execPath, [path.join(__dirname, 'test.js'), ...files, ...process.argv.slice(2)], {
  env: {
    ...process.env,
    GIT_NATIVE_ADDON: path.join(build, 'git_native.node'),
    LD_PRELOAD: [runtime, process.env.LD_PRELOAD].filter(Boolean).join(':'),
    // Leaks and errors go to files and decide the outcome below; every
    // process (git too) exits as it would have. libgit2 keeps no frame
    // pointers, so allocations are unwound the slow way to reach our frames.
    ASAN_OPTIONS: `${common}:detect_leaks=1:fast_unwind_on_malloc=0:log_path=${path.join(logs, 'asan')}`,
    LSAN_OPTIONS: `${common}`,
    UBSAN_OPTIONS: `${common}:print_stacktrace=1:log_path=${path.join(logs, 'ubsan')}`,
  },
});

// One report per block: a leak, a memory error or a UBSan finding.
const START = /^(Direct leak|Indirect leak|=+\d+=+ERROR|\S+:\d+:\d+: runtime error)/;
function reports(text) {
  return text.split(/\n(?=Direct leak|Indirect leak|=+\d+=+ERROR|\S+:\d+:\d+: runtime error)/)
    .map((b) => b.trim())
    .filter((b) => START.test(b));
}

// The module's frame that a report counts for, or null. A leak counts when
// the allocation was made by the module (or by a library linked into it),
// not by node or V8 on its behalf; an error counts when any frame is ours.
const RUNTIME = /libsanitizer|\/c\+\+\/|libstdc\+\+|libc\.so|libc-/;
function ourFrame(report) {
  const frames = report.split('\n').filter((l) => /^\s*#\d+ /.test(l));
  if (!/^(Direct|Indirect) leak/.test(report)) {
    return report.split('\n').find((l) => l.includes(ours)) ?? null;
  }
  for (const f of frames.slice(1)) {
    if (f.includes(ours)) return f;
    if (f.includes(`(${process.execPath}+`)) return null;
    if (RUNTIME.test(f)) continue;
  }
  return null;
}

const found = new Map();
let others = 0;
for (const f of fs.readdirSync(logs).sort()) {
  for (const r of reports(fs.readFileSync(path.join(logs, f), 'utf8'))) {
    const frame = ourFrame(r);
    if (!frame) {
      others++;
      continue;
    }
    const kind = r.match(START)[1].replace(/^=+\d+=+/, '');
    const key = `${kind} at ${frame.replace(/^\s*#\d+ 0x[0-9a-f]+ in /, '').trim()}`;
    const seen = found.get(key) ?? { count: 0, example: `${f}:\n${r.split('\n').slice(0, 14).join('\n')}` };
    seen.count++;
    found.set(key, seen);
  }
}
const total = [...found.values()].reduce((n, v) => n + v.count, 0);
console.log(`\ntest:asan: ${total} report(s) from the module's code in ${found.size} place(s); ` +
  `${others} other(s) ignored (logs in ${path.relative(root, logs)}/)`);
for (const [key, { count, example }] of found) console.log(`\n${count} x ${key}\n${example}`);
process.exit(total > 0 ? 1 : status);
