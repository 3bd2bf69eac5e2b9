'use strict';
// Servers for the network tests run as child processes, never in the test's
// own event loop: a synchronous fetch or push blocks that loop. Each one is
// tracked here and stopped by its own process id, at the latest when the
// test process exits.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');

const HOST = '127.0.0.1';
const START_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const OUTPUT_LIMIT = 1 << 16;

// Every child gets this in its environment, and so do the processes it
// starts, which is how strayProcesses() finds what was left behind.
const TAG_NAME = 'GN_TEST_SERVER_TAG';
const TAG = `${process.pid}-${crypto.randomBytes(6).toString('hex')}`;

// A sanitizer build of the module preloads its runtime into every process of
// the test run. The servers never load the module: they run uninstrumented,
// or their start-up and leak checks at exit make them miss the tests' time
// bounds.
const SANITIZER_VARS = ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS'];
function serverEnv(env) {
  const out = { ...env, [TAG_NAME]: TAG };
  for (const k of SANITIZER_VARS) delete out[k];
  return out;
}

const running = new Set();
// Texts in the command lines of servers that rewrite their environment area
// (sshd sets its process title there).
const markers = new Set();

function killAll(signal) {
  for (const child of running) {
    try {
      process.kill(child.pid, signal);
    } catch {
      // already gone
    }
  }
}

process.on('exit', () => killAll('SIGKILL'));
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    killAll('SIGKILL');
    process.kill(process.pid, sig);
  });
}

// A loopback port that was free a moment ago. Servers that cannot listen on
// port 0 themselves get one of these; startProcess retries when it was taken
// in between.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, HOST, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: HOST, port });
    sock.setTimeout(1000);
    const done = (ok) => {
      sock.destroy();
      resolve(ok);
    };
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
    sock.once('timeout', () => done(false));
  });
}

class ServerProcess {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.pid = child.pid;
    this.out = '';
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        running.delete(child);
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
    const keep = (chunk) => {
      this.out += chunk;
      if (this.out.length > OUTPUT_LIMIT) this.out = this.out.slice(-OUTPUT_LIMIT);
    };
    child.stdout?.setEncoding('utf8').on('data', keep);
    child.stderr?.setEncoding('utf8').on('data', keep);
  }

  // What the server wrote so far (standard output and error, the last 64 KiB).
  output() {
    return this.out;
  }

  get alive() {
    return this.exitStatus === undefined;
  }

  // SIGTERM, then SIGKILL if it has not exited in time; resolves once it has.
  async stop() {
    if (!this.alive) return this.exitStatus;
    this.child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, STOP_TIMEOUT_MS);
    });
    if ((await Promise.race([this.exited, late])) === undefined) this.child.kill('SIGKILL');
    clearTimeout(timer);
    return this.exited;
  }
}

function describeExit({ code, signal }) {
  return signal ? `was killed by ${signal}` : `exited with status ${code}`;
}

// Starts `command` and waits until it is ready: `ready` is a RegExp its
// output must match (its first group, when there is one, is the port), and
// with `port` that port must accept connections too. Throws with the
// server's output when it exits or is not ready within `timeoutMs`.
// `marker` is a text that its command line and its children's will show.
async function startProcess(name, command, args, { env, cwd, ready, port, marker, timeoutMs = START_TIMEOUT_MS, stdin = 'ignore' } = {}) {
  if (marker) markers.add(marker);
  const child = spawn(command, args, {
    cwd,
    env: serverEnv(env),
    stdio: [stdin, 'pipe', 'pipe'],
  });
  const proc = new ServerProcess(name, child);
  let spawnError;
  child.once('error', (e) => {
    spawnError = e;
  });
  if (child.pid !== undefined) running.add(child);

  const deadline = Date.now() + timeoutMs;
  let found;
  for (;;) {
    if (spawnError) throw new Error(`${name}: cannot run ${command}: ${spawnError.message}`);
    if (!proc.alive) {
      const e = new Error(`${name} ${describeExit(proc.exitStatus)} before it was ready:\n${proc.output()}`);
      e.output = proc.output();
      throw e;
    }
    if (!found && ready) found = ready.exec(proc.output());
    const readyPort = port ?? (found && found[1] !== undefined ? Number(found[1]) : undefined);
    if ((!ready || found) && (readyPort === undefined || (await canConnect(readyPort)))) {
      proc.port = readyPort;
      return proc;
    }
    if (Date.now() > deadline) {
      await proc.stop();
      throw new Error(`${name} was not ready within ${timeoutMs} ms:\n${proc.output()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// startProcess on a free port chosen here: `makeArgs(port)` gives the
// arguments; a start that failed because the port was taken meanwhile is
// tried again on another.
async function startOnFreePort(name, command, makeArgs, options = {}, tries = 5) {
  for (let i = 1; ; i++) {
    const port = await freePort();
    try {
      return await startProcess(name, command, makeArgs(port), { ...options, port });
    } catch (e) {
      if (i >= tries || !/in use/i.test(e.output || '')) throw e;
    }
  }
}

// Live processes started by this process's servers, their children
// included: { pid, cmd } for each that has the tag in its environment or a
// marker in its command line. Needs /proc.
function strayProcesses() {
  const found = [];
  const needle = Buffer.from(`${TAG_NAME}=${TAG}\0`);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ').trim();
      const environ = fs.readFileSync(`/proc/${entry}/environ`);
      if (!environ.includes(needle) && ![...markers].some((m) => cmd.includes(m))) continue;
      // A zombie has ended; only its parent has yet to reap it.
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      found.push({ pid: Number(entry), cmd });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

module.exports = { HOST, TAG_NAME, TAG, freePort, canConnect, startProcess, startOnFreePort, strayProcesses, ServerProcess };
