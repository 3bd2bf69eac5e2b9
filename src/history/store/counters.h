// What served the history engine's reads, counted for tests: a fast path
// that stops working falls back to a slower one with the same answer, and
// only these counts show it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gn::history {

// The object store's sources, in the order they are asked.
enum class Source : uint8_t {
  kDecoded,  // trees decoded ahead from the packs (PackedTrees)
  kPack,     // our own pack reader (PackReader)
  kOdb,      // the object database's backends, read raw
  kLibgit2,  // libgit2's object lookup
};
constexpr size_t kSources = 4;

// Totals for the process since it started (tests take differences around
// a query).
struct StoreCounts {
  uint64_t objects[kSources] = {};  // objects given, by source
  uint64_t level_two_answers = 0;   // queries answered from level two
  uint64_t level_two_builds = 0;    // level twos built
  uint64_t walks = 0;               // queries that walked instead
  uint64_t trims_after_threads = 0;  // queries that ran threads, then trimmed
  uint64_t graph_levels = 0;      // level ones taken from a commit-graph file
  uint64_t graph_ignored = 0;     // commit-graph files refused as unsound
  uint64_t graph_commits = 0;     // commits whose parents, tree and time it gave
  uint64_t bloom_skips = 0;       // commits a filter said the path did not change in
  uint64_t bloom_compares = 0;    // commits filters left to such walks (merges too)
  uint64_t early_walks = 0;       // first queries answered before the index, by generation numbers
  uint64_t filtered_walks = 0;    // newest changes walked on an index, past what filters rule out
  uint64_t shared_trees = 0;      // trees such walks took from those other queries on the index read
  uint64_t pass_shared_trees = 0;  // trees a pass's thread took from what its other threads read
  uint64_t inflated_whole = 0;    // pack entries inflated in one call (libdeflate)
  uint64_t inflated_stream = 0;   // pack entries inflated by zlib (libdeflate refused the stream)
  uint64_t partial_answers = 0;   // newest changes answered from level two before its pass ended (also level_two_answers)
  uint64_t background_builds = 0;  // level-two passes begun on a thread of their own
  uint64_t commits_read_whole = 0;  // commits level one read straight from their pack entries
  uint64_t entries_equal_by_bytes = 0;  // entries of tree pairs a pass found equal from the trees' bytes

  uint64_t from(Source s) const { return objects[static_cast<size_t>(s)]; }
};

StoreCounts store_counts();

// Adds `n` objects served by `s` (callers count locally and add once).
void count_objects(Source s, uint64_t n);
void count_level_two_answer();
void count_level_two_build();
void count_walk();
void count_trim_after_threads();
void count_graph_level(uint64_t commits);
void count_graph_ignored();
void count_bloom(uint64_t skips, uint64_t compares);
void count_early_walk();
void count_filtered_walk();
void count_shared_trees(uint64_t n);
void count_pass_shared_trees(uint64_t n);
// Pack entries inflated each way by the calling thread; cheap enough for
// every entry (a per-thread count, summed when the counts are read).
void count_inflated(uint64_t whole, uint64_t stream);
void count_partial_answer();
void count_background_build();
void count_commits_read_whole(uint64_t n);
void count_entries_equal_by_bytes(uint64_t n);

}  // namespace gn::history
