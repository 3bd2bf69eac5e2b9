// Opening, initialising, discovering and disposing of repositories.
#include "repo/repository.h"

#include <git2/sys/refdb_backend.h>

#include <string>

#include "core/init.h"
#include "binding/method.h"
#include "object/ids.h"

namespace gn {

namespace {

constexpr const char* kOpenFailed = "Failed to open git repo";

// Any of the opening functions may be the first use of libgit2, so each starts by initialising it.
// The returned RepoHandle owns the repository.
Result<RepoHandle> open_at(std::string_view path) {
  libgit2_init_once();
  GN_ASSIGN(p, c_string(path, kOpenFailed));
  git_repository* repo = nullptr;
  GN_GIT(git_repository_open(&repo, p.c_str()), kOpenFailed);
  return RepoHandle(repo);
}

// JavaScript has already created `this`, so the record is attached to it instead of going through
// repository_factory. There are no open flags to save, hence nullopt. The function returns a
// napi_value, so errors have to be thrown.
napi_value construct(This self, Env env, std::string_view path) {
  auto r = open_at(path);
  if (!r.ok()) throw GitErrorException{std::move(r).error()};
  wrap_this(env.env, self.value, std::make_unique<Repository>(std::move(r).value(), std::nullopt));
  return self.value;
}

// Shared by init and init_bare, which differ only in flags and error context. The options must be
// initialised first, since that call fills the whole structure and would undo the two assignments
// below it.
Result<RepoHandle> init_with(std::string_view path, uint32_t flags, const char* context) {
  libgit2_init_once();
  GN_ASSIGN(p, c_string(path, context));
  git_repository_init_options opts;
  GN_GIT(git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION), context);
  opts.flags = flags;
  // Zero leaves the permissions to the process umask.
  opts.mode = 0;
  git_repository* repo = nullptr;
  GN_GIT(git_repository_init_ext(&repo, p.c_str(), &opts), context);
  return RepoHandle(repo);
}


napi_value init(Env env, This self, std::string_view path) {
  // Missing directories are created, parents included, and a configured template directory may be
  // used.
  constexpr uint32_t kFlags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  return repository_factory(env.env, self.value, init_with(path, kFlags, "Failed to init git repo"), "init");
}

napi_value init_bare(Env env, This self, std::string_view path) {
  // The bare flag puts the repository's files directly into `path` instead of a .git directory
  // below it.
  constexpr uint32_t kFlags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                              GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE | GIT_REPOSITORY_INIT_BARE;
  return repository_factory(env.env, self.value, init_with(path, kFlags, "Failed to init bare repo"), "initBare");
}

Result<RepoHandle> discover_at(std::string_view path) {
  libgit2_init_once();
  std::string context = "Discover git repo from [" + echo_arg(path) + "] failed";
  GN_ASSIGN(p, c_string(path, context));
  GitBuf found;
  GN_GIT(git_repository_discover(&found, p.c_str(), 1, nullptr), context);
  git_repository* repo = nullptr;
  GN_GIT(git_repository_open(&repo, found.buf.ptr), context);
  return RepoHandle(repo);
}

napi_value discover(Env env, This self, std::string_view path) {
  return repository_factory(env.env, self.value, discover_at(path), "discover");
}

// Joins the ceilings into the single list libgit2 expects: "/a" and "/b" become "/a:/b".
Result<RepoHandle> open_ext_at(std::string_view path, uint32_t flags, const std::vector<std::string>& ceiling_dirs) {
  libgit2_init_once();
  std::string joined;
  for (size_t i = 0; i < ceiling_dirs.size(); ++i) {
    // Such an entry would be read as two ceilings: "/a:b" as "/a" and "b".
    if (ceiling_dirs[i].find(':') != std::string::npos) {
      return to_git_error_with_context(kOpenFailed, error_from_message("path segment contains separator `:`"));
    }
    if (i) joined += ':';
    joined += ceiling_dirs[i];
  }
  GN_ASSIGN(p, c_string(path, kOpenFailed));
  GN_ASSIGN(c, c_string(joined, kOpenFailed));
  git_repository* repo = nullptr;
  // Only the low five bits reach libgit2, so 0x21 is opened as 0x01. The record made by open_ext
  // receives the flags unmasked.
  GN_GIT(git_repository_open_ext(&repo, p.c_str(), flags & 0x1f, c.c_str()), kOpenFailed);
  return RepoHandle(repo);
}

napi_value open_ext(Env env, This self, std::string_view path, uint32_t flags, std::vector<std::string>& ceiling_dirs) {
  return repository_factory(env.env, self.value, open_ext_at(path, flags, ceiling_dirs), "openExt", flags);
}

void dispose(Mut<Repository> self) {
  self->alive->store(false);
  // No derived object may use its handle any more: they go now, before the
  // repository, and not when this object is collected.
  finalize_cell(self.rec).close();
  self->close();
}

}  // namespace

// The common end of the static functions: a failed open is thrown before an instance exists, and a
// successful one moves its handle into the new record. `ctor` is the `this` of the static call.
napi_value repository_factory(napi_env env, napi_value ctor, Result<RepoHandle> opened, const char* js_name,
                              std::optional<uint32_t> flags) {
  if (!opened.ok()) throw GitErrorException{std::move(opened).error()};
  return factory_instance(env, ctor, std::make_unique<Repository>(std::move(opened).value(), flags), js_name);
}

// libgit2 keeps a packed-refs file it could not parse as an empty list until
// the file changes: only the first listing after a failure fails, the next
// ones answer nothing. A backend of its own reads the file afresh.
int check_packed_refs(git_repository* repo) {
  git_refdb_backend* backend = nullptr;
  int rc = git_refdb_backend_fs(&backend, repo);
  // No backend was made, so there is nothing to free.
  if (rc < 0) return rc;
  // "refs/" is never a loose reference file, so the packed file is read.
  int exists = 0;
  // Only the return code matters; whether the name exists is ignored.
  rc = backend->exists(&exists, backend, "refs/");
  // Freed on success and failure alike, before the code is returned.
  backend->free(backend);
  return rc;
}

// "dispose" and "free" are two names for the same function.
void register_repository_class() {
  register_class(ClassId::Repository, {
                                           constructor<construct>(),
                                           static_method<init>("init"),
                                           static_method<init_bare>("initBare"),
                                           static_method<discover>("discover"),
                                           static_method<open_ext>("openExt"),
                                           method<dispose>("dispose"),
                                           method<dispose>("free"),
                                       });
}

}  // namespace gn
