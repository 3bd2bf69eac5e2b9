// Methods of Reference.
#include <git2.h>

#include <optional>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::optional<std::string>> name(Live<Reference> self) {
  return utf8_text(git_reference_name(self.handle));
}

}  // namespace

void register_reference_class() {
  register_class(ClassId::Reference, {
                                          method<name>("name"),
                                      });
}

}  // namespace gn
