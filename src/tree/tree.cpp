// Tree: the getters of one tree.
#include <git2.h>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> id(Live<Tree> self) {
  return oid_text(git_tree_id(self.handle));
}

}  // namespace

void register_tree_class() { register_class(ClassId::Tree, {method<id>("id")}); }

}  // namespace gn
