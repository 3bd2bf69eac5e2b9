// GitObject: any object of a repository, whatever its kind.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Live<GitObject> self) {
  return oid_text(git_object_id(self.handle));
}

// The ObjectType member of the object's kind; none for a kind it lacks.
Result<std::optional<int32_t>> kind(Live<GitObject> self) {
  switch (git_object_type(self.handle)) {
    case GIT_OBJECT_COMMIT: return std::optional<int32_t>(1);
    case GIT_OBJECT_TREE: return std::optional<int32_t>(2);
    case GIT_OBJECT_BLOB: return std::optional<int32_t>(3);
    case GIT_OBJECT_TAG: return std::optional<int32_t>(4);
    default: return std::optional<int32_t>();
  }
}

}  // namespace

void register_git_object_class() {
  register_class(ClassId::GitObject, {
                                          method<id>("id"),
                                          method<kind>("kind"),
                                      });
}

}  // namespace gn
