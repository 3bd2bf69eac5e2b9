// The repository's own pointers and per-handle settings: HEAD, namespace,
// working directory, state, and the objects that come with a repository.
#include <git2.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include <memory>
#include <optional>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {

namespace {

// Declares `var` in the enclosing scope and leaves the function with the error if repo() fails, so
// it fits only functions that return a Result or Status.
#define GN_REPO(var, self) GN_ASSIGN(var, (self).repo())

constexpr const char* kHeadFailed = "Get the HEAD of Repository failed";
constexpr const char* kMergeMessageFailed = "Failed to get Git merge message";
constexpr const char* kRemoveMergeMessageFailed = "Remove the Git merge message failed";

Result<int32_t> state(Repository& self) {
  GN_REPO(repo, self);
  // libgit2 numbers its states exactly as RepositoryState does; a state a
  // later libgit2 adds is passed on as its number.
  return static_cast<int32_t>(git_repository_state(repo));
}

// Meant for display: bytes that are not UTF-8 are replaced, so the text may then no longer name
// the real directory.
Result<std::string> path(Repository& self) {
  GN_REPO(repo, self);
  return utf8_lossy(git_repository_path(repo));
}

// Never fails: a closed repository and a bare one both answer nothing, and the caller cannot tell
// them apart. The handle is used directly, which is why is_open has to come first.
std::optional<std::string> workdir(Repository& self) {
  if (!self.is_open()) return std::nullopt;
  const char* wd = git_repository_workdir(self.handle);
  if (wd == nullptr) return std::nullopt;
  return utf8_lossy(wd);
}

// With update_gitlink false the change lives only in this open handle; with true libgit2 may also
// record it on disk, in the gitlink file and core.worktree.
Status set_workdir(Repository& self, std::string_view dir, bool update_gitlink) {
  GN_REPO(repo, self);
  GN_ASSIGN(p, c_string(dir));
  GN_GIT(git_repository_set_workdir(repo, p.c_str(), update_gitlink ? 1 : 0));
  return {};
}

// Skips GN_REPO and leaves the state of the repository to current_namespace, so this getter has no
// error to return.
std::optional<std::string> get_namespace(Repository& self) { return self.current_namespace(); }

// libgit2's reference database takes the namespace when it is opened, and a
// handle keeps the one it opened first: without a fresh one, this handle
// would go on answering for the old namespace while the Async twins, which
// reopen the repository, answer for the new one.
Status use_namespace(git_repository* repo, const char* ns) {
  GN_GIT(git_repository_set_namespace(repo, ns));
  git_refdb* db = nullptr;
  GN_GIT(git_refdb_open(&db, repo));
  int rc = git_repository_set_refdb(repo, db);
  git_refdb_free(db);
  if (rc < 0) return git_call_error(rc);
  return {};
}

Status set_namespace(Repository& self, std::string_view ns) {
  GN_REPO(repo, self);
  GN_ASSIGN(n, c_string(ns));
  return use_namespace(repo, n.c_str());
}

Status remove_namespace(Repository& self) {
  GN_REPO(repo, self);
  return use_namespace(repo, nullptr);
}

// A HEAD that points to a branch without commits is an error, not null; a freshly initialised
// repository fails here. The parent reference moves into the handle, which ties the reference to
// its repository.
Result<std::unique_ptr<Reference>> head(Repository& self) {
  auto parent = ParentRef::to(self);
  GN_REPO(repo, self);
  git_reference* ref = nullptr;
  GN_GIT(git_repository_head(&ref, repo), kHeadFailed);
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(parent), ref), self.alive);
}

Status set_head(Repository& self, std::string_view refname) {
  GN_REPO(repo, self);
  GN_ASSIGN(name, c_string(refname));
  // Runs after the NUL check and before libgit2, so an overlong name is refused without touching
  // HEAD.
  GN_TRY(refuse_overlong_reference(refname));
  GN_GIT(git_repository_set_head(repo, name.c_str()));
  return {};
}

