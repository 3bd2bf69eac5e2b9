// Methods of Index: the staging area of a repository, owned by the object.
#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/c_strings.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "core/repo_path.h"

namespace gn {

namespace {

// Absent pathspecs match everything; an empty list stays empty.
Result<CStringArray> pathspecs_or_all(const std::optional<std::vector<std::string>>& pathspecs) {
  return CStringArray::from(pathspecs ? *pathspecs : std::vector<std::string>{"*"});
}

// Changes the index in memory; the index file stays as it was until `write`. With `force`, files
// that the ignore rules exclude are added too.
Status add_all(LiveMut<Index> self, std::optional<std::vector<std::string>> pathspecs, std::optional<bool> force) {
  GN_ASSIGN(specs, pathspecs_or_all(pathspecs));
  git_strarray list = specs.strarray();
  const unsigned int flags = force.value_or(false) ? GIT_INDEX_ADD_FORCE : GIT_INDEX_ADD_DEFAULT;
  GN_GIT(git_index_add_all(self, &list, flags, nullptr, nullptr));
  return {};
}

// Touches only paths the index already holds: a changed file is staged again, one gone from the
// working directory is removed, and an untracked file is left out.
Status update_all(LiveMut<Index> self, std::optional<std::vector<std::string>> pathspecs) {
  GN_ASSIGN(specs, pathspecs_or_all(pathspecs));
  git_strarray list = specs.strarray();
  GN_GIT(git_index_update_all(self, &list, nullptr, nullptr));
  return {};
}

Status add_path(LiveMut<Index> self, std::string_view path) {
  GN_ASSIGN(p, repo_relative_path(path));
  if (git_repository* owner = git_index_owner(self.handle)) {
    if (const char* workdir = git_repository_workdir(owner)) {
      GN_TRY(refuse_unsafe_worktree_read(workdir, workdir + p, path, LeafRead::Index));
    }
  }
  GN_GIT(git_index_add_bypath(self, p.c_str()));
  return {};
}

Status remove_path(LiveMut<Index> self, std::string_view path) {
  GN_ASSIGN(p, repo_relative_path(path));
  GN_GIT(git_index_remove_bypath(self, p.c_str()));
  return {};
}

Result<uint32_t> size(Live<Index> self) {
  // Counts entries, not paths: a conflicted path with ancestor, ours and theirs counts as 3.
  return static_cast<uint32_t>(git_index_entrycount(self.handle));
}

Status write(LiveMut<Index> self) {
  GN_GIT(git_index_write(self));
  return {};
}

Result<std::string> write_tree(LiveMut<Index> self) {
  git_oid id;
  // Builds the tree from the entries in memory, whether or not `write` has saved them; an index
  // with conflicts fails.
  GN_GIT(git_index_write_tree(&id, self));
  return oid_text(&id);
}

}  // namespace

void register_index_class() {
  register_class(ClassId::Index, {
                                      method<add_all>("addAll"),
                                      method<add_path>("addPath"),
                                      method<remove_path>("removePath"),
                                      method<size>("size"),
                                      method<update_all>("updateAll"),
                                      method<write>("write"),
                                      method<write_tree>("writeTree"),
                                  });
}

}  // namespace gn
