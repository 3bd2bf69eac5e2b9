// Repository tasks: what an Async method of Repository copies into its task
// (a snapshot of the repository and the query's own inputs), and the method
// kind that makes such a twin from the synchronous query in one table line.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/async.h"
#include "core/handle.h"
#include "binding/method.h"
#include "core/result.h"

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
  // Handles reopened alike share it.
  std::string pool_key() const;
};

// The history queries read HEAD, the refs and the objects, which libgit2
// reads afresh on any handle: their tasks may run on a handle an earlier
// one opened (see core/handle_pool.h), which saves most of a short query.
constexpr bool reuses_handles(ClassId id) {
  return id == ClassId::GitCreatedDateTask || id == ClassId::GitLastModifiedDateTask ||
         id == ClassId::GitLatestModifiedDateTask || id == ClassId::GitModificationTask ||
         id == ClassId::GitBulkModificationTask;
}

// A task that runs against the repository of a snapshot: `run` gets the
// reopened handle, which is freed when it returns.
struct RepositoryTask : Task {
  RepositoryTask(ClassId task_class, RepositorySnapshot snapshot) : Task(task_class), snapshot(std::move(snapshot)) {}
  void execute() final;
  virtual Status run(git_repository* repo) = 0;
  RepositorySnapshot snapshot;
  bool reuses_handle = false;
};

// A task that runs `Query(repo, inputs...)` on the worker; the completion
// writes the value with `Write(env, value)`.
template <ClassId Id, auto Query, auto Write, class... Inputs>
struct QueryTask final : RepositoryTask {
  using Output = std::remove_reference_t<decltype(*Query(std::declval<git_repository*>(), std::declval<Inputs&>()...))>;

  QueryTask(RepositorySnapshot s, Inputs... in) : RepositoryTask(Id, std::move(s)), inputs(std::move(in)...) {
    reuses_handle = reuses_handles(Id);
  }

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

// Queues a QueryTask over a snapshot of `self`; a disposed repository throws.
template <ClassId Id, auto Query, auto Write, class... Inputs>
napi_value queue_query(Env env, const Repository& self, const std::optional<AbortSignal>& signal, Inputs... inputs) {
  auto snapshot = RepositorySnapshot::take(self);
  if (!snapshot.ok()) throw GitErrorException{std::move(snapshot).error()};
  auto task = std::make_unique<QueryTask<Id, Query, Write, Inputs...>>(std::move(*snapshot), std::move(inputs)...);
  return queue_task(env.env, std::move(task), signal);
}

// A task input: a view becomes an owned copy.
template <class P>
struct task_input {
  using type = std::remove_cv_t<std::remove_reference_t<P>>;
};
template <>
struct task_input<std::string_view> {
  using type = std::string;
};
template <class P>
using task_input_t = typename task_input<std::remove_cv_t<std::remove_reference_t<P>>>::type;

template <ClassId Id, auto Query, auto Write, class... In>
struct AsyncTwin {
  static napi_value run(Repository& self, Env env, In... in, std::optional<AbortSignal> signal) {
    return queue_query<Id, Query, Write, In...>(env, self, signal, std::move(in)...);
  }
};
template <ClassId Id, auto Query, auto Write, class Ret, class... P>
constexpr auto async_twin_of(Ret (*)(git_repository*, P...)) {
  return &AsyncTwin<Id, Query, Write, task_input_t<P>...>::run;
}

// The Async twin of `Query(git_repository*, inputs...)`: reads the query's own
// parameters and the optional signal, and queues a task of class `Id` whose
// value `Write` converts.
template <ClassId Id, auto Query, auto Write>
MethodDef async_method(const char* name) {
  return method<async_twin_of<Id, Query, Write>(Query)>(name);
}

}  // namespace gn
