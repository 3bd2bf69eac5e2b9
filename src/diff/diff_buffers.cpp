#include "binding/method.h"

namespace gn {

// Placeholder until buffer diffs are implemented.
napi_value diff_buffers_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    throw GitErrorException{make_error(GitErrorCode::GenericError, "diffBuffers is not implemented yet")};
  });
}

}  // namespace gn
