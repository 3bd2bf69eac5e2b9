// The Remote class: connection control, synchronous fetch, push and tip
// updates with JavaScript callbacks, and their asynchronous twins, which
// copy what they need into a task that works on a repository of its own.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/async.h"
#include "core/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "remote/transfer.h"
#include "repo/repository.h"
#include "repo/task.h"

namespace gn {

namespace {

constexpr const char* kResolveFailed = "Failed to resolve remote";
constexpr const char* kFetchAsyncCallbacks = "fetchAsync does not support RemoteCallbacks; use the synchronous fetch() instead";
constexpr const char* kPushAsyncCallbacks = "pushAsync does not support RemoteCallbacks; use the synchronous push() instead";

// ----- the transfers, shared by the methods and their tasks

Result<TextList> refspec_list(const std::vector<std::string>& refspecs) {
  std::vector<std::string> copies;
  copies.reserve(refspecs.size());
  for (const auto& r : refspecs) {
    GN_ASSIGN(c, c_string(r));
    copies.push_back(std::move(c));
  }
  return TextList(std::move(copies));
}

Status run_transfer(git_remote* remote, const std::vector<std::string>& refspecs, FetchSettings& settings) {
  GN_ASSIGN(specs, refspec_list(refspecs));
  git_fetch_options opts;
  settings.fill(opts);
  git_strarray arr = specs.array();
  GN_GIT(git_remote_fetch(remote, &arr, &opts, nullptr));
  return {};
}

// libgit2 reports a reference the server refused only to the callback, and
// answers success: a refusal nobody was told of fails the push.
Status run_transfer(git_remote* remote, const std::vector<std::string>& refspecs, PushSettings& settings) {
  GN_ASSIGN(specs, refspec_list(refspecs));
  git_push_options opts;
  settings.fill(opts);
  git_strarray arr = specs.array();
  if (int rc = git_remote_push(remote, &arr, &opts); rc < 0) {
    settings.callbacks->restore_push_failure();
    return git_call_error(rc);
  }
  if (auto refused = settings.callbacks->refusals.error()) return std::move(*refused);
  return {};
}

// A transfer writes into the owning repository: it stays borrowed for the
// whole call, so that a callback cannot dispose of it meanwhile.
void borrow_owner(BorrowScope& scope, const Remote& r) {
  if (const ParentRef* p = r.handle.parent(); p && p->owner()) scope.borrow(p->owner(), false);
}

// ----- getters

std::optional<std::string> url(Live<Remote> self) {
  const char* u = git_remote_url(self);
  if (u == nullptr) return std::string();
  return utf8_text(u);
}
std::optional<std::string> name(Live<Remote> self) { return utf8_text(git_remote_name(self)); }
std::optional<std::string> push_url(Live<Remote> self) { return utf8_text(git_remote_pushurl(self)); }
bool connected(LiveMut<Remote> self) { return git_remote_connected(self) == 1; }

// ----- connection control

void connect(LiveMut<Remote> self, Direction direction) {
  BorrowScope owner;
  borrow_owner(owner, self.rec);
  if (int rc = git_remote_connect(self, static_cast<git_direction>(direction), nullptr, nullptr, nullptr); rc < 0) {
    throw GitErrorException{git_call_error(rc)};
  }
}
Status disconnect(LiveMut<Remote> self) {
  GN_GIT(git_remote_disconnect(self));
  return {};
}
Status stop(LiveMut<Remote> self) {
  GN_GIT(git_remote_stop(self));
  return {};
}

Result<std::string> default_branch(Live<Remote> self) {
  GitBuf buf;
  GN_GIT(git_remote_default_branch(&buf, self), "Get the default branch of Remote failed");
  if (!is_valid_utf8(buf.view())) return make_error(GitErrorCode::GenericError, "Default branch name contains non-utf-8 characters");
  return std::string(buf.view());
}

bool is_valid_name(std::string_view name) {
  libgit2_init_once();
  auto c = str_to_c_string(name);
  if (!std::holds_alternative<std::string>(c) || name_too_long(NameKind::Remote, name)) return false;
  int valid = 0;
  if (int rc = git_remote_name_is_valid(&valid, std::get<std::string>(c).c_str()); rc < 0) {
    throw GitErrorException{git_call_error(rc)};
  }
  return valid == 1;
}

// ----- synchronous transfers

// fetch and push: the options are taken (absent: the defaults), then the
// transfer runs.
template <class Options>
Status transfer(LiveMut<Remote> self, Refspecs& refspecs, std::optional<Mut<Options>> options) {
  BorrowScope owner;
  borrow_owner(owner, self.rec);
  decltype(Options::settings) settings;
  if (options) {
    GN_ASSIGN(taken, take_settings(options->rec, Options::kUsedOnce));
    settings = std::move(taken);
  }
  return run_transfer(self, refspecs, settings);
}

// The callback set is lent for the call, never taken.
Status update_tips(LiveMut<Remote> self, uint32_t flags, AutotagOption download_tags,
                   std::optional<Mut<RemoteCallbacks>> callbacks, std::optional<std::string_view> reflog_message) {
  BorrowScope owner;
  borrow_owner(owner, self.rec);
  if (callbacks && callbacks->rec.used) return make_error(GitErrorCode::InvalidArg, msg::kCallbacksLent);
  std::optional<std::string> message;
  if (reflog_message) {
    GN_ASSIGN(m, c_string(*reflog_message));
    message = std::move(m);
  }
  git_remote_callbacks table;
  fill_callbacks(table, callbacks ? callbacks->rec.set.get() : nullptr, false);
  GN_GIT(git_remote_update_tips(self, callbacks ? &table : nullptr, flags & 3,
                                static_cast<git_remote_autotag_option_t>(download_tags),
                                message ? message->c_str() : nullptr));
  return {};
}

// ----- asynchronous transfers

// What a task needs of the owning repository: its path, flags and current
// namespace (read through another count on the parent reference).
Result<RepositorySnapshot> remote_snapshot(const Remote& r) {
  RepositorySnapshot s;
  s.path = r.repo_path;
  s.open_flags = r.saved_open_flags;
  if (const ParentRef* p = r.handle.parent(); p && *p) {
    ParentRef counted = p->copy();
    s.name_space = static_cast<const Repository*>(counted.owner())->current_namespace();
  }
  return s;
}

// A transfer on the worker: the repository reopened from the snapshot, a
// remote of the task's own, the taken options (absent: the defaults).
template <ClassId Id, class Settings>
struct RemoteTask : Task {
  RemoteTask() : Task(Id) {}
  void execute() final {
    Status st = work();
    if (!st.ok()) error = std::move(st).error();
  }
  napi_value resolve(napi_env env) final { return undefined_value(env); }
  virtual int make_remote(git_remote** out, git_repository* repo) = 0;

