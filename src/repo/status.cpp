// Status of the working tree: every entry (statuses, statusesAsync) or one
// path (statusFile).
#include <memory>
#include <variant>
#include <vector>

#include "repo/task.h"
#include "binding/c_strings.h"
#include "binding/method.h"
#include "repo/options.h"
#include "core/repo_path.h"
#include "repo/repository.h"
#include "repo/result_writers.h"

namespace gn {

namespace {

// Ties each boolean option to its libgit2 flag. An option missing from this table would be read
// from the caller but have no effect on the flags.
constexpr FlagOption<StatusOptions> kStatusFlagOptions[] = {
    {&StatusOptions::include_untracked, GIT_STATUS_OPT_INCLUDE_UNTRACKED},
    {&StatusOptions::include_ignored, GIT_STATUS_OPT_INCLUDE_IGNORED},
    {&StatusOptions::include_unmodified, GIT_STATUS_OPT_INCLUDE_UNMODIFIED},
    {&StatusOptions::exclude_submodules, GIT_STATUS_OPT_EXCLUDE_SUBMODULES},
    {&StatusOptions::recurse_untracked_dirs, GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS},
    {&StatusOptions::renames_head_to_index, GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX},
    {&StatusOptions::renames_index_to_workdir, GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR},
};

// Untracked files are listed unless the caller says otherwise.
unsigned int status_flags(const std::optional<StatusOptions>& options) {
  // The default is set before the options are applied, so passing an object that leaves
  // `include_untracked` unset still starts from the same flags as passing none.
  unsigned int flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  if (!options) return flags;
  return apply_flag_options(flags, *options, kStatusFlagOptions);
}

// Shared by statuses and its task.
Result<std::vector<StatusEntry>> collect_statuses(git_repository* repo, std::optional<StatusOptions> options) {
  git_status_options opts;
  // Init fills in the version and zero defaults, so it must come before the flags are set. `show`
  // is left alone, which compares both HEAD with the index and the index with the working tree.
  GN_GIT(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
  opts.flags = status_flags(options);

  // `opts.pathspec` only borrows the strings, so `specs` has to stay in scope until the list is
  // built. With no pathspec the field keeps its default and all paths are considered.
  GN_ASSIGN(specs, CStringArray::from(options && options->pathspec ? *options->pathspec : std::vector<std::string>{}));
  if (!specs.empty()) opts.pathspec = specs.strarray();

  git_status_list* raw = nullptr;
  GN_GIT(git_status_list_new(&raw, repo, &opts));
  // Owns the list from here on, so it is freed on return. The entries hold copies of their paths
  // and can outlive it, which the async twin relies on when it carries them back from the worker.
  StatusListHandle list(raw);
  std::vector<StatusEntry> entries;
  StatusCursor cursor(list.get());
  while (auto entry = status_entry_next(cursor)) entries.push_back(std::move(*entry));
  return entries;
}

// Runs on the calling thread against the live handle; `statusesAsync` runs the same body on a
// reopened repository.
Result<std::vector<StatusEntry>> statuses(Live<Repository> self, std::optional<StatusOptions>& options) {
  return collect_statuses(self.handle, std::move(options));
}

Result<StatusEntry> status_file(Live<Repository> self, std::string_view path) {
  GN_ASSIGN(c_path, repo_relative_path(path));
  unsigned int flags = 0;
  // libgit2 reports an error, not zero flags, for a path it can't find or one that matches more
  // than a single file. Zero flags mean the file is unchanged.
  GN_GIT(git_status_file(&flags, self.handle, c_path.c_str()));
  // The result carries the path as the caller wrote it, not the converted `c_path`.
  return StatusEntry{std::string(path), static_cast<uint32_t>(flags) & kStatusMask};
}

}  // namespace

// Adds to the Repository class, which other sources also extend under the same ClassId. The async
// twin is built from `collect_statuses` because a twin's query must take a plain `git_repository*`
// first.
void register_status_methods() {
  register_class(ClassId::Repository, {
                                          method<statuses>("statuses"),
                                          async_method<ClassId::GitStatusTask, collect_statuses,
                                                       write_js<std::vector<StatusEntry>>>("statusesAsync"),
                                          method<status_file>("statusFile"),
                                      });
}

}  // namespace gn
