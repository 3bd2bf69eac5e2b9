#include "core/repo_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <variant>

namespace gn {

namespace {

GitError path_error(std::string message) { return to_git_error(error_from_message(std::move(message))); }

// The real path of an existing directory, with a trailing '/'; empty when it
// cannot be resolved.
std::string real_dir(const std::string& dir) {
  std::unique_ptr<char, decltype(&free)> real(realpath(dir.c_str(), nullptr), &free);
  if (!real) return {};
  std::string out(real.get());
  if (out.back() != '/') out += '/';
  return out;
}

// Whether the symbolic link `link` (a path without a trailing '/') lies in
// the directory whose real path is `root` or below it.
bool link_inside(const std::string& link, const std::string& root) {
  const size_t slash = link.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
  const std::string real = real_dir(parent);
  // A parent that cannot be resolved is treated as inside: refusing is safe.
  return real.empty() || real.compare(0, root.size(), root) == 0;
}

}  // namespace

Result<std::string> repo_relative_path(std::string_view path) {
  if (path.empty()) return path_error("repo path should not be empty");
  const std::string shown(path);
  if (path.front() == '/') return path_error("repo path `" + shown + "` should be relative");
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == ".") return path_error("repo path `" + shown + "` should not start with `.`");
  if (first == "..") return path_error("repo path `" + shown + "` should not start with `..`");
  auto c = str_to_c_string(path);
  if (auto* e = std::get_if<Libgit2Error>(&c)) return to_git_error(*e);
  return std::move(std::get<std::string>(c));
}

Status refuse_unsafe_worktree_read(const char* workdir, const std::string& file, std::string_view shown,
                                   LeafRead leaf) {
  // The kernel resolves each leading component as the later open will, so
  // links are found on the path libgit2 reads, whatever "." or ".." it holds.
  const std::string root = workdir ? real_dir(workdir) : std::string();
  struct stat st;
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    if (file[slash - 1] == '/') continue;  // an empty segment: the same prefix again
    const std::string prefix = file.substr(0, slash);
    if (lstat(prefix.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode) && !root.empty() && link_inside(prefix, root)) {
      return path_error(std::string("pathspec '").append(shown).append("' is beyond a symbolic link"));
    }
  }
  const int rc = leaf == LeafRead::Index ? lstat(file.c_str(), &st) : stat(file.c_str(), &st);
  if (rc != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  if (leaf == LeafRead::Index) {
    return path_error(std::string(shown).append(": can only add regular files, symbolic links or git-directories"));
  }
  return path_error(std::string("cannot create blob from '").append(shown).append("': not a regular file"));
}

}  // namespace gn
