'use strict';
// npm install: use the prebuilt module for this platform when the package
// has one and it loads here; otherwise (or when asked with
// GIT_NATIVE_BUILD_FROM_SOURCE=1 or npm's --build-from-source) build the
// native dependencies and the module from source.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, prebuilt, platform } = require('./lib/addon-paths');

const say = (m) => console.log(`git-native: ${m}`);
const asked = (v) => v !== undefined && v !== '' && v !== '0' && v !== 'false';
const fromSource =
  asked(process.env.GIT_NATIVE_BUILD_FROM_SOURCE) ||
  ['true', 'git-native'].includes(process.env.npm_config_build_from_source ?? '');

// Loads the prebuilt module in a child process, so that a module that
// crashes on load (another libc, say) cannot take the install with it.
function prebuiltLoads() {
  const probe = `const g = require(${JSON.stringify(prebuilt)});
    if (typeof g.Repository !== 'function' || typeof g.Repository.discover !== 'function') process.exit(3);`;
  const r = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8', timeout: 60000 });
  if (r.status === 0) return { ok: true };
  const why = (r.stderr || '').split('\n').find((l) => /Error|error:/.test(l)) || `exit status ${r.status ?? r.signal}`;
  return { ok: false, why: why.trim() };
}

function main() {
  const rel = path.relative(root, prebuilt);
  if (fromSource) {
    say('building from source, as asked');
  } else if (fs.existsSync(prebuilt)) {
    const probe = prebuiltLoads();
    if (probe.ok) {
      say(`using the prebuilt module ${rel}; GIT_NATIVE_BUILD_FROM_SOURCE=1 builds it from source instead`);
      return;
    }
    say(`the prebuilt module ${rel} does not load here (${probe.why}); building from source`);
  } else {
    say(`no prebuilt module for ${platform}; building from source`);
  }

  say('step 1 of 2: static libssh2, http-parser, libgit2 and libdeflate into deps/prefix (about a minute when not built yet)');
  const deps = spawnSync('bash', [path.join(__dirname, 'setup-deps.sh')], { cwd: root, stdio: 'inherit' });
  if (deps.error) {
    if (deps.error.code === 'ENOENT') {
      console.error('git-native: error: bash not found on PATH; building from source needs it');
      process.exit(1);
    }
    throw deps.error;
  }
  if (deps.status !== 0) process.exit(deps.status ?? 1);
  say('step 2 of 2: the module into build/');
  require('./build.js');
  say('built from source');
}

main();
