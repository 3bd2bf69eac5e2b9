'use strict';
// The request log of the tests' own HTTP servers: one JSON line per request,
// with the scheme of a credential header kept and the secret not.
const fs = require('node:fs');

function requestLogger(logFile) {
  return (entry) => fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

function loggedHeaders(req) {
  const headers = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    let value = req.rawHeaders[i + 1];
    if (name === 'authorization' || name === 'proxy-authorization') value = `${value.split(' ')[0]} [redacted]`;
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  return headers;
}

module.exports = { requestLogger, loggedHeaders };
