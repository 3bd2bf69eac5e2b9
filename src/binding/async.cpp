// The asynchronous task protocol: snapshots, queueing, signals, completion.
#include "binding/async.h"

#include <exception>
#include <list>
#include <new>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "binding/env.h"
#include "core/init.h"
#include "binding/teardown.h"
#include "history/store/threads.h"

namespace gn {

namespace {

// The host's "cannot run JavaScript" status (environment shutting down).
constexpr napi_status kCannotRunJs = static_cast<napi_status>(23);

namespace text {
constexpr const char* kAbortError = "AbortError";
constexpr const char* kCancelledCode = "Cancelled";
constexpr const char* kAbortEvent = "abort";
constexpr const char* kHandlerName = "onabort";
constexpr const char* kNotASignal = "Value is not an AbortSignal";
constexpr const char* kWrapFailed = "Wrap AbortSignal failed";
}  // namespace text

// ----- signals

enum : uint8_t { kPending = 0, kCompleted = 1, kCancelled = 2 };
using StateCell = std::shared_ptr<uint8_t>;

struct PendingEntry {
  napi_async_work work;
  StateCell state;
};

// The queued work of one signal, in call order. Completed work leaves it.
struct PendingList {
  std::list<PendingEntry> entries;
};

// What napi_wrap attaches to a signal object.
struct SignalWrap {
  std::shared_ptr<PendingList> list = std::make_shared<PendingList>();
  // True when the handler went in through addEventListener; such a signal is
  // never given an `onabort` of ours.
  bool listens = false;
};

// Tells our wraps from those of other kinds (the module's classes, other
// modules): only addresses in this set are SignalWraps. Never destroyed, so
// that a finalizer running late at exit still finds it.
struct SignalSet {
  std::mutex lock;
  std::unordered_set<const void*> wraps;
};
SignalSet& signal_set() {
  static auto* set = new SignalSet;
  return *set;
}

bool is_signal_wrap(const void* p) {
  SignalSet& s = signal_set();
  std::lock_guard<std::mutex> g(s.lock);
  return s.wraps.count(p) != 0;
}
void add_signal_wrap(const void* p) {
  SignalSet& s = signal_set();
  std::lock_guard<std::mutex> g(s.lock);
  s.wraps.insert(p);
}
void remove_signal_wrap(const void* p) {
  SignalSet& s = signal_set();
  std::lock_guard<std::mutex> g(s.lock);
  s.wraps.erase(p);
}

void finalize_signal_wrap(napi_env, void* data, void*) {
  remove_signal_wrap(data);
  delete static_cast<SignalWrap*>(data);
}

[[noreturn]] void rethrow_pending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) throw PendingJsException{};
  fail(napi_generic_failure, "");
}

SignalWrap* signal_wrap_of(napi_env env, napi_value v, napi_status* status) {
  void* data = nullptr;
  *status = napi_unwrap(env, v, &data);
  if (*status != napi_ok || data == nullptr) return nullptr;
  if (!is_signal_wrap(data)) fail(napi_invalid_arg, text::kNotASignal);
  return static_cast<SignalWrap*>(data);
}

// Cancels every task of the signal that has not started. Running tasks refuse
// and settle with their own result; completed ones have left the list.
void cancel_pending(napi_env env, PendingList& list) {
  std::vector<PendingEntry> visit(list.entries.begin(), list.entries.end());
  for (auto& e : visit) {
    if (*e.state != kPending) continue;
    if (napi_cancel_async_work(env, e.work) == napi_ok) *e.state = kCancelled;
  }
}

napi_value on_abort(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    napi_value self = nullptr;
    NAPI_OK(napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr),
            "Get callback info in AbortController abort callback failed");
    napi_status st = napi_ok;
    SignalWrap* w = signal_wrap_of(env, self, &st);
    if (w == nullptr) {
      fail(st == napi_ok ? napi_invalid_arg : st, "Failed to unwrap the pending work from the AbortSignal in the abort callback");
    }
    cancel_pending(env, *w->list);
    napi_value undef = nullptr;
    NAPI_OK(napi_get_undefined(env, &undef), "Failed to get undefined in the abort callback");
    return undef;
  });
}

