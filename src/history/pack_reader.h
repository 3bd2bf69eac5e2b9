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
#include <utility>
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
  // Lets go of the packs' pages this process has read (they are read from
  // the files again when needed): a pass that decoded what it needs keeps
  // them out of its resident memory.
  void drop_pages() const;
  // The pack and index position of an object, or false.
  bool locate(const unsigned char* id, size_t& pack, uint32_t& pos) const;
  // Entry `i` (in index order) of pack `k`: its id, its offset and the type
  // it is stored as (a delta shows as one of the delta types); false when
  // the index names no sound offset for it.
  bool entry(size_t k, uint32_t i, git_oid& id, uint64_t& offset, int& stored) const;

 private:
  PackSet() = default;
  std::vector<Pack> packs_;
};

// Every tree stored in the packs, decoded once on several threads: each
// delta applied onto its base exactly once and each result hash-checked. A
// pass over the whole history meets every version of every directory, and
// git picks a tree's delta base among similar trees by size rather than by
// age, so reading them in commit order resolves the same bases again and
// again, on each thread anew. Immutable once built.
class PackedTrees {
 public:
  // Null when the packs hold no tree that could be decoded, or when their
  // trees would take more than `budget` bytes. The packs' pages read for it
  // are let go of (see PackSet::drop_pages).
  static std::shared_ptr<const PackedTrees> decode(const std::shared_ptr<const PackSet>& packs, unsigned threads,
                                                   size_t budget);
  ~PackedTrees();
  PackedTrees(const PackedTrees&) = delete;
  PackedTrees& operator=(const PackedTrees&) = delete;

  // The tree's bytes, when decoded here (and so checked against its id).
  bool find(const git_oid& id, const char*& data, size_t& len) const;
  size_t bytes() const { return bytes_; }

 private:
  PackedTrees() = default;
  struct Tree {
    const char* data = nullptr;
    size_t len = 0;
  };
  std::shared_ptr<const PackSet> packs_;
  std::vector<size_t> first_;  // the number of each pack's first entry
  // Per pack, where the ids with each first two bytes start in its index
  // (a finer fan-out than the index's own).
  std::vector<std::vector<uint32_t>> fan_;
  std::vector<Tree> trees_;    // by entry number
  std::vector<std::pair<char*, size_t>> blocks_;  // mapped
  size_t bytes_ = 0;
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
