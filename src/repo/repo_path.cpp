/*
 * Checks a path in a fixed order, from empty to NUL byte, and returns either its copy or the first
 * error found.
 */
#include "repo/repo_path.h"

#include <variant>

namespace gn {

namespace {

GitError path_error(std::string message) { return to_git_error(error_from_message(std::move(message))); }

}  // namespace

Result<std::string> repo_relative_path(std::string_view path) {
  if (path.empty()) return path_error("repo path should not be empty");
  const std::string shown(path);
  if (path.front() == '/') return path_error("repo path `" + shown + "` should be relative");
  // Compares the whole first segment: ".gitignore" and "..a/b" pass, "./a" and ".." do not.
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == ".") return path_error("repo path `" + shown + "` should not start with `.`");
  if (first == "..") return path_error("repo path `" + shown + "` should not start with `..`");
  auto c = str_to_c_string(path);
  if (auto* e = std::get_if<Libgit2Error>(&c)) return to_git_error(*e);
  return std::move(std::get<std::string>(c));
}

}  // namespace gn
