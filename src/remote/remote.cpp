// The Remote class: connect, fetch, push, tip updates.
#include "binding/method.h"

namespace gn {

void register_remote_class() {}

}  // namespace gn