napi_value new_handler(napi_env env) {
  napi_value fn = nullptr;
  NAPI_OK(napi_create_function(env, text::kHandlerName, NAPI_AUTO_LENGTH, on_abort, nullptr, &fn), "");
  return fn;
}

// A real AbortSignal is listened to once; anything else gets `onabort`.
bool listen_for_abort(napi_env env, napi_value signal) {
  napi_value add = nullptr;
  NAPI_OK(napi_get_named_property(env, signal, "addEventListener", &add), "");
  if (type_of(env, add) != napi_function) return false;
  napi_value args[2] = {nullptr, new_handler(env)};
  NAPI_OK(napi_create_string_utf8(env, text::kAbortEvent, NAPI_AUTO_LENGTH, &args[0]), "");
  napi_value ignored = nullptr;
  if (napi_call_function(env, signal, add, 2, args, &ignored) != napi_ok) rethrow_pending(env);
  return true;
}

bool signal_aborted(napi_env env, napi_value signal) {
  napi_value v = nullptr, b = nullptr;
  if (napi_get_named_property(env, signal, "aborted", &v) != napi_ok) rethrow_pending(env);
  bool r = false;
  NAPI_OK(napi_coerce_to_bool(env, v, &b), "Failed to read `aborted` of the AbortSignal");
  NAPI_OK(napi_get_value_bool(env, b, &r), "Failed to read `aborted` of the AbortSignal");
  return r;
}

napi_value abort_error(napi_env env) {
  napi_value code = nullptr, message = nullptr, err = nullptr, name = nullptr;
  NAPI_OK(napi_create_string_utf8(env, text::kCancelledCode, NAPI_AUTO_LENGTH, &code), "Reject AbortError failed");
  NAPI_OK(napi_create_string_utf8(env, text::kAbortError, NAPI_AUTO_LENGTH, &message), "Reject AbortError failed");
  NAPI_OK(napi_create_error(env, code, message, &err), "Reject AbortError failed");
  NAPI_OK(napi_create_string_utf8(env, text::kAbortError, NAPI_AUTO_LENGTH, &name), "Reject AbortError failed");
  NAPI_OK(napi_set_named_property(env, err, "name", name), "Reject AbortError failed");
  return err;
}

// ----- promises

// A task's Promise is settled through a function of its own, not a
// napi_deferred: the host frees a deferred only when it settles it, which it
// refuses once JavaScript cannot run, so every task still queued or running
// when its environment ends would leak one. The reference to the function is
// deleted whether the call runs or not.
//
// What is left: a task whose completion never runs (the process exits while
// it runs) leaves its Work, its task and this reference to the exit.
constexpr const char* kPromiseMaker = R"js((function () {
  'use strict';
  const P = Promise;
  return function make() {
    let settle;
    const promise = new P((resolve, reject) => {
      settle = (ok, value) => (ok ? resolve : reject)(value);
    });
    return [promise, settle];
  };
})())js";

// A new Promise, and a reference to its settling function in `settler`.
napi_value new_task_promise(napi_env env, napi_ref* settler) {
  napi_value pair = nullptr, promise = nullptr, settle = nullptr;
  NAPI_OK(napi_call_function(env, null_value(env), env_script(env, kPromiseMaker), 0, nullptr, &pair),
          "Failed to create promise in queue_task");
  NAPI_OK(napi_get_element(env, pair, 0, &promise), "Failed to create promise in queue_task");
  NAPI_OK(napi_get_element(env, pair, 1, &settle), "Failed to create promise in queue_task");
  NAPI_OK(napi_create_reference(env, settle, 1, settler), "Failed to create promise in queue_task");
  return promise;
}

