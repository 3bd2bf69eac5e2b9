// The Async twins of the history queries and of clone: each copies its inputs
// into a task, and the task runs the twin's own body on a worker.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/async.h"
#include "binding/init.h"
#include "binding/method.h"
#include "repo/clone.h"
#include "repo/history.h"
#include "repo/history_writers.h"
#include "repo/repository.h"

namespace gn {

namespace {

// Thrown by `CloneTask::resolve` when it finds no handle to wrap.
constexpr const char* kNoClonedRepository = "Clone task produced no repository";

// Writers for `queue_query`, run at completion on the JavaScript thread. This one gives a plain
// number of milliseconds.
napi_value ms_to_number(napi_env env, int64_t ms) { return i64_to_napi(env, ms); }
// Gives a Date, or null when the query found no time.
napi_value ms_to_date(napi_env env, std::optional<int64_t> ms) { return ms ? date_to_napi(env, double(*ms)) : null_value(env); }

// The template names the task class, the query for the worker and the writer for its value; the
// input types are deduced from the arguments. The path is a `std::string` and not a view because
// the task must own it after this call returns.
napi_value get_file_created_date_async(Repository& self, Env env, std::string path, std::optional<AbortSignal> signal) {
  return queue_query<ClassId::GitCreatedDateTask, file_created_date, ms_to_number>(env, self, signal, std::move(path));
}
// Resolves to a Date or null, unlike the similarly named latest-modified-date twin, which resolves
// to a number.
napi_value get_file_last_modified_date_async(Repository& self, Env env, std::string path,
                                             std::optional<AbortSignal> signal) {
  return queue_query<ClassId::GitLastModifiedDateTask, file_last_modified_date, ms_to_date>(env, self, signal,
                                                                                            std::move(path));
}
// The writer takes a plain `int64_t`, so this query has no "no date" value: a missing result has
// to arrive as its error.
napi_value get_file_latest_modified_date_async(Repository& self, Env env, std::string path,
                                               std::optional<AbortSignal> signal) {
  return queue_query<ClassId::GitLatestModifiedDateTask, file_latest_modified_date, ms_to_number>(env, self, signal,
                                                                                                  std::move(path));
}
// Resolves to the object `latest_modification_to_napi` builds, not to a bare time.
napi_value get_file_latest_modified_async(Repository& self, Env env, std::string path, std::optional<AbortSignal> signal) {
  return queue_query<ClassId::GitModificationTask, file_latest_modified, latest_modification_to_napi>(env, self, signal,
                                                                                                      std::move(path));
}
// Paths in argument order, duplicates kept: the query itself merges them.
napi_value get_files_latest_modified_async(Repository& self, Env env, std::vector<std::string> paths,
                                           std::optional<AbortSignal> signal) {
  // The whole vector is a single input, so one task and one reopened repository serve all the
  // paths.
  return queue_query<ClassId::GitBulkModificationTask, files_latest_modified, files_latest_modified_to_napi>(
      env, self, signal, std::move(paths));
}

// Clones on the worker; the completion wraps the new repository.
struct CloneTask final : Task {
  // Derives from `Task` and not `RepositoryTask`, since there is no existing repository to take a
  // snapshot of.
  CloneTask(std::string u, std::string p) : Task(ClassId::GitCloneTask), url(std::move(u)), path(std::move(p)) {}

  void execute() override {
    // A static call needs no earlier Repository object, so this may be the first use of libgit2.
    libgit2_init_once();
    auto r = clone_repository(url, path);
    // Sets exactly one of `error` and `repo`, without touching JavaScript.
    if (!r.ok()) error = std::move(r).error();
    else repo = std::move(r).value();
  }
  napi_value resolve(napi_env env) override {
    if (!repo) throw GitErrorException{GitError{kNoClonedRepository, GitErrorCode::GenericError}};
    // Hands the handle over to the new Repository, which frees it when closed, so this can succeed
    // only once. No open flags are saved, so later tasks on this repository reopen it with the
    // plain `git_repository_open`.
    return new_instance(env, std::make_unique<Repository>(std::move(repo), std::nullopt));
  }

  std::string url;
  std::string path;
  // Empty until the clone succeeds; owns the repository until `resolve` moves it out.
  RepoHandle repo;
};

// Takes no `self` and so has no disposed check; both strings are moved into the task, which reads
// them on the worker.
napi_value clone_async(Env env, std::string url, std::string path, std::optional<AbortSignal> signal) {
  return queue_task(env.env, std::make_unique<CloneTask>(std::move(url), std::move(path)), signal);
}

}  // namespace

// `cloneAsync` is static, called on the class itself; the others need an instance to take a
// snapshot of.
void register_task_methods() {
  register_class(ClassId::Repository, {
                                           static_method<clone_async>("cloneAsync"),
                                           method<get_file_created_date_async>("getFileCreatedDateAsync"),
                                           method<get_file_last_modified_date_async>("getFileLastModifiedDateAsync"),
                                           method<get_file_latest_modified_date_async>("getFileLatestModifiedDateAsync"),
                                           method<get_file_latest_modified_async>("getFileLatestModifiedAsync"),
                                           method<get_files_latest_modified_async>("getFilesLatestModifiedAsync"),
                                       });
}

}  // namespace gn
