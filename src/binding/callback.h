// Calling JavaScript from inside a libgit2 callback. Nothing may unwind
// through libgit2's frames: an exception thrown by the JavaScript function
// stays pending, and a failure of ours is held, until libgit2 has returned;
// then `finish` raises whichever came first.
#pragma once

#include <optional>
#include <utility>

#include "binding_error.h"

namespace gn {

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
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env_, &scope) != napi_ok) {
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
    napi_close_handle_scope(env_, scope);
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
