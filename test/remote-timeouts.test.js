'use strict';
// A peer that accepts and then stays silent: transfers time out, and the
// end of the process or of a worker does not wait for transfers stuck on it.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const servers = require('./helpers/servers');
const { ADDON, tempDir, runNode } = require('./helpers/git-fixture');
const { until } = require('./helpers/assert-helpers');

const home = servers.makeNetHome();
const SCHEMES = ['http', 'https', 'git', 'ssh'];
// Far below the idle timeout: a child that is still running then has waited
// for a stuck transfer.
// The sanitizer build's allocator makes a first TLS stream (the certificate
// bundle parsed) many times slower.
const HANG_GUARD_MS = /libasan/.test(process.env.LD_PRELOAD ?? '') ? 60000 : 15000;

describe('a silent peer', () => {
  let silent;
  before(async () => {
    silent = await servers.startSilentServer({ home });
  });
  after(() => silent.stop());

  it('fails each transport with GIT_TIMEOUT after the idle timeout', () => {
    const bin = path.join(path.dirname(ADDON), 'transfer_timeout_test');
    const r = spawnSync(bin, [String(silent.port), tempDir('gn-timeout-')], {
      encoding: 'utf8', env: servers.netEnv(home), timeout: HANG_GUARD_MS,
    });
    assert.equal(r.error, undefined);
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });

  // One cloneAsync per transport fills a pool of four; each end below must
  // come without waiting for them.
  const stuckClones = (urls) => `
    const dir = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'gn-stuck-'));
    ${JSON.stringify(urls)}.forEach((url, i) => addon.Repository.cloneAsync(url, dir + '/' + i).catch(() => {}));`;
  const cases = [
    ['process.exit()', (urls) => `${stuckClones(urls)}
      setTimeout(() => process.exit(7), 500);`, 7, ''],
    ['worker.terminate()', (urls) => `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(`const addon = require(${JSON.stringify(ADDON)});`)} + ${JSON.stringify(stuckClones(urls))}, { eval: true });
      w.on('online', () => setTimeout(async () => {
        await w.terminate();
        // The pool is free again.
        require('node:fs').stat(process.execPath, (e) => console.log(e ? 'fs failed' : 'terminated'));
      }, 500));`, 0, 'terminated\n'],
  ];
  for (const [end, script, status, stdout] of cases) {
    it(`lets ${end} finish while transfers over every transport are stuck`, async () => {
      const before = silent.accepted();
      const urls = SCHEMES.map((s) => silent.url(s));
      const r = runNode(script(urls), { home, env: { ...servers.netEnv(home), UV_THREADPOOL_SIZE: '4' }, timeout: HANG_GUARD_MS });
      assert.deepEqual([r.status, r.signal, r.stdout], [status, null, stdout], r.stderr);
      assert.ok(await until(() => silent.accepted() >= before + SCHEMES.length), silent.output());
    });
  }
});
