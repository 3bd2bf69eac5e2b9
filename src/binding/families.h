// Registration of every class family's members, called once in this order.
#pragma once

namespace gn {

void register_repository_class();

inline void register_all_families() {
  register_repository_class();
}

}  // namespace gn
