// Requested paths, as the history queries match them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "binding/result.h"

namespace gn::history {

// A requested path split at '/'. Paths are names, not patterns: each segment
// is looked up literally, level by level, as git_tree_entry_bypath does.
struct RepoPath {
  std::vector<std::string> segs;
  bool dir_only = false;  // written with a trailing '/': names a directory only
  bool matchable = true;  // an empty segment ("a//b") names no entry
};

RepoPath split_path(std::string_view p);

// The repository-relative path check, before any walk.
Status check_path_status(std::string_view path);

}  // namespace gn::history
