// Repository.revWalk and the RevWalk class: a walk over history that is its
// own JavaScript iterator of commit ids.
#include <git2.h>

#include <optional>

#include "binding/convert.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {

namespace {

// One step of the walk. A disposed repository or any failure ends it
// quietly; the error is read and dropped so that it cannot leak into a
// later message.
std::optional<napi_value> next_commit(napi_env env, Record& rec) {
  auto& walk = static_cast<RevWalk&>(rec);
  if (!walk.is_alive_now()) return std::nullopt;
  git_oid id;
  int rc = git_revwalk_next(&id, walk.handle.get());
  if (rc < 0) {
    (void)last_git_error(rc);
    return std::nullopt;
  }
  return string_to_napi(env, oid_text(&id));
}

Result<Iterator> rev_walk(Parent<Repository> self) {
  git_revwalk* walker = nullptr;
  GN_GIT(git_revwalk_new(&walker, self));
  return Iterator{self.shared<RevWalk>(walker), next_commit};
}

Status push_head(LiveMut<RevWalk> self) {
  GN_GIT(git_revwalk_push_head(self));
  return {};
}

// The id text is parsed over its whole length, never resolved as a prefix.
Status push(LiveMut<RevWalk> self, std::string_view text) {
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return git_call_error(rc, "Invalid oid");
  GN_GIT(git_revwalk_push(self, &id));
  return {};
}

}  // namespace

void register_rev_walk_class() {
  register_class(ClassId::Repository, {
                                           method<rev_walk>("revWalk"),
                                       });
  register_class(ClassId::RevWalk, {
                                        chain<push>("push"),
                                        chain<push_head>("pushHead"),
                                    });
}

}  // namespace gn
