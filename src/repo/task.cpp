// Snapshots of a repository for its tasks, and the reopening on the worker.
#include "repo/task.h"

#include "core/handle_pool.h"
#include "core/init.h"
#include "repo/repository.h"

namespace gn {

namespace {
// Only these bits of the saved open flags are meaningful to libgit2.
constexpr uint32_t kOpenFlagsMask = 0x1f;
}  // namespace

// ----- snapshots

Result<RepositorySnapshot> RepositorySnapshot::take(const Repository& repo) {
  // A disposed repository returns its error here, before libgit2 is given a handle. What follows
  // is copied into strings, so the snapshot stays valid if the repository is closed while the task
  // waits.
  GN_ASSIGN(h, repo.repo());
  RepositorySnapshot s;
  s.path = git_repository_path(h);
  if (const char* ns = git_repository_get_namespace(h)) s.name_space = ns;
  // A bare repository has no working directory, so `workdir` stays absent and `reopen` skips that
  // step.
  if (const char* wd = git_repository_workdir(h)) s.workdir = wd;
  s.open_flags = repo.saved_open_flags;
  return s;
}

Result<RepoHandle> RepositorySnapshot::reopen(bool restore_workdir) const {
  libgit2_init_once();
  git_repository* raw = nullptr;
  int rc = open_flags ? git_repository_open_ext(&raw, path.c_str(), *open_flags & kOpenFlagsMask, "")
                      : git_repository_open(&raw, path.c_str());
  if (rc < 0)
    return to_git_error_with_context("Failed to open git repo: [" + echo_arg(utf8_lossy(path)) + "]",
                                     last_git_error(rc));
  RepoHandle repo(raw);
  if (name_space) {
    rc = git_repository_set_namespace(repo.get(), name_space->c_str());
    if (rc < 0) return to_git_error_with_context("Failed to restore repository namespace", last_git_error(rc));
  }
  if (restore_workdir && workdir) {
    rc = git_repository_set_workdir(repo.get(), workdir->c_str(), 0);
    if (rc < 0) return to_git_error_with_context("Failed to restore repository workdir", last_git_error(rc));
  }
  return repo;
}

std::string RepositorySnapshot::pool_key() const {
  std::string key = path;
  key += '\0';
  key += std::to_string(open_flags ? *open_flags & kOpenFlagsMask : UINT32_MAX);
  // Each part after a NUL and a tag, so that no two snapshots share a key.
  key += name_space ? std::string("\0n", 2) + *name_space : std::string(1, '\0');
  key += workdir ? std::string("\0w", 2) + *workdir : std::string(1, '\0');
  return key;
}

void RepositoryTask::execute() {
  OpenStamp stamp;
  std::string key;
  RepoHandle repo;
  if (reuses_handle) {
    stamp = open_stamp_of(snapshot.path);
    key = snapshot.pool_key();
    repo = take_pooled_repository(key, stamp);
  }
  if (!repo) {
    auto opened = snapshot.reopen();
    if (!opened.ok()) {
      error = std::move(opened).error();
      return;
    }
    repo = std::move(opened).value();
  }
  Status st = run(repo.get());
  if (!st.ok()) error = std::move(st).error();
  if (reuses_handle) give_back_repository(key, stamp, std::move(repo));
}

}  // namespace gn
