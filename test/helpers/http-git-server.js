'use strict';
// HTTP(S) front for `git http-backend`, run as a child process by
// startHttpGit() in servers.js. Its one argument names a JSON file of:
//   projectRoot  directory of the repositories served
//   logFile      one JSON line per request: method, url, headers, status, user
//   tls          { key, cert } file paths, for https
//   plain        path prefix served without authentication
//   auth         { prefix, user, password }: Basic authentication required
//   redirects    { fromPrefix: toPrefix }, answered with redirectStatus
//   negotiate    prefix answered 401 with only "WWW-Authenticate: Negotiate"
// Prints "listening PORT" once it listens on 127.0.0.1, and exits when its
// standard input closes, so it never outlives the test.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { requestLogger, loggedHeaders } = require('./request-log');

const BACKEND = '/usr/lib/git-core/git-http-backend';
const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const log = requestLogger(cfg.logFile);

function sameText(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// The user name when the request carries the configured credentials.
function basicUser(req) {
  const m = /^Basic\s+(\S+)$/i.exec(req.headers.authorization || '');
  if (!m) return null;
  const text = Buffer.from(m[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  if (colon < 0) return null;
  const user = text.slice(0, colon);
  const password = text.slice(colon + 1);
  return sameText(user, cfg.auth.user) && sameText(password, cfg.auth.password) ? user : null;
}

// Each entry is written before its response ends, so a client that is done
// finds all of its requests in the log.
function finish(req, res, status, headers, entry) {
  log({ ...entry, status });
  res.writeHead(status, headers);
  res.end();
}

function runBackend(req, res, pathInfo, query, user, entry) {
  const env = {
    ...process.env,
    GIT_PROJECT_ROOT: cfg.projectRoot,
    GIT_HTTP_EXPORT_ALL: '1',
    // Pushes work without REMOTE_USER too.
    GIT_CONFIG_COUNT: '1',
    GIT_CONFIG_KEY_0: 'http.receivepack',
    GIT_CONFIG_VALUE_0: 'true',
    GATEWAY_INTERFACE: 'CGI/1.1',
    SERVER_PROTOCOL: `HTTP/${req.httpVersion}`,
    REQUEST_METHOD: req.method,
    PATH_INFO: pathInfo,
    QUERY_STRING: query,
    REMOTE_ADDR: req.socket.remoteAddress || '',
    CONTENT_TYPE: req.headers['content-type'] || '',
  };
  if (req.headers['content-length'] !== undefined) env.CONTENT_LENGTH = req.headers['content-length'];
  if (req.headers['content-encoding']) env.HTTP_CONTENT_ENCODING = req.headers['content-encoding'];
  if (req.headers['git-protocol']) env.GIT_PROTOCOL = req.headers['git-protocol'];
  if (user) {
    env.REMOTE_USER = user;
    env.AUTH_TYPE = 'Basic';
  }
  const cgi = spawn(BACKEND, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  cgi.stderr.setEncoding('utf8').on('data', (d) => {
    stderr += d;
  });
  req.pipe(cgi.stdin);
  cgi.stdin.on('error', () => {});

  let head = Buffer.alloc(0);
  let status = 200;
  let started = false;
  cgi.stdout.on('data', (chunk) => {
    if (started) {
      res.write(chunk);
      return;
    }
    head = Buffer.concat([head, chunk]);
    let end = head.indexOf('\r\n\r\n');
    let sep = 4;
    if (end < 0) {
      end = head.indexOf('\n\n');
      sep = 2;
    }
    if (end < 0) return;
    const headers = {};
    for (const line of head.subarray(0, end).toString('latin1').split(/\r?\n/)) {
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      const name = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      if (name.toLowerCase() === 'status') status = parseInt(value, 10);
      else headers[name] = value;
    }
    started = true;
    res.writeHead(status, headers);
    res.write(head.subarray(end + sep));
  });
  cgi.on('close', (code) => {
    if (!started) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.write(stderr);
      status = 500;
    }
    log({ ...entry, status, user: user || null, ...(code ? { backendError: stderr } : {}) });
    res.end();
  });
}

function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const entry = { method: req.method, url: req.url, headers: loggedHeaders(req) };
  const p = url.pathname;
  const query = url.search.slice(1);

  for (const [from, to] of Object.entries(cfg.redirects || {})) {
    if (p.startsWith(from)) {
      const origin = to.replace('{scheme}', cfg.tls ? 'https' : 'http').replace('{port}', String(server.address().port));
      const location = origin + p.slice(from.length) + url.search;
      return finish(req, res, cfg.redirectStatus || 302, { Location: location }, entry);
    }
  }
  if (cfg.negotiate && p.startsWith(cfg.negotiate)) {
    return finish(req, res, 401, { 'WWW-Authenticate': 'Negotiate' }, entry);
  }
  if (cfg.auth && p.startsWith(cfg.auth.prefix)) {
    const user = basicUser(req);
    if (!user) return finish(req, res, 401, { 'WWW-Authenticate': 'Basic realm="git"' }, entry);
    return runBackend(req, res, p.slice(cfg.auth.prefix.length - 1), query, user, entry);
  }
  if (cfg.plain && p.startsWith(cfg.plain)) {
    return runBackend(req, res, p.slice(cfg.plain.length - 1), query, null, entry);
  }
  return finish(req, res, 404, {}, entry);
}

const server = cfg.tls
  ? https.createServer({ key: fs.readFileSync(cfg.tls.key), cert: fs.readFileSync(cfg.tls.cert) }, handle)
  : http.createServer(handle);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
