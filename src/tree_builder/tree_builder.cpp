// TreeBuilder: an editable list of entries written out as a new tree.
#include <git2.h>

#include <optional>
#include <string>

#include "binding/convert.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// What `get` answers: the entry's values, copied at once.
struct TreeBuilderEntry {
  std::string oid;
  int32_t filemode;
};

napi_value to_js(napi_env env, const TreeBuilderEntry& e) {
  napi_property_descriptor props[] = {
      data_property("oid", string_to_napi(env, e.oid)),
      data_property("filemode", i32_to_napi(env, e.filemode)),
  };
  return create_object_with_properties(env, props, 2);
}

Status clear(LiveMut<TreeBuilder> self) {
  GN_GIT(git_treebuilder_clear(self));
  return {};
}

Result<std::optional<TreeBuilderEntry>> get(Live<TreeBuilder> self, std::string_view name) {
  GN_ASSIGN(n, c_string(name));
  const git_tree_entry* e = git_treebuilder_get(self, n.c_str());
  if (e == nullptr) return std::optional<TreeBuilderEntry>();
  return std::optional<TreeBuilderEntry>(
      TreeBuilderEntry{oid_text(git_tree_entry_id(e)), static_cast<int32_t>(git_tree_entry_filemode(e))});
}

// The id is checked before the name, and the mode goes to libgit2 as given:
// it is a raw Git mode, not a FileMode ordinal.
Status insert(LiveMut<TreeBuilder> self, std::string_view name, std::string_view id_text, int32_t mode) {
  GN_ASSIGN(id, parse_oid(id_text));
  GN_ASSIGN(n, c_string(name));
  GN_GIT(git_treebuilder_insert(nullptr, self, n.c_str(), &id, static_cast<git_filemode_t>(mode)));
  return {};
}

Result<bool> is_empty(Live<TreeBuilder> self) { return git_treebuilder_entrycount(self) == 0; }

Result<uint32_t> len(Live<TreeBuilder> self) {
  return static_cast<uint32_t>(git_treebuilder_entrycount(self.handle));
}

Status remove(LiveMut<TreeBuilder> self, std::string_view name) {
  GN_ASSIGN(n, c_string(name));
  GN_GIT(git_treebuilder_remove(self, n.c_str()));
  return {};
}

Result<std::string> write(Live<TreeBuilder> self) {
  git_oid id;
  GN_GIT(git_treebuilder_write(&id, self.handle));
  return oid_text(&id);
}

}  // namespace

void register_tree_builder_class() {
  register_class(ClassId::TreeBuilder, {
                                            method<clear>("clear"),
                                            method<get>("get"),
                                            method<insert>("insert"),
                                            method<is_empty>("isEmpty"),
                                            method<len>("len"),
                                            method<remove>("remove"),
                                            method<write>("write"),
                                        });
}

}  // namespace gn
