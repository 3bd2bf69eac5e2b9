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

constexpr const char* kNoClonedRepository = "Clone task produced no repository";

// A history query over one input (a path or a list of paths); `Write` turns
// its output into the value the twin returns.
template <ClassId Id, class Input, class Output, auto Query, napi_value (*Write)(napi_env, Output)>
struct QueryTask final : RepositoryTask {
  QueryTask(RepositorySnapshot s, Input in) : RepositoryTask(Id, std::move(s)), input(std::move(in)) {}

  Status run(git_repository* repo) override {
    auto r = Query(repo, input);
    if (!r.ok()) return std::move(r).error();
    output = std::move(r).value();
    return {};
  }
  napi_value resolve(napi_env env) override { return Write(env, std::move(*output)); }

  Input input;
  std::optional<Output> output;
};

napi_value ms_to_number(napi_env env, int64_t ms) { return i64_to_napi(env, ms); }
napi_value ms_to_date(napi_env env, std::optional<int64_t> ms) { return ms ? date_to_napi(env, double(*ms)) : null_value(env); }

using CreatedDateTask = QueryTask<ClassId::GitCreatedDateTask, std::string, int64_t, file_created_date, ms_to_number>;
using LastModifiedDateTask = QueryTask<ClassId::GitLastModifiedDateTask, std::string, std::optional<int64_t>,
                                       file_last_modified_date, ms_to_date>;
using LatestModifiedDateTask =
    QueryTask<ClassId::GitLatestModifiedDateTask, std::string, int64_t, file_latest_modified_date, ms_to_number>;
using ModificationTask = QueryTask<ClassId::GitModificationTask, std::string, std::optional<LatestModification>,
                                   file_latest_modified, latest_modification_to_napi>;
// Paths in argument order, duplicates kept: the query itself merges them.
using BulkModificationTask = QueryTask<ClassId::GitBulkModificationTask, std::vector<std::string>, FilesLatestModified,
                                       files_latest_modified, files_latest_modified_to_napi>;

template <class T, class Input>
napi_value queue_repository_task(Env env, const Repository& self, Input input, const std::optional<AbortSignal>& signal) {
  auto snapshot = RepositorySnapshot::take(self);
  if (!snapshot.ok()) throw GitErrorException{std::move(snapshot).error()};
  return queue_task(env.env, std::make_unique<T>(std::move(snapshot).value(), std::move(input)), signal);
}

napi_value get_file_created_date_async(Repository& self, Env env, std::string path, std::optional<AbortSignal> signal) {
  return queue_repository_task<CreatedDateTask>(env, self, std::move(path), signal);
}
napi_value get_file_last_modified_date_async(Repository& self, Env env, std::string path,
                                             std::optional<AbortSignal> signal) {
  return queue_repository_task<LastModifiedDateTask>(env, self, std::move(path), signal);
}
napi_value get_file_latest_modified_date_async(Repository& self, Env env, std::string path,
                                               std::optional<AbortSignal> signal) {
  return queue_repository_task<LatestModifiedDateTask>(env, self, std::move(path), signal);
}
napi_value get_file_latest_modified_async(Repository& self, Env env, std::string path, std::optional<AbortSignal> signal) {
  return queue_repository_task<ModificationTask>(env, self, std::move(path), signal);
}
napi_value get_files_latest_modified_async(Repository& self, Env env, std::vector<std::string> paths,
                                           std::optional<AbortSignal> signal) {
  return queue_repository_task<BulkModificationTask>(env, self, std::move(paths), signal);
}

// Clones on the worker; the completion wraps the new repository.
struct CloneTask final : Task {
  CloneTask(std::string u, std::string p) : Task(ClassId::GitCloneTask), url(std::move(u)), path(std::move(p)) {}

  void execute() override {
    libgit2_init_once();
    auto r = clone_repository(url, path);
    if (!r.ok()) error = std::move(r).error();
    else repo = std::move(r).value();
  }
  napi_value resolve(napi_env env) override {
    if (!repo) throw GitErrorException{GitError{kNoClonedRepository, GitErrorCode::GenericError}};
    return new_instance(env, std::make_unique<Repository>(std::move(repo), std::nullopt));
  }

  std::string url;
  std::string path;
  RepoHandle repo;
};

napi_value clone_async(Env env, std::string url, std::string path, std::optional<AbortSignal> signal) {
  return queue_task(env.env, std::make_unique<CloneTask>(std::move(url), std::move(path)), signal);
}

}  // namespace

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
