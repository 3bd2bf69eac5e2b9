/*
 * Calls JavaScript functions from native code and turns what they throw into one of two results.
 * call_caught clears the exception and returns it as a BindingError, while CallbackFrame::call
 * leaves it pending and only notes it. A frame's finish must run after libgit2 has returned,
 * because it raises the noted failure as a C++ exception.
 */
#include "callback.h"

#include <git2.h>
#include <git2/sys/errors.h>

#include "convert.h"

namespace gn {

namespace {

std::string value_text(napi_env env, napi_value v) {
  napi_value s = nullptr;
  if (v == nullptr || napi_coerce_to_string(env, v, &s) != napi_ok) {
    // Converting can itself run JavaScript and throw, so that second exception is cleared too and
    // the text is empty.
    clear_pending_exception(env);
    return "";
  }
  try {
    return string_from_napi(env, s);
  } catch (BindingException&) {
    return "";
  }
}

}  // namespace

std::string clear_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return "";
  napi_value ex = nullptr;
  napi_get_and_clear_last_exception(env, &ex);
  return value_text(env, ex);
}

std::optional<BindingError> call_caught(napi_env env, napi_value fn, size_t argc, const napi_value* argv,
                                        napi_value* result) {
  napi_value undef = nullptr;
  if (napi_status st = napi_get_undefined(env, &undef); st != napi_ok) return BindingError(st, "Get undefined value failed");
  // Node answers InvalidArg for a value that cannot be called; the status
  // that says so is FunctionExpected.
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, fn, &type) != napi_ok || type != napi_function) {
    return BindingError(napi_function_expected, "Call Function failed");
  }
  napi_value ret = nullptr;
  napi_status st = napi_call_function(env, undef, fn, argc, argv, &ret);
  if (st == napi_pending_exception) return BindingError(napi_generic_failure, clear_pending_exception(env));
  if (st != napi_ok) return BindingError(st, "Call Function failed");
  if (result) *result = ret;
  return std::nullopt;
}

std::optional<napi_value> CallbackFrame::call(napi_value fn, size_t argc, const napi_value* argv, napi_value recv) {
  if (recv == nullptr) recv = undefined_value(env_);
  napi_value ret = nullptr;
  napi_status st = napi_call_function(env_, recv, fn, argc, argv, &ret);
  if (st == napi_pending_exception) {
    threw_ = true;
    return std::nullopt;
  }
  // Other failures set no flag, so the frame still counts as ok and the calling step has to act on
  // the absent result.
  if (st != napi_ok) return std::nullopt;
  return ret;
}

void CallbackFrame::finish() {
  // This comes before the throws below, which would otherwise skip it and leave the stop recorded
  // in libgit2.
  if (stopped_ || !ok()) drop_git_error();
  if (threw_) throw PendingJsException{};
  if (failure_) {
    // Moved out and reset first, so a second finish does not raise the same failure again.
    BindingError e = std::move(*failure_);
    failure_.reset();
    fail(std::move(e));
  }
}

}  // namespace gn
