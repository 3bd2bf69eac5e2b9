// The end of an environment while its tasks wait on the network. The host
// waits for every running task before it finishes a worker's teardown, and
// joins the worker pool when the process exits: a task stuck on a silent
// peer would hold either until its timeout. The sockets each task has open
// are known here, and the end of its environment shuts them down, so that
// the transfer fails at once (its result is never delivered).
#pragma once

#include "binding/binding_error.h"

namespace gn {

struct Task;

// Shuts down the sockets `task` has open; those it opens later are shut
// down as they open once the task is asked to stop. Any thread.
void interrupt_task_sockets(const Task* task);

// Watches for the end of `env`: the process's `exit` event and the stop of
// its event loop (a worker's exit or termination); either cancels the
// environment's tasks. Once per environment, at registration.
void watch_environment_end(napi_env env);

}  // namespace gn