Status set_head_detached(Repository& self, std::string_view text) {
  // The text is parsed before the repository is looked at, and never
  // resolved as a prefix.
  GN_ASSIGN(oid, parse_oid(text));
  GN_REPO(repo, self);
  GN_GIT(git_repository_set_head_detached(repo, &oid));
  return {};
}

// Unlike the two checks below, a negative code is reported: 1 gives true, 0 gives false, and below
// 0 is an error.
Result<bool> is_empty(Repository& self) {
  GN_REPO(repo, self);
  int rc = git_repository_is_empty(repo);
  if (rc < 0) return git_call_error(rc);
  return rc == 1;
}

// Only a plain 1 counts: a failure of these checks reads as false.
Result<bool> is_shallow(Repository& self) {
  GN_REPO(repo, self);
  int rc = git_repository_is_shallow(repo);
  // The failure is not reported, so its message must not stay behind in libgit2's error state.
  if (rc < 0) drop_git_error();
  return rc == 1;
}

Result<bool> is_worktree(Repository& self) {
  GN_REPO(repo, self);
  int rc = git_repository_is_worktree(repo);
  if (rc < 0) drop_git_error();
  return rc == 1;
}

// libgit2 hands out a counted reference to the repository's one index, so the handle is owned and
// needs no parent. Two calls wrap the same index, and changes through one show in the other.
// Sharing self.alive lets a dispose reach it.
Result<std::unique_ptr<Index>> index(Repository& self) {
  GN_REPO(repo, self);
  git_index* idx = nullptr;
  GN_GIT(git_repository_index(&idx, repo));
  return std::make_unique<Index>(Index::handle_type::owned(idx), self.alive);
}

// Owned and tied to self.alive in the same way as the index.
Result<std::unique_ptr<Config>> config(Repository& self) {
  GN_REPO(repo, self);
  git_config* cfg = nullptr;
  GN_GIT(git_repository_config(&cfg, repo));
  return std::make_unique<Config>(Config::handle_type::owned(cfg), self.alive);
}

// Independent of the repository: it keeps working after a dispose.
Result<std::unique_ptr<Signature>> signature(Repository& self) {
  GN_REPO(repo, self);
  git_signature* sig = nullptr;
  // Built from user.name and user.email in the configuration; it fails if either is missing.
  GN_GIT(git_signature_default(&sig, repo));
  // A fresh flag instead of self.alive, because dispose sets the repository's flag to false.
  return std::make_unique<Signature>(Signature::handle_type::owned(sig), new_alive_flag());
}

// Having no prepared message is an error too, not an empty text.
Result<std::string> merge_message(Repository& self) {
  GN_REPO(repo, self);
  GitBuf buf;
  GN_GIT(git_repository_message(&buf, repo), kMergeMessageFailed);
  // Copied because the buffer is released when the function returns. Invalid UTF-8 is then
  // refused, where path and workdir would repair it.
  std::string text(buf.view());
  if (!is_valid_utf8(text)) return make_error(GitErrorCode::GenericError, msg::kInvalidUtf8);
  return text;
}

Status remove_merge_message(Repository& self) {
  GN_REPO(repo, self);
  GN_GIT(git_repository_message_remove(repo), kRemoveMergeMessageFailed);
  return {};
}

}  // namespace

// The JavaScript names are free of C++ keywords' limits, hence get_namespace appears as
// "namespace".
void register_repository_properties() {
  register_class(ClassId::Repository, {
                                           method<state>("state"),
                                           method<path>("path"),
                                           method<workdir>("workdir"),
                                           method<set_workdir>("setWorkdir"),
                                           method<get_namespace>("namespace"),
                                           method<set_namespace>("setNamespace"),
                                           method<remove_namespace>("removeNamespace"),
                                           method<head>("head"),
                                           method<set_head>("setHead"),
                                           method<set_head_detached>("setHeadDetached"),
                                           method<is_empty>("isEmpty"),
                                           method<is_shallow>("isShallow"),
                                           method<is_worktree>("isWorktree"),
                                           method<index>("index"),
                                           method<config>("config"),
                                           method<signature>("signature"),
                                           method<merge_message>("mergeMessage"),
                                           method<remove_merge_message>("removeMergeMessage"),
                                       });
}

}  // namespace gn
