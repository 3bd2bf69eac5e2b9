// Blob: the id and content of one blob.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Live<Blob> self) {
  return oid_text(git_blob_id(self.handle));
}

Result<int64_t> size(Live<Blob> self) {
  // The unsigned 64-bit size becomes the signed type that the method returns.
  return static_cast<int64_t>(git_blob_rawsize(self.handle));
}

Result<Bytes> content(Live<Blob> self) {
  const char* data = static_cast<const char*>(git_blob_rawcontent(self.handle));
  // The explicit length keeps NUL bytes inside the content, and the copy does not depend on the
  // blob's buffer afterwards. An empty blob answers empty Bytes without its data pointer being
  // used.
  auto n = static_cast<size_t>(git_blob_rawsize(self.handle));
  return Bytes{n ? std::string(data, n) : std::string()};
}

Result<bool> is_binary(Live<Blob> self) {
  // libgit2 answers an int, and just 1 counts as binary.
  return git_blob_is_binary(self.handle) == 1;
}

}  // namespace

void register_blob_class() {
  register_class(ClassId::Blob, {
                                     method<content>("content"),
                                     method<id>("id"),
                                     method<is_binary>("isBinary"),
                                     method<size>("size"),
                                 });
}

}  // namespace gn
