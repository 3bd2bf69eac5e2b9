// Repository-relative paths handed to libgit2 (status of a file, blame, tree
// lookups): refused before libgit2 sees them when they could leave the tree.
// Files libgit2 reads by a caller's path (the index, blobs): refused before
// they are opened when they lie beyond a link or are not plain files.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace gn {

// A NUL-terminated copy of `path`, or a libgit2-style error (code -1,
// "libgit2 error: ..."): empty, absolute, first segment "." or "..", NUL byte.
Result<std::string> repo_relative_path(std::string_view path);

// What libgit2 does with the last component of a file it is about to read.
enum class LeafRead {
  Index,  // staged as it is: a symbolic link is read as a link
  Blob,   // resolved first: a symbolic link is followed
};

// Refuses, before libgit2 opens `file` (a path as libgit2 will use it),
// what git refuses: a leading component that is a symbolic link inside the
// work tree `workdir` (null for none: nothing is inside), which would read a
// file outside it; and a file that is neither a regular file, a symbolic
// link nor a directory (a FIFO or a device would block the read or never
// end it). A missing file is left to libgit2's own message. `shown` is the
// path as the caller gave it.
Status refuse_unsafe_worktree_read(const char* workdir, const std::string& file, std::string_view shown,
                                   LeafRead leaf);

}  // namespace gn
