// Background tasks: a method copies its inputs into a Task, the host's worker
// pool runs it, and the completion settles a Promise on the JavaScript
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "binding/method.h"
#include "core/result.h"

namespace gn {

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
  // Set when the task's environment is torn down: long work polls it and
  // ends early (its result is never delivered).
  std::atomic<bool> stop_requested{false};
  bool should_stop() const { return stop_requested.load(std::memory_order_relaxed); }
};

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

// On a worker thread, inside a task's work: whether that task was asked to
// stop (false elsewhere). Long queries poll it between steps, without the
// task being passed down to them.
bool current_task_should_stop();

// On a worker thread, inside a task's work: that task (null elsewhere).
const Task* current_task();

// Environment teardown: takes the environment's queued tasks off the pool and
// asks its running ones to stop (shutting their sockets down), so that the
// teardown does not wait for them.
void cancel_environment_tasks(napi_env env);

}  // namespace gn
