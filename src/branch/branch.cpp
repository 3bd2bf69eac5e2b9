// Branch: one local or remote-tracking branch.
#include <git2.h>
#include <git2/sys/errors.h>

#include "core/handle.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

constexpr const char* kUpstreamFailed = "Get upstream branch failed";

// The object and its handle stay, naming a branch that is gone.
Status delete_branch(LiveMut<Branch> self) {
  GN_GIT(git_branch_delete(self.handle));
  return {};
}

Result<std::unique_ptr<Reference>> get(Live<Branch> self) {
  ParentRef owner = same_owner(self.rec);
  git_reference* ref = nullptr;
  GN_GIT(git_reference_resolve(&ref, self.handle));
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(owner), ref), self->alive);
}

// A HEAD that cannot be read fails rather than answering false: a caller
// protecting the current branch must not be told it is not current.
Result<bool> is_head(Live<Branch> self) {
  int rc = git_branch_is_head(self.handle);
  if (rc < 0) return git_call_error(rc);
  return rc == 1;
}

Result<std::optional<std::string>> name(Live<Branch> self) {
  const char* n = nullptr;
  GN_GIT(git_branch_name(&n, self.handle));
  return utf8_text(n);
}

Result<std::optional<std::string>> reference_name(Live<Branch> self) {
  return utf8_text(git_reference_name(self.handle));
}

Result<std::unique_ptr<Branch>> upstream(Live<Branch> self) {
  git_reference* raw = nullptr;
  int rc = git_branch_upstream(&raw, self.handle);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::unique_ptr<Branch>();
  }
  if (rc < 0) return git_call_error(rc, kUpstreamFailed);
  ReferenceHandle ref(raw);
  ParentRef owner = same_owner(self.rec);
  return std::make_unique<Branch>(Branch::handle_type::shared(std::move(owner), ref.release()), self->alive);
}

}  // namespace

void register_branch_class() {
  register_class(ClassId::Branch, {
                                       method<delete_branch>("delete"),
                                       method<get>("get"),
                                       method<is_head>("isHead"),
                                       method<name>("name"),
                                       method<reference_name>("referenceName"),
                                       method<upstream>("upstream"),
                                   });
}

}  // namespace gn