napi_status settle_promise(napi_env env, napi_ref settler, bool resolve, napi_value v) {
  napi_value fn = nullptr, ok = nullptr, undef = nullptr, ignored = nullptr;
  napi_status st = napi_get_reference_value(env, settler, &fn);
  if (st == napi_ok && fn == nullptr) st = napi_generic_failure;
  if (st == napi_ok) st = napi_get_boolean(env, resolve, &ok);
  if (st == napi_ok) st = napi_get_undefined(env, &undef);
  napi_value args[2] = {ok, v};
  if (st == napi_ok) st = napi_call_function(env, undef, fn, 2, args, &ignored);
  return st;
}

// ----- work

struct Work {
  explicit Work(napi_env env) : env(env) {}
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (settler) napi_delete_reference(env, settler);
  }
  napi_env env;
  std::unique_ptr<Task> task;
  napi_ref settler = nullptr;
  napi_async_work work = nullptr;
  StateCell state = std::make_shared<uint8_t>(kPending);
  std::weak_ptr<PendingList> list;
  std::list<PendingEntry>::iterator entry;
  // Set on the worker; the completion reports it as the binding layer does.
  bool out_of_memory = false;

  std::list<Work*>::iterator in_env;

  // Leaves the signal's list (if the signal still lives).
  void unlist() {
    if (auto l = list.lock()) l->entries.erase(entry);
    list.reset();
  }
};

// The uncompleted work of the environment served by this thread.
thread_local std::list<Work*> tls_env_work;

thread_local const Task* tls_running_task = nullptr;

void execute_work(napi_env, void* data) {
  Work& w = *static_cast<Work*>(data);
  Task& task = *w.task;
  tls_running_task = &task;
  // The pool's threads keep libgit2's last error of their previous task.
  drop_git_error();
  history::set_stop_flag(&task.stop_requested);
  // Nothing may unwind into the host's thread pool.
  try {
    task.execute();
  } catch (const std::bad_alloc&) {
    w.out_of_memory = true;
  } catch (const std::exception& e) {
    task.error = GitError{e.what(), GitErrorCode::GenericError};
  } catch (...) {
    task.error = GitError{"Task failed unexpectedly", GitErrorCode::GenericError};
  }
  history::set_stop_flag(nullptr);
  tls_running_task = nullptr;
}

bool settled(napi_status st) { return st == napi_ok || st == napi_pending_exception || st == kCannotRunJs; }

// The value a caught failure rejects with: a pending JavaScript exception
// unchanged, else the error made into a JavaScript value.
napi_value rejection_of(napi_env env, const BindingError& e) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ex = nullptr;
    if (napi_get_and_clear_last_exception(env, &ex) == napi_ok) return ex;
    return nullptr;
  }
  return error_into_js_value(env, e);
}

void complete_work(napi_env env, napi_status status, void* data) {
  std::unique_ptr<Work> w(static_cast<Work*>(data));
  // Before any JavaScript runs: an abort from here on must not touch it.
  *w->state = kCompleted;
  w->unlist();
  tls_env_work.erase(w->in_env);

  std::optional<BindingError> pending_error;
  bool refused = false;
  auto settle = [&](bool resolve, napi_value v, const char* failure) {
    if (v == nullptr) {
      pending_error = BindingError(napi_generic_failure, failure);
      return;
    }
    napi_status st = settle_promise(env, w->settler, resolve, v);
    if (!settled(st)) pending_error = BindingError(st, failure);
    refused = st != napi_ok;
  };
  auto reject = [&](const BindingError& e) { settle(false, rejection_of(env, e), "Reject promise failed"); };

  if (status == napi_cancelled) {
    try {
      settle(false, abort_error(env), "Reject AbortError failed");
    } catch (BindingException& e) {
      pending_error = std::move(e.error);
    }
  } else if (status != napi_ok) {
    reject(BindingError(status, ""));
  } else if (w->out_of_memory) {
    reject(out_of_memory_error());
  } else if (w->task->error) {
    reject(js_error_with_code(env, w->task->error->code, w->task->error->message));
  } else {
    try {
      settle(true, w->task->resolve(env), "Resolve promise failed");
    } catch (BindingException& e) {
      reject(e.error);
    } catch (GitErrorException& e) {
      reject(js_error_with_code(env, e.error.code, e.error.message));
    } catch (const std::bad_alloc&) {
      reject(out_of_memory_error());
    } catch (...) {
      reject(BindingError(napi_generic_failure, ""));
    }
  }

  napi_status st = napi_delete_async_work(env, w->work);
  if (st != napi_ok && !pending_error) pending_error = BindingError(st, "Delete async work failed");
  w.reset();
  // A completion runs no JavaScript before it settles: a refusal means the
  // environment is going down. The host drains the pool before it runs the
  // clean-up hooks, so the rest is cancelled from here.
  if (refused) cancel_environment_tasks(env);
  if (pending_error) throw_error(env, *pending_error);
}

}  // namespace

