#include "history/paths.h"

#include "core/repo_path.h"

namespace gn::history {

RepoPath::RepoPath(std::string_view p) {
  if (!p.empty() && p.back() == '/') {
    dir_only_ = true;
    p.remove_suffix(1);
  }
  text_ = p;
  // Only one trailing slash was removed, so "a/b/" leaves "a/b", while "a//" leaves "a/" and is
  // unmatchable.
  matchable_ = !p.empty() && p.front() != '/' && p.back() != '/' && p.find("//") == std::string_view::npos;
  starts_.push_back(0);
}

void RepoPath::reach(size_t level) const {
  while (starts_.size() <= level) {
    size_t slash = text_.find('/', starts_.back());
    starts_.push_back(static_cast<uint32_t>(slash + 1));
  }
}

std::string_view RepoPath::seg(size_t level) const {
  reach(level);
  bool is_last;
  return segment_at(text_, starts_[level], is_last);
}

bool RepoPath::last(size_t level) const {
  reach(level);
  return text_.find('/', starts_[level]) == std::string::npos;
}

Status check_path_status(std::string_view path) {
  GN_ASSIGN(r, repo_relative_path(path));
  return {};
}

}  // namespace gn::history
