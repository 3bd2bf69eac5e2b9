// TreeBuilder: counting and writing the entries of a builder.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<uint32_t> len(Live<TreeBuilder> self) {
  return static_cast<uint32_t>(git_treebuilder_entrycount(self.handle));
}

Result<std::string> write(Live<TreeBuilder> self) {
  git_oid id;
  GN_GIT(git_treebuilder_write(&id, self.handle));
  return oid_text(&id);
}

}  // namespace

void register_tree_builder_class() {
  register_class(ClassId::TreeBuilder, {
                                            method<len>("len"),
                                            method<write>("write"),
                                        });
}

}  // namespace gn
