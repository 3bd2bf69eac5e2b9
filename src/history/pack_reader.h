// A read-only reader of a repository's pack files (index v2), for queries
// that read a great many small objects: libgit2 serialises every pack read
// of a process on shared locks, so threads gain nothing from it on small
// objects. Every object it gives has had its id checked; anything it cannot
// give (not packed, unusual format, damage) is left to libgit2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <git2/oid.h>
#include <git2/types.h>

namespace gn {

// The mapped packs of one objects directory; immutable once open, so that
// readers on several threads may share it.
class PackSet {
 public:
  // Null when the directory has no usable pack or is not a plain local
  // one (alternates).
  static std::shared_ptr<const PackSet> open(const std::string& objects_dir);
  ~PackSet();
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  struct Pack {
    const unsigned char* idx = nullptr;
    size_t idx_len = 0;
    const unsigned char* pack = nullptr;
    size_t pack_len = 0;
    uint32_t count = 0;
    const unsigned char* ids = nullptr;
    const unsigned char* offsets = nullptr;
    const unsigned char* large = nullptr;
    uint32_t large_count = 0;
  };
  const std::vector<Pack>& packs() const { return packs_; }

  // The pack and offset of an object, or false.
  bool find(const unsigned char* id, size_t& pack, uint64_t& offset) const;
  // Entry `i` (in index order) of pack `k`: its id, its offset and the type
  // it is stored as (a delta shows as one of the delta types); false when
  // the index names no sound offset for it.
  bool entry(size_t k, uint32_t i, git_oid& id, uint64_t& offset, int& stored) const;

 private:
  PackSet() = default;
  std::vector<Pack> packs_;
};

// One thread's reader: its own inflate state and delta-base cache (of up to
// `cache_bytes`).
class PackReader {
 public:
  PackReader(std::shared_ptr<const PackSet> packs, size_t cache_bytes);
  ~PackReader();
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  // The object's bytes and type, checked against `id`; false when it is not
  // found here or anything is unusual.
  bool read(const git_oid& id, std::vector<char>& data, git_object_t& type);
  // The same for an entry stored whole at a known place (see
  // PackSet::entry), without the delta-base cache.
  bool read_whole(size_t pack, uint64_t offset, const git_oid& id, std::vector<char>& data, git_object_t& type);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gn
