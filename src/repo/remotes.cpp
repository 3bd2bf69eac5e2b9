// Remote configuration of a repository: adding, finding, listing, renaming
// and deleting remotes and changing their URLs and refspecs.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/method.h"
#include "binding/names.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {

namespace {

constexpr const char* kAddRemoteFailed = "Failed to add remote";
constexpr const char* kAnonymousRemoteFailed = "Failed to create anonymous remote";
constexpr const char* kListRemotesFailed = "Fetch remotes failed";

// The record of a remote made from `self`: its transfers on a worker reopen
// the repository from the path and the saved open flags. The path keeps
// libgit2's bytes: a repaired path would name another directory.
template <bool Exclusive>
std::unique_ptr<Remote> remote_record(const Parent<Repository, Exclusive>& self, git_remote* remote) {
  return self.template shared<Remote>(remote, std::string(git_repository_path(self)), self->saved_open_flags);
}

Result<std::unique_ptr<Remote>> remote(Parent<Repository, true> self, const RemoteName& name, std::string_view url) {
  std::string context = bracketed(kAddRemoteFailed, name);
  GN_ASSIGN(n, c_string(name, context));
  GN_ASSIGN(u, c_string(url, context));
  git_remote* r = nullptr;
  GN_GIT(git_remote_create(&r, self, n.c_str(), u.c_str()), context);
  return remote_record(self, r);
}

Result<std::unique_ptr<Remote>> remote_with_fetch(Parent<Repository, true> self, const RemoteName& name,
                                                  std::string_view url, const Refspec& fetch) {
  GN_ASSIGN(n, c_string(name, kAddRemoteFailed));
  GN_ASSIGN(u, c_string(url, kAddRemoteFailed));
  GN_ASSIGN(f, c_string(fetch, kAddRemoteFailed));
  git_remote* r = nullptr;
  GN_GIT(git_remote_create_with_fetchspec(&r, self, n.c_str(), u.c_str(), f.c_str()), kAddRemoteFailed);
  return remote_record(self, r);
}

Result<std::unique_ptr<Remote>> remote_anonymous(Parent<Repository> self, std::string_view url) {
  GN_ASSIGN(u, c_string(url, kAnonymousRemoteFailed));
  git_remote* r = nullptr;
  GN_GIT(git_remote_create_anonymous(&r, self, u.c_str()), kAnonymousRemoteFailed);
  return remote_record(self, r);
}

// Answers null when disposed or on any failure, so the receiver is plain;
// the parent reference is still taken first, and its failure thrown.
std::unique_ptr<Remote> find_remote(Repository& self, std::string_view name) {
  auto parent = ParentRef::to(self);
  if (!self.is_open() || name_too_long(NameKind::Remote, name)) return nullptr;
  auto n = str_to_c_string(name);
  if (!std::holds_alternative<std::string>(n)) return nullptr;
  git_remote* r = nullptr;
  if (git_remote_lookup(&r, self.handle, std::get<std::string>(n).c_str()) < 0) {
    drop_git_error();
    return nullptr;
  }
  return std::make_unique<Remote>(Remote::handle_type::shared(std::move(parent), r), self.alive,
                                  std::string(git_repository_path(self.handle)), self.saved_open_flags);
}

Result<std::vector<std::string>> remotes(Live<Repository> self) {
  GitStrArray names;
  GN_GIT(git_remote_list(&names, self), kListRemotesFailed);
  return utf8_texts(names.array);
}

Result<std::vector<std::string>> remote_rename(Live<Repository> self, const RemoteName& name,
                                               const RemoteName& new_name) {
  std::string context = bracketed("Failed to rename remote", name);
  GN_ASSIGN(n, c_string(name, context));
  GN_ASSIGN(nn, c_string(new_name, context));
  GitStrArray problems;
  GN_GIT(git_remote_rename(&problems, self, n.c_str(), nn.c_str()), context);
  return utf8_texts(problems.array);
}

Status remote_delete(Live<Repository> self, const RemoteName& name) {
  GN_ASSIGN(n, c_string(name));
  GN_GIT(git_remote_delete(self, n.c_str()));
  return {};
}

// A setter of one configured remote: the name, then the value (a URL or a
// refspec), NUL-checked.
template <int (*Set)(git_repository*, const char*, const char*), class Value = std::string_view>
Status set_remote_text(Live<Repository> self, const RemoteName& name, const Value& value) {
  GN_ASSIGN(n, c_string(name));
  GN_ASSIGN(v, c_string(value));
  GN_GIT(Set(self, n.c_str(), v.c_str()));
  return {};
}

// An absent URL removes the push URL.
Status remote_set_push_url(Live<Repository> self, const RemoteName& name, std::optional<std::string_view> url) {
  GN_ASSIGN(n, c_string(name));
  std::optional<std::string> u;
  if (url) {
    GN_ASSIGN(c, c_string(*url));
    u = std::move(c);
  }
  GN_GIT(git_remote_set_pushurl(self, n.c_str(), u ? u->c_str() : nullptr));
  return {};
}

}  // namespace

void register_remote_methods() {
  register_class(ClassId::Repository, {
                                          method<remote>("remote"),
                                          method<remote_with_fetch>("remoteWithFetch"),
                                          method<remote_anonymous>("remoteAnonymous"),
                                          method<find_remote>("findRemote"),
                                          method<remotes>("remotes"),
                                          method<remote_rename>("remoteRename"),
                                          chain<remote_delete>("remoteDelete"),
                                          chain<set_remote_text<git_remote_set_url>>("remoteSetUrl"),
                                          chain<remote_set_push_url>("remoteSetPushUrl"),
                                          chain<set_remote_text<git_remote_add_fetch, Refspec>>("remoteAddFetch"),
                                          chain<set_remote_text<git_remote_add_push, Refspec>>("remoteAddPush"),
                                      });
}

}  // namespace gn
