// Commit: the getters of one commit.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

constexpr const char* kFindParentFailed = "Find parent commit failed";

Result<std::string> id(Live<Commit> self) {
  return oid_text(git_commit_id(self.handle));
}

Result<std::optional<std::string>> message(Live<Commit> self) {
  return utf8_text(git_commit_message(self.handle));
}

Result<uint32_t> parent_count(Live<Commit> self) {
  return static_cast<uint32_t>(git_commit_parentcount(self.handle));
}

Result<std::string> parent_id(Live<Commit> self, uint32_t index) {
  const git_oid* p = git_commit_parent_id(self.handle, index);
  if (p == nullptr) return to_git_error_with_context(kFindParentFailed, error_from_message("parent index out of bounds"));
  return oid_text(p);
}

Result<std::unique_ptr<GitObject>> as_object(Live<Commit> self) {
  git_object* obj = nullptr;
  GN_GIT(git_object_dup(&obj, reinterpret_cast<git_object*>(self.handle)));
  return std::make_unique<GitObject>(GitObject::handle_type::owned(obj), self->alive);
}

// The signature lies inside the commit: only its cell goes on the chain.
Result<std::unique_ptr<Signature>> author(Parent<Commit> self) {
  return self.inner<Signature>(git_commit_author(self));
}

}  // namespace

void register_commit_class() {
  register_class(ClassId::Commit, {
                                       method<as_object>("asObject"),
                                       method<author>("author"),
                                       method<id>("id"),
                                       method<message>("message"),
                                       method<parent_count>("parentCount"),
                                       method<parent_id>("parentId"),
                                   });
}

}  // namespace gn
