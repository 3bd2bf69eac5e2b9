// Commit: the getters of one commit.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

constexpr const char* kFindParentFailed = "Find parent commit failed";

Result<std::string> id(Commit& self) {
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  return oid_text(git_commit_id(*c));
}

Result<std::optional<std::string>> message(Commit& self) {
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  return utf8_text(git_commit_message(*c));
}

Result<uint32_t> parent_count(Commit& self) {
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  return static_cast<uint32_t>(git_commit_parentcount(*c));
}

Result<std::string> parent_id(Commit& self, uint32_t index) {
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  const git_oid* p = git_commit_parent_id(*c, index);
  if (p == nullptr) return to_git_error_with_context(kFindParentFailed, error_from_message("parent index out of bounds"));
  return oid_text(p);
}

Result<std::unique_ptr<GitObject>> as_object(Commit& self) {
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  git_object* obj = nullptr;
  GN_GIT(git_object_dup(&obj, reinterpret_cast<git_object*>(*c)));
  return std::make_unique<GitObject>(GitObject::handle_type::owned(obj), self.alive);
}

// The signature lies inside the commit: only its cell goes on the chain.
Result<std::unique_ptr<Signature>> author(Commit& self) {
  auto parent = ParentRef::to(self);
  auto c = self.get();
  if (!c.ok()) return std::move(c).error();
  auto* sig = const_cast<git_signature*>(git_commit_author(*c));
  return std::make_unique<Signature>(Signature::handle_type::shared(std::move(parent), sig, false), self.alive);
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
