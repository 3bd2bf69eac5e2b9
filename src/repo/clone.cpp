// Repository.clone and Repository.cloneRecurse.
#include "repo/clone.h"

#include <git2.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <variant>
#include <vector>

#include "core/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "repo/repository.h"
#include "repo/task.h"

namespace gn {

namespace {

constexpr const char* kCloneFailed = "Failed to clone repo";
constexpr const char* kCloneRecurseFailed = "Failed to clone repo recursively";

Result<RepoHandle> clone_with_context(std::string_view url, std::string_view path, std::string_view context) {
  libgit2_init_once();
  GN_ASSIGN(u, c_string(url, context));
  GN_ASSIGN(p, c_string(path, context));
  git_clone_options opts;
  GN_GIT(git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION), context);
  git_repository* repo = nullptr;
  GN_GIT(git_clone(&repo, u.c_str(), p.c_str(), &opts), context);
  return RepoHandle(repo);
}

// ----- the submodule pass

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when a clone from `url` would read the local file system: a file://
// URL, or a plain path as git tells it from an scp-like "host:path" (no
// colon, or a slash before the first colon). An existing directory counts
// too, since libgit2 clones such a name locally whatever it looks like.
bool uses_file_transport(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    std::string_view scheme(url.data(), scheme_end);
    bool is_scheme = !scheme.empty();
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') is_scheme = false;
    }
    if (is_scheme) return equals_ignore_case(scheme, "file");
  }
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return true;
  struct stat st;
  return ::stat(url.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the configuration allows submodules over the file transport, as
// git's protocol.file.allow=always does.
Result<bool> file_transport_allowed(git_repository* repo) {
  git_config* raw = nullptr;
  GN_GIT(git_repository_config_snapshot(&raw, repo), kCloneRecurseFailed);
  ConfigHandle cfg(raw);
  const char* value = nullptr;
  int rc = git_config_get_string(&value, cfg.get(), "protocol.file.allow");
  if (rc == GIT_ENOTFOUND) {
    drop_git_error();
    return false;
  }
  if (rc < 0) return git_call_error(rc, kCloneRecurseFailed);
  return equals_ignore_case(value, "always");
}

// The URL the update of `sm` will clone from: the one already recorded in
// the configuration, else the .gitmodules one resolved against the remote.
Result<std::string> effective_url(git_repository* repo, git_submodule* sm) {
  git_config* raw = nullptr;
  GN_GIT(git_repository_config_snapshot(&raw, repo), kCloneRecurseFailed);
  ConfigHandle cfg(raw);
  std::string key = std::string("submodule.") + git_submodule_name(sm) + ".url";
  const char* configured = nullptr;
  int rc = git_config_get_string(&configured, cfg.get(), key.c_str());
  if (rc == 0) return std::string(configured);
  if (rc != GIT_ENOTFOUND) return git_call_error(rc, kCloneRecurseFailed);
  drop_git_error();
  const char* url = git_submodule_url(sm);
  if (url == nullptr) return std::string();
  GitBuf resolved;
  GN_GIT(git_submodule_resolve_url(&resolved, repo, url), kCloneRecurseFailed);
  return std::string(resolved.view());
}

// Submodules from outside input must not read local files unless the user
// said so.
Status check_submodule_url(git_repository* repo, git_submodule* sm) {
  GN_ASSIGN(url, effective_url(repo, sm));
  if (!uses_file_transport(url)) return {};
  GN_ASSIGN(allowed, file_transport_allowed(repo));
  if (allowed) return {};
  std::string text = "transport 'file' not allowed for submodule '" + utf8_lossy(git_submodule_name(sm)) + "' (" +
                     utf8_lossy(url) + "); set protocol.file.allow to 'always' to allow it";
  return to_git_error_with_context(kCloneRecurseFailed, error_from_message(std::move(text)));
}

int collect_name(git_submodule*, const char* name, void* payload) {
  try {
    static_cast<std::vector<std::string>*>(payload)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Updates every submodule of `repo` (steps 2 and 3) and pushes the opened
// submodule repositories onto `stack`.
Status update_submodules(git_repository* repo, std::vector<RepoHandle>& stack) {
  std::vector<std::string> names;
  GN_GIT(git_submodule_foreach(repo, collect_name, &names), kCloneRecurseFailed);
  std::vector<SubmoduleHandle> subs;
  subs.reserve(names.size());
  for (const std::string& name : names) {
    git_submodule* sm = nullptr;
    GN_GIT(git_submodule_lookup(&sm, repo, name.c_str()), kCloneRecurseFailed);
    subs.emplace_back(sm);
  }
  for (SubmoduleHandle& sm : subs) {
    GN_TRY(check_submodule_url(repo, sm.get()));
    GN_GIT(git_submodule_update(sm.get(), 1, nullptr), kCloneRecurseFailed);
    git_repository* opened = nullptr;
    GN_GIT(git_submodule_open(&opened, sm.get()), kCloneRecurseFailed);
    stack.emplace_back(opened);
  }
  return {};
}

// Depth first, the last listed first. Whatever is still open when a step
// fails is freed on the way out.
Status submodule_pass(git_repository* cloned) {
  std::vector<RepoHandle> stack;
  GN_TRY(update_submodules(cloned, stack));
  while (!stack.empty()) {
    RepoHandle current = std::move(stack.back());
    stack.pop_back();
    GN_TRY(update_submodules(current.get(), stack));
  }
  return {};
}

Result<RepoHandle> clone_recurse_at(std::string_view url, std::string_view path) {
  auto repo = clone_with_context(url, path, kCloneRecurseFailed);
  if (!repo.ok()) return repo;
  // A failed pass frees the clone; what it wrote stays on disk.
  Status pass = submodule_pass(repo.value().get());
  if (!pass.ok()) return std::move(pass).error();
  return repo;
}


napi_value clone(Env env, This self, std::string_view url, std::string_view path) {
  return repository_factory(env.env, self.value, clone_repository(url, path), "clone");
}

napi_value clone_recurse(Env env, This self, std::string_view url, std::string_view path) {
  return repository_factory(env.env, self.value, clone_recurse_at(url, path), "cloneRecurse");
}

}  // namespace

Result<RepoHandle> clone_repository(std::string_view url, std::string_view path) {
  return clone_with_context(url, path, kCloneFailed);
}

namespace {

constexpr const char* kNoClonedRepository = "Clone task produced no repository";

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

void register_clone_methods() {
  register_class(ClassId::Repository, {
                                           static_method<clone>("clone"),
                                           static_method<clone_async>("cloneAsync"),
                                           static_method<clone_recurse>("cloneRecurse"),
                                       });
}

}  // namespace gn
