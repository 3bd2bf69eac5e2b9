// The one list of member registrations: every class family registers its
// members from here, once, in this order. A new family adds one line.
#pragma once

namespace gn {

#define GN_FAMILY_LIST(X)  \
  /* Repository */         \
  X(repository_class)      \
  X(repository_properties) \
  X(clone_methods)         \
  X(history_methods)       \
  X(status_methods)        \
  X(blame_methods)         \
  X(checkout_methods)      \
  X(commit_methods)        \
  X(lookup_methods)        \
  X(creation_methods)      \
  X(remote_methods)        \
  /* object model */       \
  X(commit_class)          \
  X(signature_class)       \
  X(tree_class)            \
  X(tree_builder_class)    \
  X(blob_class)            \
  X(tag_class)             \
  X(git_object_class)      \
  X(reference_class)       \
  X(branch_class)          \
  X(rev_walk_class)        \
  X(index_class)           \
  X(config_class)          \
  X(diff_class)            \
  /* remotes and transfer */ \
  X(remote_class)          \
  X(transfer_classes)      \
  X(cred_class)            \
  X(repo_builder_class)

#define GN_DECLARE_FAMILY(name) void register_##name();
GN_FAMILY_LIST(GN_DECLARE_FAMILY)
#undef GN_DECLARE_FAMILY

inline void register_all_families() {
#define GN_CALL_FAMILY(name) register_##name();
  GN_FAMILY_LIST(GN_CALL_FAMILY)
#undef GN_CALL_FAMILY
}

}  // namespace gn
