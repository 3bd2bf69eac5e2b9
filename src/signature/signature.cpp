// Methods of Signature.
#include <git2.h>

#include <optional>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::optional<std::string>> name(Signature& self) {
  auto sig = self.get();
  if (!sig.ok()) return std::move(sig).error();
  return utf8_text(sig.value()->name);
}

Result<std::optional<std::string>> email(Signature& self) {
  auto sig = self.get();
  if (!sig.ok()) return std::move(sig).error();
  return utf8_text(sig.value()->email);
}

}  // namespace

void register_signature_class() {
  register_class(ClassId::Signature, {
                                          method<email>("email"),
                                          method<name>("name"),
                                      });
}

}  // namespace gn
