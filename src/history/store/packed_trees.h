// Every tree of a repository's packs decoded ahead, for a pass over the
// whole history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <git2/oid.h>

#include "history/store/pack_file.h"

namespace gn {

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
  // What decode() would find its trees to take, from `samples` entries
  // spread over the packs (each followed to the whole object its delta
  // chain ends in, headers only): entries far fewer than decode() reads.
  // Zero when no entry could be followed.
  static uint64_t estimate(const PackSet& packs, size_t samples);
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
  // Per pack, where the ids with each first two bytes start in its index
  // (a finer fan-out than the index's own).
  std::vector<std::vector<uint32_t>> fan_;
  std::vector<Tree> trees_;                       // by entry number
  std::vector<std::pair<char*, size_t>> blocks_;  // mapped
  size_t bytes_ = 0;
};

}  // namespace gn
