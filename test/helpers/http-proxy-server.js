'use strict';
// HTTP proxy for the tests, run as a child process by startProxy() in
// servers.js: CONNECT tunnels (https) and absolute-form requests (http), to
// loopback targets only. Its one argument names a JSON file of:
//   logFile  one JSON line per request: method, target, headers, status
//   auth     { user, password }: Proxy-Authorization Basic required
// Prints "listening PORT" once it listens on 127.0.0.1, and exits when its
// standard input closes.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const { requestLogger, loggedHeaders } = require('./request-log');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const log = requestLogger(cfg.logFile);

function isLoopback(host) {
  const h = host.replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || (net.isIPv4(h) && h.startsWith('127.'));
}

function authorized(req) {
  if (!cfg.auth) return true;
  const m = /^Basic\s+(\S+)$/i.exec(req.headers['proxy-authorization'] || '');
  if (!m) return false;
  const want = Buffer.from(`${cfg.auth.user}:${cfg.auth.password}`);
  const got = Buffer.from(Buffer.from(m[1], 'base64').toString('utf8'));
  return want.length === got.length && crypto.timingSafeEqual(want, got);
}

const DENIED = {
  407: 'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="proxy"\r\nContent-Length: 0\r\n\r\n',
  403: 'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n',
  502: 'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n',
};

const server = http.createServer((req, res) => {
  const entry = { method: req.method, target: req.url, headers: loggedHeaders(req) };
  const done = (status, headers = {}) => {
    log({ ...entry, status });
    res.writeHead(status, headers);
    res.end();
  };
  let target;
  try {
    target = new URL(req.url);
  } catch {
    return done(400);
  }
  if (target.protocol !== 'http:') return done(400);
  if (!authorized(req)) return done(407, { 'Proxy-Authenticate': 'Basic realm="proxy"' });
  if (!isLoopback(target.hostname)) return done(403);

  const headers = { ...req.headers };
  delete headers['proxy-authorization'];
  delete headers['proxy-connection'];
  const upstream = http.request(
    { host: target.hostname.replace(/^\[|\]$/g, ''), port: target.port || 80, method: req.method, path: target.pathname + target.search, headers },
    (up) => {
      // Logged before the piped response ends.
      up.on('end', () => log({ ...entry, status: up.statusCode }));
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    },
  );
  upstream.on('error', () => done(502));
  req.pipe(upstream);
});

server.on('connect', (req, client, head) => {
  const entry = { method: 'CONNECT', target: req.url, headers: loggedHeaders(req) };
  const deny = (status) => {
    log({ ...entry, status });
    client.end(DENIED[status]);
  };
  const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(req.url);
  if (!authorized(req)) return deny(407);
  if (!m || !isLoopback(m[1])) return deny(403);
  const upstream = net.connect({ host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) });
  let connected = false;
  upstream.once('connect', () => {
    connected = true;
    log({ ...entry, status: 200 });
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => {
    if (!connected) deny(502);
    else client.destroy();
  });
  client.on('error', () => upstream.destroy());
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
