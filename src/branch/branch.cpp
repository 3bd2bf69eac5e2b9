// Branch: the names of one branch.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::optional<std::string>> name(Live<Branch> self) {
  const char* n = nullptr;
  GN_GIT(git_branch_name(&n, self.handle));
  return utf8_text(n);
}

Result<std::optional<std::string>> reference_name(Live<Branch> self) {
  return utf8_text(git_reference_name(self.handle));
}

}  // namespace

void register_branch_class() {
  register_class(ClassId::Branch, {
                                       method<name>("name"),
                                       method<reference_name>("referenceName"),
                                   });
}

}  // namespace gn