  Status work() {
    GN_ASSIGN(repo, snapshot.reopen(false));
    git_remote* raw = nullptr;
    GN_GIT(make_remote(&raw, repo.get()), kResolveFailed);
    RemoteHandle remote(raw);
    Settings settings = options ? std::move(*options) : Settings();
    options.reset();
    return run_transfer(remote.get(), refspecs, settings);
  }

  RepositorySnapshot snapshot;
  std::optional<Settings> options;
  std::vector<std::string> refspecs;
};

// A named remote is looked up again on the worker; an anonymous one is made
// from the same URL.
struct RemoteFetchTask final : RemoteTask<ClassId::RemoteFetchTask, FetchSettings> {
  int make_remote(git_remote** out, git_repository* repo) override {
    if (name) return git_remote_lookup(out, repo, name->c_str());
    return git_remote_create_anonymous(out, repo, url ? url->c_str() : "");
  }
  std::optional<std::string> name;
  std::optional<std::string> url;
};

// A push always goes to an anonymous remote of the push URL.
struct RemotePushTask final : RemoteTask<ClassId::RemotePushTask, PushSettings> {
  int make_remote(git_remote** out, git_repository* repo) override {
    return git_remote_create_anonymous(out, repo, push_url.c_str());
  }
  std::string push_url;
};

// What JavaScript thread checks an Async twin makes before it takes the
// options: the used flag first, then the refusal of callbacks.
// The start every Async twin shares: a task with the remote's snapshot and
// the options taken from their object.
template <class T, class Options>
Result<std::unique_ptr<T>> remote_task(const Remote& r, std::optional<Mut<Options>>& options, const char* callbacks_message) {
  auto task = std::make_unique<T>();
  GN_ASSIGN(snap, remote_snapshot(r));
  task->snapshot = std::move(snap);
  if (options) {
    if (options->rec.used) return make_error(GitErrorCode::InvalidArg, Options::kUsedOnce);
    if (options->rec.has_callbacks) return make_error(GitErrorCode::InvalidArg, callbacks_message);
    GN_ASSIGN(taken, take_settings(options->rec, Options::kUsedOnce));
    task->options = std::move(taken);
  }
  return task;
}

Result<std::unique_ptr<Task>> fetch_task(Live<Remote> self, Refspecs& refspecs,
                                         std::optional<Mut<FetchOptions>>& options) {
  GN_ASSIGN(task, remote_task<RemoteFetchTask>(self.rec, options, kFetchAsyncCallbacks));
  task->name = utf8_text(git_remote_name(self));
  const char* u = git_remote_url(self);
  task->url = u ? utf8_text(u) : std::optional<std::string>(std::string());
  task->refspecs = std::move(refspecs);
  return std::unique_ptr<Task>(std::move(task));
}

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8
// byte sequence from index {}": where a text stops being UTF-8.
std::string utf8_failure(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t width = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    size_t k = 1;
    while (k < width && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80) ++k;
    if (k < width) {
      if (i + k == s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    if (!is_valid_utf8(s.substr(i, width))) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    i += width;
  }
  return "invalid utf-8";
}

Result<std::unique_ptr<Task>> push_task(Live<Remote> self, Refspecs& refspecs,
                                        std::optional<Mut<PushOptions>>& options) {
  GN_ASSIGN(task, remote_task<RemotePushTask>(self.rec, options, kPushAsyncCallbacks));
  if (const char* pu = git_remote_pushurl(self)) {
    if (!is_valid_utf8(pu)) {
      return make_error(GitErrorCode::GenericError, "Failed to read remote pushurl: " + utf8_failure(pu));
    }
    task->push_url = pu;
  } else {
    const char* u = git_remote_url(self);
    std::string text = u ? u : "";
    if (!is_valid_utf8(text)) return make_error(GitErrorCode::GenericError, "Remote has no valid UTF-8 push URL");
    task->push_url = std::move(text);
  }
  if (!refspecs.empty()) {
    task->refspecs = std::move(refspecs);
  } else {
    GitStrArray configured;
    GN_GIT(git_remote_get_push_refspecs(&configured, self), "Failed to read remote push refspecs");
    task->refspecs = utf8_texts(configured.array);
  }
  return std::unique_ptr<Task>(std::move(task));
}

napi_value fetch_async(Live<Remote> self, Env env, Refspecs& refspecs, std::optional<Mut<FetchOptions>> options,
                       std::optional<AbortSignal> signal) {
  auto task = fetch_task(self, refspecs, options);
  if (!task.ok()) throw GitErrorException{std::move(task).error()};
  return queue_task(env.env, std::move(task).value(), signal);
}

napi_value push_async(Live<Remote> self, Env env, Refspecs& refspecs, std::optional<Mut<PushOptions>> options,
                      std::optional<AbortSignal> signal) {
  auto task = push_task(self, refspecs, options);
  if (!task.ok()) throw GitErrorException{std::move(task).error()};
  return queue_task(env.env, std::move(task).value(), signal);
}

}  // namespace

void register_remote_class() {
  register_class(ClassId::Remote, {
                                      method<connect>("connect"),
                                      method<connected>("connected"),
                                      method<default_branch>("defaultBranch"),
                                      method<disconnect>("disconnect"),
                                      method<transfer<FetchOptions>>("fetch"),
                                      method<fetch_async>("fetchAsync"),
                                      static_method<is_valid_name>("isValidName"),
                                      method<name>("name"),
                                      method<transfer<PushOptions>>("push"),
                                      method<push_async>("pushAsync"),
                                      method<push_url>("pushUrl"),
                                      method<stop>("stop"),
                                      method<update_tips>("updateTips"),
                                      method<url>("url"),
                                  });
}

}  // namespace gn
