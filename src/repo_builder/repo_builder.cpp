// RepoBuilder: clone with settings (bare, branch, local-clone mode and fetch
// settings with their callbacks). One builder serves any number of clones.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>

#include "binding/enums.h"
#include "core/init.h"
#include "binding/method.h"
#include "binding/names.h"
#include "object/ids.h"
#include "remote/transfer.h"
#include "repo/repository.h"

namespace gn {

namespace {

constexpr const char* kCloneFailed = "Clone failed";
constexpr const char* kFetchOptionsTaken = "FetchOptions has been used, please create a new one";

// Settings gathered by the setters and read by `clone`, which leaves them in place for the next
// clone. An unset field means libgit2's default.
struct RepoBuilder : Record {
  static constexpr ClassId kClass = ClassId::RepoBuilder;
  RepoBuilder() : Record(kClass) {}
  // Replaced as a whole by `fetch_options`; null until then.
  std::unique_ptr<FetchSettings> fetch;  // lent to each clone
  std::optional<std::string> branch;
  std::optional<CloneLocal> clone_local;
  bool bare = false;
};

napi_value construct(This self, Env env) {
  // A builder can be made before any repository is opened, so libgit2 is initialised here, ahead
  // of the calls in `clone`.
  libgit2_init_once();
  wrap_this(env.env, self.value, std::make_unique<RepoBuilder>());
  return self.value;
}

Status bare(Mut<RepoBuilder> self, bool value) {
  self->bare = value;
  return {};
}

Status branch(Mut<RepoBuilder> self, RefName& name) {
  if (name.find('\0') != std::string::npos) {
    return make_error(GitErrorCode::InvalidArg, "branch name contains an interior NUL byte");
  }
  self->branch = std::move(name);
  return {};
}

Status clone_local(Mut<RepoBuilder> self, CloneLocal mode) {
  self->clone_local = mode;
  return {};
}

Status fetch_options(Mut<RepoBuilder> self, Mut<FetchOptions> options) {
  // Moves the settings out of the FetchOptions object, so that object can't be handed over a
  // second time. They are taken before `fetch` is assigned, so a failure keeps the builder's
  // earlier settings.
  GN_ASSIGN(taken, take_settings(options.rec, kFetchOptionsTaken));
  self->fetch = std::make_unique<FetchSettings>(std::move(taken));
  return {};
}

// Runs on the calling thread and blocks until the clone ends.
Result<std::unique_ptr<Repository>> clone(Mut<RepoBuilder> self, std::string_view url, std::string_view path) {
  git_clone_options opts;
  GN_GIT(git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION), kCloneFailed);
  opts.bare = self->bare ? 1 : 0;
  // Borrowed from the builder, whose string stays unchanged during the call. Null checks out the
  // remote's default branch.
  opts.checkout_branch = self->branch ? self->branch->c_str() : nullptr;
  opts.local = static_cast<git_clone_local_t>(self->clone_local.value_or(CloneLocal::Auto));
  // Must follow the init above, which would otherwise overwrite what is filled in. Without fetch
  // settings the defaults stay.
  if (self->fetch) self->fetch->fill(opts.fetch_opts);
  // A view need not end in a NUL, so both texts are copied into C strings that live past
  // `git_clone`. A failed conversion returns before anything is cloned.
  GN_ASSIGN(u, c_string(url, kCloneFailed));
  GN_ASSIGN(p, c_string(path, kCloneFailed));
  git_repository* repo = nullptr;
  GN_GIT(git_clone(&repo, u.c_str(), p.c_str(), &opts), kCloneFailed);
  // The handle passes to the Repository, so the result doesn't depend on the builder. No open
  // flags are saved.
  return std::make_unique<Repository>(RepoHandle(repo), std::nullopt);
}

}  // namespace

// The setters return just a Status and are registered with `chain`; `clone` has a value of its own
// and uses `method`.
void register_repo_builder_class() {
  register_class(ClassId::RepoBuilder, {
                                           constructor<construct>(),
                                           chain<bare>("bare"),
                                           chain<branch>("branch"),
                                           method<clone>("clone"),
                                           chain<clone_local>("cloneLocal"),
                                           chain<fetch_options>("fetchOptions"),
                                       });
}

}  // namespace gn
