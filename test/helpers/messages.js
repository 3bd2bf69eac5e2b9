'use strict';
// The module's fixed texts that many tests check, in one table: a change of
// wording is a change here.
const DISPOSED_TEXT = 'Repository has been disposed';

module.exports = {
  DISPOSED_TEXT,
  // The error of every method of a disposed repository and its objects.
  DISPOSED: { message: DISPOSED_TEXT, code: 'GenericError' },
  NUL_TEXT: 'data contained a nul byte that could not be represented as a string',
  BORROW_CONFLICT: 'The same native value cannot be borrowed mutably while another borrow is active',
  NO_CONSTRUCTOR: 'Class contains no `constructor`, can not new it!',
  NOT_A_SIGNAL: 'Value is not an AbortSignal',
  FETCH_OPTIONS_USED: 'FetchOptions can only be used once',
};
