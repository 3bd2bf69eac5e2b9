#include "callback.h"

#include <git2.h>
#include <git2/sys/errors.h>

#include "convert.h"

namespace gn {

std::optional<napi_value> CallbackFrame::call(napi_value fn, size_t argc, const napi_value* argv, napi_value recv) {
  if (recv == nullptr) recv = undefined_value(env_);
  napi_value ret = nullptr;
  napi_status st = napi_call_function(env_, recv, fn, argc, argv, &ret);
  if (st == napi_pending_exception) {
    threw_ = true;
    return std::nullopt;
  }
  if (st != napi_ok) return std::nullopt;
  return ret;
}

void CallbackFrame::finish() {
  if (stopped_ || !ok()) drop_git_error();
  if (threw_) throw PendingJsException{};
  if (failure_) {
    BindingError e = std::move(*failure_);
    failure_.reset();
    fail(std::move(e));
  }
}

}  // namespace gn
