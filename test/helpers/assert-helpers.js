'use strict';
// What a call throws or a Promise rejects with, for tests that look at more
// than assert.throws checks.
const assert = require('node:assert');

// The value `fn` throws; a call that returns fails the test.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

// The message and code of the error `fn` throws.
function errorOf(fn) {
  const e = thrown(fn);
  return { message: e.message, code: e.code };
}

// The value `promise` rejects with; a fulfilled one fails the test.
async function rejected(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('expected a rejection');
}

// The message and code of the error `promise` rejects with.
async function rejectionOf(promise) {
  const e = await rejected(promise);
  return { message: e.message, code: e.code };
}

// The first truthy answer of `probe`, polled for a few seconds (what a
// server process logs arrives a little after the request it logs).
async function until(probe, ms = 5000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
    const v = probe();
    if (v) return v;
  }
  return probe();
}

module.exports = { thrown, errorOf, rejected, rejectionOf, until };
