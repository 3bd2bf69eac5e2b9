// Single-use transfer settings: FetchOptions, PushOptions, ProxyOptions,
// RemoteCallbacks and Cred.
#include "binding/method.h"

namespace gn {

void register_transfer_classes() {}

}  // namespace gn
