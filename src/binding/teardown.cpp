#include "binding/teardown.h"

#include <sys/socket.h>
#include <uv.h>

#include <mutex>
#include <unordered_map>

#include "binding/async.h"

// libgit2's socket hook (scripts/patches/libgit2): told of each socket its
// streams open and of each before it is closed, on the thread doing so.
extern "C" void (*git_socket_stream__watch)(int s, int open);

namespace gn {

namespace {

constexpr const char* kExitEvent = "exit";

// The open sockets of running tasks. Never destroyed: a socket may close
// on a worker thread while the process exits.
struct SocketTable {
  std::mutex lock;
  std::unordered_map<int, const Task*> owners;
};
SocketTable& socket_table() {
  static auto* table = new SocketTable;
  return *table;
}

void watch_socket(int fd, int open) {
  SocketTable& t = socket_table();
  std::lock_guard<std::mutex> g(t.lock);
  if (!open) {
    t.owners.erase(fd);
    return;
  }
  // Synchronous transfers run on a JavaScript thread and end with it.
  const Task* task = current_task();
  if (task == nullptr) return;
  t.owners[fd] = task;
  if (task->should_stop()) shutdown(fd, SHUT_RDWR);
}

napi_value do_nothing(napi_env, napi_callback_info) { return nullptr; }

// Whether `env` may still run JavaScript: the host refuses calls once its
// teardown has begun.
bool js_can_run(napi_env env) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value global = nullptr, fn = nullptr, ignored = nullptr;
  bool ok = napi_get_global(env, &global) == napi_ok &&
            napi_create_function(env, "", 0, do_nothing, nullptr, &fn) == napi_ok &&
            napi_call_function(env, global, fn, 0, nullptr, &ignored) == napi_ok;
  napi_close_handle_scope(env, scope);
  return ok;
}

struct EndWatch {
  napi_env env = nullptr;
  uv_check_t check{};
  napi_async_cleanup_hook_handle hook = nullptr;
};

// After each turn of the loop. A worker's exit or termination stops its
// loop from within a turn, before the host waits for the running tasks.
void on_check(uv_check_t* handle) {
  auto* w = static_cast<EndWatch*>(handle->data);
  if (handle->loop->stop_flag == 0 || js_can_run(w->env)) return;
  cancel_environment_tasks(w->env);
}

void close_watch(napi_async_cleanup_hook_handle, void* arg) {
  auto* w = static_cast<EndWatch*>(arg);
  uv_check_stop(&w->check);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->check), [](uv_handle_t* h) {
    auto* done = static_cast<EndWatch*>(h->data);
    napi_remove_async_cleanup_hook(done->hook);
    delete done;
  });
}

void watch_loop_stop(napi_env env) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* w = new EndWatch;
  w->env = env;
  w->check.data = w;
  if (uv_check_init(loop, &w->check) != 0) {
    delete w;
    return;
  }
  uv_check_start(&w->check, on_check);
  uv_unref(reinterpret_cast<uv_handle_t*>(&w->check));
  if (napi_add_async_cleanup_hook(env, close_watch, w, &w->hook) != napi_ok) close_watch(nullptr, w);
}

// The main thread's `process.exit()` joins the worker pool without running
// the loop again: its `exit` event is the last moment to stop the tasks.
napi_value on_exit(napi_env env, napi_callback_info) {
  cancel_environment_tasks(env);
  return nullptr;
}

void listen_for_exit(napi_env env) {
  napi_value global = nullptr, process = nullptr, on = nullptr, ignored = nullptr;
  napi_value args[2] = {nullptr, nullptr};
  napi_valuetype type = napi_undefined;
  bool ok = napi_get_global(env, &global) == napi_ok &&
            napi_get_named_property(env, global, "process", &process) == napi_ok &&
            napi_typeof(env, process, &type) == napi_ok && type == napi_object &&
            napi_get_named_property(env, process, "on", &on) == napi_ok && napi_typeof(env, on, &type) == napi_ok &&
            type == napi_function && napi_create_string_utf8(env, kExitEvent, NAPI_AUTO_LENGTH, &args[0]) == napi_ok &&
            napi_create_function(env, "onexit", NAPI_AUTO_LENGTH, on_exit, nullptr, &args[1]) == napi_ok;
  if (ok) napi_call_function(env, process, on, 2, args, &ignored);
  // A process object that refuses the listener leaves only the loop's watch.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ex = nullptr;
    napi_get_and_clear_last_exception(env, &ex);
  }
}

}  // namespace

void interrupt_task_sockets(const Task* task) {
  SocketTable& t = socket_table();
  std::lock_guard<std::mutex> g(t.lock);
  for (const auto& [fd, owner] : t.owners) {
    if (owner == task) shutdown(fd, SHUT_RDWR);
  }
}

void watch_environment_end(napi_env env) {
  static std::once_flag once;
  std::call_once(once, [] { git_socket_stream__watch = watch_socket; });
  watch_loop_stop(env);
  listen_for_exit(env);
}

}  // namespace gn