// ----- signals

AbortSignal abort_signal_from_napi(napi_env env, napi_value v) {
  napi_status st = napi_ok;
  SignalWrap* w = signal_wrap_of(env, v, &st);
  if (w == nullptr) {
    auto fresh = std::make_unique<SignalWrap>();
    st = napi_wrap(env, v, fresh.get(), finalize_signal_wrap, nullptr, nullptr);
    if (st != napi_ok) fail(st, text::kWrapFailed);
    w = fresh.release();
    add_signal_wrap(w);
    try {
      w->listens = listen_for_abort(env, v);
    } catch (...) {
      void* ignored = nullptr;
      if (napi_remove_wrap(env, v, &ignored) == napi_ok) {
        remove_signal_wrap(w);
        delete w;
      }
      throw;
    }
  }
  if (!w->listens) NAPI_OK(napi_set_named_property(env, v, text::kHandlerName, new_handler(env)), "");
  return AbortSignal{v};
}

// ----- queueing

napi_value queue_task(napi_env env, std::unique_ptr<Task> task, const std::optional<AbortSignal>& signal) {
  SignalWrap* sw = nullptr;
  if (signal) {
    napi_status st = napi_ok;
    sw = signal_wrap_of(env, signal->value, &st);
    if (sw == nullptr) fail(st == napi_ok ? napi_invalid_arg : st, text::kNotASignal);
  }
  napi_value undef = nullptr, promise = nullptr;
  napi_deferred deferred = nullptr;
  NAPI_OK(napi_get_undefined(env, &undef), "Failed to get undefined in queue_task");
  if (signal && signal_aborted(env, signal->value)) {
    NAPI_OK(napi_create_promise(env, &deferred, &promise), "Failed to create promise in queue_task");
    NAPI_OK(napi_reject_deferred(env, deferred, abort_error(env)), "Reject AbortError failed");
    return promise;
  }
  // A refused queueing returns no Promise; its settling function goes with
  // the Work.
  auto w = std::make_unique<Work>(env);
  w->task = std::move(task);
  promise = new_task_promise(env, &w->settler);
  napi_status st = napi_create_async_work(env, promise, undef, execute_work, complete_work, w.get(), &w->work);
  if (st != napi_ok) fail(st, "Failed to create async work in queue_task");
  st = napi_queue_async_work(env, w->work);
  if (st != napi_ok) {
    napi_delete_async_work(env, w->work);
    fail(st, "Failed to queue async work in queue_task");
  }
  Work* queued = w.release();  // the completion owns it now
  queued->in_env = tls_env_work.insert(tls_env_work.end(), queued);
  if (sw) {
    sw->list->entries.push_back(PendingEntry{queued->work, queued->state});
    queued->entry = std::prev(sw->list->entries.end());
    queued->list = sw->list;
  }
  return promise;
}

bool current_task_should_stop() { return tls_running_task != nullptr && tls_running_task->should_stop(); }

const Task* current_task() { return tls_running_task; }

void cancel_environment_tasks(napi_env env) {
  for (Work* w : tls_env_work) {
    w->task->stop_requested.store(true, std::memory_order_relaxed);
    interrupt_task_sockets(w->task.get());
    if (*w->state == kPending && napi_cancel_async_work(env, w->work) == napi_ok) *w->state = kCancelled;
  }
  // Passes that outlived their queries (shared by every environment: one
  // stopped here is begun again by the next query that needs it).
  history::stop_background_work();
}

}  // namespace gn
