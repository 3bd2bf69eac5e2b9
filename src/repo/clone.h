// Cloning repositories. The plain clone is also run by the clone task on a
// worker thread, so it never touches JavaScript.
#pragma once

#include <string_view>

#include "core/handle.h"
#include "core/result.h"

namespace gn {

// Clones `url` into `path` with libgit2's default options. Failure: "Failed
// to clone repo: ..." (a NUL byte in either text included).
Result<RepoHandle> clone_repository(std::string_view url, std::string_view path);

}  // namespace gn
