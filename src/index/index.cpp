// Methods of Index.
#include <git2.h>

#include "binding/method.h"
#include "object/records.h"

namespace gn {

namespace {

Result<uint32_t> size(Index& self) {
  auto idx = self.get();
  if (!idx.ok()) return std::move(idx).error();
  return static_cast<uint32_t>(git_index_entrycount(idx.value()));
}

}  // namespace

void register_index_class() {
  register_class(ClassId::Index, {
                                      method<size>("size"),
                                  });
}

}  // namespace gn
