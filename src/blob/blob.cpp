// Blob: the id and content of one blob.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Blob& self) {
  auto b = self.get();
  if (!b.ok()) return std::move(b).error();
  return oid_text(git_blob_id(*b));
}

Result<int64_t> size(Blob& self) {
  auto b = self.get();
  if (!b.ok()) return std::move(b).error();
  return static_cast<int64_t>(git_blob_rawsize(*b));
}

Result<Bytes> content(Blob& self) {
  auto b = self.get();
  if (!b.ok()) return std::move(b).error();
  const char* data = static_cast<const char*>(git_blob_rawcontent(*b));
  auto n = static_cast<size_t>(git_blob_rawsize(*b));
  return Bytes{n ? std::string(data, n) : std::string()};
}

}  // namespace

void register_blob_class() {
  register_class(ClassId::Blob, {
                                     method<content>("content"),
                                     method<id>("id"),
                                     method<size>("size"),
                                 });
}

}  // namespace gn
