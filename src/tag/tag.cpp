// Tag: the getters of one annotated tag and its peel.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// Reads a tag's id, name, message and target through libgit2 and hands them to JavaScript, the
// texts both as decoded strings and as raw bytes. The getters work from the live tag's handle and
// keep no state of their own, so they can be called in any order. Registration binds them together
// with a name check that needs no tag.
constexpr const char* kPeelTagFailed = "Peel tag failed";

Result<std::string> id(Live<Tag> self) {
  return oid_text(git_tag_id(self.handle));
}

Result<std::optional<std::string>> name(Live<Tag> self) {
  return utf8_text(git_tag_name(self.handle));
}

Result<Bytes> name_bytes(Live<Tag> self) {
  return Bytes{git_tag_name(self.handle)};
}

Result<std::optional<std::string>> message(Live<Tag> self) {
  return utf8_text(git_tag_message(self.handle));
}

Result<std::optional<Bytes>> message_bytes(Live<Tag> self) {
  const char* m = git_tag_message(self.handle);
  // A tag without a message gives null here and becomes an empty optional, while an empty message
  // is still a present value.
  if (m == nullptr) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes{m});
}

// Owned: the peeled object does not keep the tag alive.
Result<std::unique_ptr<GitObject>> peel(Live<Tag> self) {
  git_object* obj = nullptr;
  GN_GIT(git_tag_peel(&obj, self.handle), kPeelTagFailed);
  // Passing on the tag's alive flag ties the object to the same repository disposal as the tag.
  return std::make_unique<GitObject>(GitObject::handle_type::owned(obj), self->alive);
}

bool is_valid_name(std::string_view name) { return name_is_valid(name, git_tag_name_is_valid); }

}  // namespace

void register_tag_class() {
  register_class(ClassId::Tag, {
                                    method<id>("id"),
                                    static_method<is_valid_name>("isValidName"),
                                    method<message>("message"),
                                    method<message_bytes>("messageBytes"),
                                    method<name>("name"),
                                    method<name_bytes>("nameBytes"),
                                    method<peel>("peel"),
                                });
}

}  // namespace gn
