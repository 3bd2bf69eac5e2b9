// Object ids as keys of the history engine's tables.
#pragma once

#include <git2/oid.h>

#include <cstddef>
#include <cstring>

namespace gn::history {

inline bool oid_eq(const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; }

// Ids are uniformly spread: their first bytes are hash enough.
struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return oid_eq(a, b); }
};

}  // namespace gn::history
