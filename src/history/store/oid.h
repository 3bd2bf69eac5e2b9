// Object ids as keys of the history engine's tables.
#pragma once

#include <git2/oid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace gn::history {

// git_oid_equal's answer for the SHA-1 ids this build holds, inline: the
// passes compare ids in their innermost loops.
#ifdef GIT_EXPERIMENTAL_SHA256
inline bool oid_eq(const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; }
#else
inline bool oid_eq(const git_oid& a, const git_oid& b) { return std::memcmp(a.id, b.id, GIT_OID_SHA1_SIZE) == 0; }
#endif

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

// An open-addressed table from ids to the numbers of the records holding
// them; the ids stay in the records (`key(v)` gives the id of number v), so
// a slot is four bytes and a lookup touches one record.
class OidIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t size() const { return size_; }
  size_t bytes() const { return slots_.capacity() * sizeof(uint32_t); }

  template <class KeyOf>
  uint32_t find(const git_oid& id, const KeyOf& key) const {
    if (slots_.empty()) return kNone;
    size_t mask = slots_.size() - 1;
    for (size_t i = OidHash{}(id) & mask;; i = (i + 1) & mask) {
      uint32_t v = slots_[i];
      if (v == kNone || oid_eq(key(v), id)) return v;
    }
  }
  // Adds number `v`, whose id is not in the table yet.
  template <class KeyOf>
  void insert(uint32_t v, const KeyOf& key) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2, key);
    place(v, key(v));
    ++size_;
  }
  template <class KeyOf>
  void reserve(size_t n, const KeyOf& key) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want, key);
  }

 private:
  void place(uint32_t v, const git_oid& id) {
    size_t mask = slots_.size() - 1;
    size_t i = OidHash{}(id) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = v;
  }
  template <class KeyOf>
  void rehash(size_t capacity, const KeyOf& key) {
    std::vector<uint32_t> old(capacity, kNone);
    old.swap(slots_);
    for (uint32_t v : old) {
      if (v != kNone) place(v, key(v));
    }
  }

  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

}  // namespace gn::history
