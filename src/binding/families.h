// Registration of every class family's members, called once in this order.
#pragma once

namespace gn {

void register_repository_class();
void register_repository_properties();
void register_clone_methods();
void register_rev_walk_methods();
void register_history_methods();
void register_task_methods();
void register_status_methods();
void register_blame_methods();
void register_checkout_methods();
void register_commit_methods();
void register_lookup_methods();
void register_creation_methods();

void register_reference_class();
void register_signature_class();
void register_index_class();
void register_config_class();

inline void register_all_families() {
  register_repository_class();
  register_repository_properties();
  register_clone_methods();
  register_rev_walk_methods();
  register_history_methods();
  register_task_methods();
  register_status_methods();
  register_blame_methods();
  register_checkout_methods();
  register_commit_methods();
  register_lookup_methods();
  register_creation_methods();
  register_reference_class();
  register_signature_class();
  register_index_class();
  register_config_class();
}

}  // namespace gn
