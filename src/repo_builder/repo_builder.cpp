// RepoBuilder: clone with settings.
#include "binding/method.h"

namespace gn {

void register_repo_builder_class() {}

}  // namespace gn
