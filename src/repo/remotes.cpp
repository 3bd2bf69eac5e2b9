// Remote configuration of a repository: adding, listing, renaming and
// deleting remotes and changing their URLs and refspecs.
#include "binding/method.h"
#include "repo/repository.h"

namespace gn {

void register_remote_methods() {}

}  // namespace gn
