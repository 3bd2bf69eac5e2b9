// The Repository record: one opened libgit2 repository.
#pragma once

#include <git2.h>

#include <optional>
#include <string>

#include "binding/glue.h"
#include "core/handle.h"
#include "core/result.h"
#include "repo/history.h"

namespace gn {

struct Repository : Record {
  static constexpr ClassId kClass = ClassId::Repository;

  // Set once a long walk has read the packs' commits ahead into the
  // handle's object cache (see rev_walk.cpp).
  bool commits_prefetched = false;

  Repository(RepoHandle h, std::optional<uint32_t> flags)
      : Record(kClass), handle(h.release()), saved_open_flags(flags), alive(new_alive_flag()) {}
  ~Repository() override {
    // Objects that outlive this one must see the repository as gone before
    // its memory is freed.
    alive->store(false);
    close();
  }

  bool is_open() const { return open_tag == 1; }
  // The handle, or the disposed error.
  Result<git_repository*> repo() const {
    if (!is_open()) return disposed_error();
    return handle;
  }
  Result<git_repository*> get() const { return repo(); }
  // The namespace set on the open handle; absent when disposed, unset or not
  // valid UTF-8. Never fails: snapshots of background tasks read it too.
  std::optional<std::string> current_namespace() const {
    if (!is_open()) return std::nullopt;
    const char* ns = git_repository_get_namespace(handle);
    if (ns == nullptr || !is_valid_utf8(ns)) return std::nullopt;
    return std::string(ns);
  }
  void close() {
    if (open_tag == 1) {
      git_repository_free(handle);
    }
    handle = nullptr;
    open_tag = 0;
  }

  uint64_t open_tag = 1;
  git_repository* handle;
  std::optional<uint32_t> saved_open_flags;
  AliveFlag alive;
};

// A static factory's result: the opened repository wrapped into a new
// instance of `ctor` (the class the factory was called on), or its error
// thrown.
napi_value repository_factory(napi_env env, napi_value ctor, Result<RepoHandle> opened, const char* js_name,
                              std::optional<uint32_t> flags = std::nullopt);

// Before a listing of references: 0, or libgit2's failure to read the packed
// references (its return code, the error recorded).
int check_packed_refs(git_repository* repo);

}  // namespace gn
