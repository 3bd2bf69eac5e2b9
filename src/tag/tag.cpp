// Tag: the getters of one annotated tag.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Tag& self) {
  auto t = self.get();
  if (!t.ok()) return std::move(t).error();
  return oid_text(git_tag_id(*t));
}

Result<std::optional<std::string>> name(Tag& self) {
  auto t = self.get();
  if (!t.ok()) return std::move(t).error();
  return utf8_text(git_tag_name(*t));
}

Result<std::optional<std::string>> message(Tag& self) {
  auto t = self.get();
  if (!t.ok()) return std::move(t).error();
  return utf8_text(git_tag_message(*t));
}

}  // namespace

void register_tag_class() {
  register_class(ClassId::Tag, {
                                    method<id>("id"),
                                    method<message>("message"),
                                    method<name>("name"),
                                });
}

}  // namespace gn
