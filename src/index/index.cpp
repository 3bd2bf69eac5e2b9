// Methods of Index.
#include <git2.h>

#include "binding/method.h"
#include "object/records.h"

namespace gn {

namespace {

Result<uint32_t> size(Live<Index> self) {
  return static_cast<uint32_t>(git_index_entrycount(self.handle));
}

}  // namespace

void register_index_class() {
  register_class(ClassId::Index, {
                                      method<size>("size"),
                                  });
}

}  // namespace gn
