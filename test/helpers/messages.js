'use strict';
// The module's fixed texts that many tests check, in one table: a change of
// wording is a change here.
const DISPOSED_TEXT = 'Repository has been disposed';

// An argument as messages quote it: whole up to 256 bytes, else its first
// 256 bytes (whole UTF-8 sequences) and its length in bytes.
const ECHO_LIMIT = 256;
function echoed(text) {
  const bytes = Buffer.from(text);
  if (bytes.length <= ECHO_LIMIT) return text;
  let cut = ECHO_LIMIT;
  while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut--;
  return `${bytes.subarray(0, cut).toString()}... (${bytes.length} bytes)`;
}

module.exports = {
  DISPOSED_TEXT,
  ECHO_LIMIT,
  echoed,
  // The error of every method of a disposed repository and its objects.
  DISPOSED: { message: DISPOSED_TEXT, code: 'GenericError' },
  NUL_TEXT: 'data contained a nul byte that could not be represented as a string',
  BORROW_CONFLICT: 'The same native value cannot be borrowed mutably while another borrow is active',
  NO_CONSTRUCTOR: 'Class contains no `constructor`, can not new it!',
  NOT_A_SIGNAL: 'Value is not an AbortSignal',
  FETCH_OPTIONS_USED: 'FetchOptions can only be used once',
};
