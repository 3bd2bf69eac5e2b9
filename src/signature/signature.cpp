// Methods of Signature.
#include <git2.h>

#include <optional>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::optional<std::string>> name(Live<Signature> self) {
  return utf8_text(self.handle->name);
}

Result<std::optional<std::string>> email(Live<Signature> self) {
  return utf8_text(self.handle->email);
}

}  // namespace

void register_signature_class() {
  register_class(ClassId::Signature, {
                                          method<email>("email"),
                                          method<name>("name"),
                                      });
}

}  // namespace gn
