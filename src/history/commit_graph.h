// git's commit-graph file (objects/info/commit-graph, or the chain of
// objects/info/commit-graphs/), read as the history index's source of
// parents, root trees and commit times, and its changed-path Bloom filters
// as a way to skip commits a path did not change in.
//
// Contract:
// - The file is outside input: every offset, length, position and count is
//   checked before it is used; a file that fails any check is ignored as a
//   whole (never partly trusted), and so is one whose trailing checksum
//   does not match its bytes, and one naming a commit that neither the
//   packs' indexes nor the object database hold.
// - A graph is immutable once open and may be shared by threads.
// - A graph older than the history (commits missing from it) is still
//   sound: those commits are not in it, and the caller reads them itself.
// - Bloom filters answer "not changed" or "maybe": a commit without a usable
//   filter is always "maybe".
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/store/pack_file.h"

namespace gn::history {

class CommitGraph;

// The filter keys of one path: the path and each directory above it, as
// git hashes them (murmur3, double hashing; both hash versions).
class BloomKeys {
 public:
  explicit BloomKeys(std::string_view path);

 private:
  friend class CommitGraph;
  struct Key {
    uint32_t h0, h1;
    bool high_bit;  // holds a byte >= 0x80, which version 1 hashed two ways
  };
  std::vector<Key> keys_;
};

class CommitGraph {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The repository's graph at `objects_dir` (with a trailing '/'), or null
  // when there is none or it is not sound; `packs` and `odb` tell which
  // commits exist. `ignored` is set when a graph was there but refused.
  static std::shared_ptr<const CommitGraph> open(const std::string& objects_dir, const PackSet& packs, git_odb* odb,
                                                 bool& ignored);
  ~CommitGraph();
  CommitGraph(const CommitGraph&) = delete;
  CommitGraph& operator=(const CommitGraph&) = delete;

  uint32_t size() const { return total_; }
  // The position of a commit, or kNone.
  uint32_t find(const git_oid& id) const;
  void id_at(uint32_t pos, git_oid& out) const;

  struct Commit {
    git_oid tree{};
    uint64_t time = 0;              // 34 bits
    uint32_t level = 0;             // topological level; 0 when the writer gave none
    std::vector<uint32_t> parents;  // positions
  };
  // The commit at `pos`; false when its parent list points outside the
  // graph (the caller then gives up on the graph).
  bool read(uint32_t pos, Commit& out) const;

  // Whether libgit2's revision walker reads this file itself (one file of
  // the chunks it knows): it then takes every commit time from here.
  bool read_by_libgit2() const { return read_by_libgit2_; }
  bool has_filters() const { return has_filters_; }
  // Whether every commit's topological level is above its parents' (none
  // is 0): levels then order commits as generation numbers must.
  bool levels_ordered() const { return levels_ok_; }
  // Whether the filter of the commit at `pos` (against its first parent)
  // says that nothing at or below the path changed.
  bool unchanged(uint32_t pos, const BloomKeys& keys) const;

  // One commit's filter, looked up once for many paths; `bits` 0 when it
  // has none (every path a "maybe"). Valid while the graph is.
  struct Filter {
    const unsigned char* data = nullptr;
    uint64_t bits = 0;
    uint32_t hashes = 0;
    uint32_t version = 0;
  };
  Filter filter(uint32_t pos) const;
  // The same answer as unchanged(pos, keys) for the filter at pos.
  static bool rules_out(const Filter& f, const BloomKeys& keys);

 private:
  CommitGraph() = default;
  struct Layer;
  bool check_layer(Layer& l, size_t index, const unsigned char* name);
  bool all_present(const PackSet& packs, git_odb* odb);  // and checksums, parents, levels
  uint32_t level_at(uint32_t pos) const;
  const Layer* layer_of(uint32_t& pos) const;

  std::vector<std::unique_ptr<Layer>> layers_;
  uint32_t total_ = 0;
  bool has_filters_ = false;
  bool read_by_libgit2_ = false;
  bool levels_ok_ = false;
};

}  // namespace gn::history
