// The binding layer's error value and the throw protocol.
#pragma once

#define NAPI_VERSION 9
#include <node_api.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace gn {

// A JavaScript value carried by an error, usable only in the environment and
// on the thread where it was taken.
struct HeldValue {
  HeldValue(napi_env env, napi_ref ref);
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue();
  // The value when usable here, else nullptr.
  napi_value get(napi_env env) const;

  uint64_t thread_token;
  napi_ref ref;
  napi_env env;
  uint64_t env_marker;
  std::shared_ptr<struct CustomGcState> gc;
};

constexpr napi_status kUnknownStatus = static_cast<napi_status>(1024);

// Failure of argument/result conversion, unwrapping, borrowing, instance
// creation or registration; its JavaScript `code` is the status name.
struct BindingError {
  BindingError(napi_status st, std::string m) : message(std::move(m)), status(normalize(st)) {}
  static napi_status normalize(napi_status s) { return static_cast<int>(s) < 23 && static_cast<int>(s) >= 0 ? s : kUnknownStatus; }

  std::string message;
  std::shared_ptr<BindingError> cause;
  std::shared_ptr<HeldValue> held;
  napi_status status;
};

// Thrown inside the binding layer's own helpers; caught once per callback.
struct BindingException {
  BindingError error;
};
struct GitErrorException {
  GitError error;
};
// A JavaScript exception is pending; the callback returns with it in place.
struct PendingJsException {};

[[noreturn]] inline void fail(napi_status status, std::string message) {
  throw BindingException{BindingError(status, std::move(message))};
}
[[noreturn]] inline void fail(BindingError e) { throw BindingException{std::move(e)}; }

const char* status_name(napi_status s);
std::string status_text(const BindingError& e);  // "Status, message"

// Throw protocol. Neither throws C++ exceptions.
void throw_git_error(napi_env env, GitError e);
void throw_error(napi_env env, const BindingError& e);
napi_value error_into_js_value(napi_env env, const BindingError& e);
BindingError error_from_js_value(napi_env env, napi_value value);
BindingError js_error_with_code(napi_env env, GitErrorCode code, std::string_view message);
// An allocation failed: the same words from a call and from a task.
inline constexpr const char* kOutOfMemory = "Out of memory";
inline BindingError out_of_memory_error() { return BindingError(napi_generic_failure, kOutOfMemory); }

// Last resort when delivering an error failed: never return normally from a
// failed call.
void throw_fallback(napi_env env);

// Per-thread identity used to tell whether a held value may be used here.
uint64_t current_thread_token();
uint64_t current_env_marker();
void set_current_env_marker(uint64_t marker);

}  // namespace gn

// Calls a Node-API function; a failure becomes a BindingException.
#define NAPI_OK(call, message)                                   \
  do {                                                           \
    napi_status gn_st_ = (call);                                 \
    if (gn_st_ != napi_ok) ::gn::fail(gn_st_, (message));        \
  } while (0)
