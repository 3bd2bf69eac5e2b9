// Background tasks: a method copies its inputs into a Task, the host's worker
// pool runs it against a repository reopened from a snapshot, and the
// completion settles a Promise on the JavaScript thread.
#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "binding/handle.h"
#include "binding/method.h"
#include "binding/result.h"

namespace gn {

struct Repository;

// What a task carries instead of a repository handle. Texts are the bytes
// libgit2 gave, never repaired: a repaired path or namespace would name
// something else.
struct RepositorySnapshot {
  std::string path;                       // git directory
  std::optional<std::string> name_space;  // raw bytes
  std::optional<std::string> workdir;
  std::optional<uint32_t> open_flags;  // saved open flags, masked when reopening

  // JavaScript thread. "Repository has been disposed" when closed.
  static Result<RepositorySnapshot> take(const Repository& repo);
  // Worker thread: opens the repository again and restores its namespace
  // (and working directory).
  Result<RepoHandle> reopen(bool restore_workdir = true) const;
};

// A unit of background work.
struct Task {
  explicit Task(ClassId task_class) : task_class(task_class) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual ~Task() = default;
  virtual void execute() = 0;                    // worker thread: no Node-API; on failure set `error`
  virtual napi_value resolve(napi_env env) = 0;  // JS thread, success only; builds the result (may throw BindingException)
  ClassId task_class;
  std::optional<GitError> error;
};

// A task that runs against the repository of a snapshot: `run` gets the
// reopened handle, which is freed when it returns.
struct RepositoryTask : Task {
  RepositoryTask(ClassId task_class, RepositorySnapshot snapshot) : Task(task_class), snapshot(std::move(snapshot)) {}
  void execute() final;
  virtual Status run(git_repository* repo) = 0;
  RepositorySnapshot snapshot;
};

// A task that runs `Query(repo, inputs...)` on the worker; the completion
// writes the value with `Write(env, value)`.
template <ClassId Id, auto Query, auto Write, class... Inputs>
struct QueryTask final : RepositoryTask {
  using Output = std::remove_reference_t<decltype(*Query(std::declval<git_repository*>(), std::declval<Inputs&>()...))>;

  QueryTask(RepositorySnapshot s, Inputs... in) : RepositoryTask(Id, std::move(s)), inputs(std::move(in)...) {}

  Status run(git_repository* repo) override {
    auto r = std::apply([repo](Inputs&... in) { return Query(repo, in...); }, inputs);
    if (!r.ok()) return std::move(r).error();
    output = std::move(r).value();
    return {};
  }
  napi_value resolve(napi_env env) override { return Write(env, std::move(*output)); }

  std::tuple<Inputs...> inputs;
  std::optional<Output> output;
};

// The frame's own result conversion as a writer of a QueryTask.
template <class T>
napi_value write_js(napi_env env, T value) {
  return to_js(env, std::move(value));
}

// The optional last argument of every Async method. Reading it attaches the
// module's pending-work list and abort handler to the object.
struct AbortSignal {
  napi_value value;
};

// Validates a signal value and prepares it for queueing (throws
// BindingException: "Wrap AbortSignal failed", "Value is not an AbortSignal").
AbortSignal abort_signal_from_napi(napi_env env, napi_value v);

template <>
struct ArgCaster<AbortSignal> : ConvertedArg<AbortSignal, abort_signal_from_napi> {};

// Queues the task and returns its Promise; throws BindingException when the
// host refuses. A signal that has already aborted gives a Promise rejected
// with the AbortError, and the task never runs.
napi_value queue_task(napi_env env, std::unique_ptr<Task> task, const std::optional<AbortSignal>& signal);

// Queues a QueryTask over a snapshot of `self`; a disposed repository throws.
template <ClassId Id, auto Query, auto Write, class... Inputs>
napi_value queue_query(Env env, const Repository& self, const std::optional<AbortSignal>& signal, Inputs... inputs) {
  auto snapshot = RepositorySnapshot::take(self);
  if (!snapshot.ok()) throw GitErrorException{std::move(snapshot).error()};
  auto task = std::make_unique<QueryTask<Id, Query, Write, Inputs...>>(std::move(*snapshot), std::move(inputs)...);
  return queue_task(env.env, std::move(task), signal);
}

}  // namespace gn
