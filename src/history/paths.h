// Requested paths, as the history queries match them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace gn::history {

// A requested path split at '/'. Paths are names, not patterns: each segment
// is looked up literally, level by level, as git_tree_entry_bypath does.
// Segments are found as a lookup reaches them, so that a huge path which
// the first tree already lacks costs nothing beyond its text.
class RepoPath {
 public:
  RepoPath() = default;
  explicit RepoPath(std::string_view p);

  bool dir_only() const { return dir_only_; }  // written with a trailing '/'
  bool matchable() const { return matchable_; }  // an empty segment ("a//b") names no entry
  const std::string& text() const { return text_; }

  // The segment at `level`; levels must be reached in order (any earlier
  // one asked first).
  std::string_view seg(size_t level) const;
  bool last(size_t level) const;
  // The offset in text() of the segment at `level` (after seg(level)).
  size_t seg_start(size_t level) const { return starts_[level]; }

 private:
  void reach(size_t level) const;
  std::string text_;  // without the trailing '/'
  bool dir_only_ = false;
  bool matchable_ = true;
  mutable std::vector<size_t> starts_;
};

inline RepoPath split_path(std::string_view p) { return RepoPath(p); }

// The segment of `text` that begins at `start`, and whether it is the last.
inline std::string_view segment_at(std::string_view text, size_t start, bool& is_last) {
  size_t slash = text.find('/', start);
  is_last = slash == std::string_view::npos;
  return text.substr(start, is_last ? std::string_view::npos : slash - start);
}

// The repository-relative path check, before any walk.
Status check_path_status(std::string_view path);

}  // namespace gn::history
