// Repository-relative paths handed to libgit2 (status of a file, blame, tree
// lookups): refused before libgit2 sees them when they could leave the tree.
#pragma once

#include <string>
#include <string_view>

#include "binding/result.h"

namespace gn {

// A NUL-terminated copy of `path`, or a libgit2-style error (code -1,
// "libgit2 error: ..."): empty, absolute, first segment "." or "..", NUL byte.
Result<std::string> repo_relative_path(std::string_view path);

}  // namespace gn
