// Tag: the getters of one annotated tag.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Live<Tag> self) {
  return oid_text(git_tag_id(self.handle));
}

Result<std::optional<std::string>> name(Live<Tag> self) {
  return utf8_text(git_tag_name(self.handle));
}

Result<std::optional<std::string>> message(Live<Tag> self) {
  return utf8_text(git_tag_message(self.handle));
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
