// Calling JavaScript from inside a libgit2 callback. Nothing may unwind
// through libgit2's frames: an exception thrown by the JavaScript function
// stays pending, and a failure of ours is held, until libgit2 has returned;
// then `finish` raises whichever came first.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "binding_error.h"

namespace gn {

// A handle scope for one visit from libgit2: progress callbacks may come
// many thousands of times within one call.
class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) { ok_ = napi_open_handle_scope(env, &scope_) == napi_ok; }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;
  ~HandleScope() {
    if (ok_) napi_close_handle_scope(env_, scope_);
  }
  bool ok() const { return ok_; }

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
  bool ok_ = false;
};

// Calls `fn` (receiver undefined) for callbacks whose failures reach the
// caller only through libgit2's result: a throw is cleared and becomes a
// GenericFailure whose reason is the thrown value as a string; a value that
// is not a function gives FunctionExpected, "Call Function failed". Nothing
// stays pending.
std::optional<BindingError> call_caught(napi_env env, napi_value fn, size_t argc, const napi_value* argv,
                                        napi_value* result);
// Clears a pending exception, if any; answers it as a string ("" when it
// has none).
std::string clear_pending_exception(napi_env env);

// The other protocol: the JavaScript exception stays pending while libgit2
// unwinds and is thrown unchanged afterwards.
class CallbackFrame {
 public:
  explicit CallbackFrame(napi_env env) : env_(env) {}
  CallbackFrame(const CallbackFrame&) = delete;
  CallbackFrame& operator=(const CallbackFrame&) = delete;

  napi_env env() const { return env_; }

  // Runs one visit in a handle scope of its own. `step` answers libgit2's
  // return value (0 to go on); a failure of the step answers `stop_code`.
  template <class Fn>
  int run(Fn&& step, int stop_code = -1) noexcept {
    if (!ok()) return stop_code;
    HandleScope scope(env_);
    if (!scope.ok()) {
      hold(BindingError(napi_generic_failure, "Failed to open a handle scope"));
      return stop_code;
    }
    int rc = stop_code;
    try {
      rc = step();
    } catch (BindingException& e) {
      hold(std::move(e.error));
    } catch (PendingJsException&) {
      threw_ = true;
    } catch (...) {
      hold(BindingError(napi_generic_failure, "Failed to call a JavaScript callback"));
    }
    if (!ok()) rc = stop_code;
    if (rc != 0) stopped_ = true;
    return rc;
  }

  // Calls `fn`; a JavaScript exception is kept pending (the result is then
  // absent and the frame answers stops from now on).
  std::optional<napi_value> call(napi_value fn, size_t argc, const napi_value* argv, napi_value recv = nullptr);

  // True while nothing failed and nothing threw.
  bool ok() const { return !threw_ && !failure_; }
  // True once a visit answered libgit2 with anything but 0.
  bool stopped() const { return stopped_; }

  // After libgit2 returned: drops libgit2's record of a stop we caused and
  // raises the held exception or failure (PendingJsException,
  // BindingException). Returns normally when there is none.
  void finish();

 private:
  void hold(BindingError e) {
    if (!failure_ && !threw_) failure_ = std::move(e);
  }
  napi_env env_;
  bool stopped_ = false;
  bool threw_ = false;
  std::optional<BindingError> failure_;
};

}  // namespace gn
