// GitObject: any object of a repository, whatever its kind.
#include <git2.h>

#include "binding/enums.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

constexpr const char* kPeelObjectFailed = "Peel object failed";

git_object_t libgit2_type(ObjectType t) {
  switch (t) {
    case ObjectType::Commit: return GIT_OBJECT_COMMIT;
    case ObjectType::Tree: return GIT_OBJECT_TREE;
    case ObjectType::Blob: return GIT_OBJECT_BLOB;
    case ObjectType::Tag: return GIT_OBJECT_TAG;
    case ObjectType::Any: break;
  }
  return GIT_OBJECT_ANY;
}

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

// The kind is read before `this`: a bad kind fails even when disposed.
Result<std::unique_ptr<GitObject>> peel(Live<GitObject> self, ObjectType target) {
  git_object* obj = nullptr;
  GN_GIT(git_object_peel(&obj, self.handle, libgit2_type(target)), kPeelObjectFailed);
  return std::make_unique<GitObject>(GitObject::handle_type::owned(obj), self->alive);
}

// The blob lives on this object's chain, so it keeps this object alive.
Result<std::unique_ptr<Blob>> peel_to_blob(Parent<GitObject> self) {
  git_object* obj = nullptr;
  GN_GIT(git_object_peel(&obj, self.handle, GIT_OBJECT_BLOB));
  return self.shared<Blob>(reinterpret_cast<git_blob*>(obj), BlobOwner::GitObject);
}

}  // namespace

void register_git_object_class() {
  register_class(ClassId::GitObject, {
                                          method<id>("id"),
                                          method<kind>("kind"),
                                          method<peel>("peel"),
                                          method<peel_to_blob>("peelToBlob"),
                                      });
}

}  // namespace gn
