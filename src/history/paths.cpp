#include "history/paths.h"

#include "repo/repo_path.h"

namespace gn::history {

RepoPath split_path(std::string_view p) {
  RepoPath r;
  if (!p.empty() && p.back() == '/') {
    r.dir_only = true;
    p.remove_suffix(1);
  }
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view s = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (s.empty()) r.matchable = false;
    r.segs.emplace_back(s);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return r;
}

Status check_path_status(std::string_view path) {
  auto r = repo_relative_path(path);
  if (!r.ok()) return std::move(r).error();
  return {};
}

}  // namespace gn::history
