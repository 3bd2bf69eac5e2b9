// The history index: what the file-history queries need to know about the
// commits reachable from one HEAD, built once and shared by every handle and
// task of the process that meets the same repository in the same state.
#pragma once

#include <git2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/result.h"
#include "history/describe.h"
#include "history/path_probe.h"
#include "history/walk_order.h"
#include "history/store/oid.h"
#include "history/store/tree_store.h"

namespace gn::history {

// What a file's status says about its content, enough to see it replaced.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Every input of a walk: commits never change, except for the parents that
// grafts and shallow boundaries give them and the walk order a commit-graph
// file may change, whose files are watched.
struct IndexKey {
  std::string commondir, gitdir;
  git_oid head{};
  FileStamp shallow, grafts, graph, graph_chain;
  bool operator==(const IndexKey& o) const {
    return commondir == o.commondir && gitdir == o.gitdir && oid_eq(head, o.head) && shallow == o.shallow &&
           grafts == o.grafts && graph == o.graph && graph_chain == o.graph_chain;
  }
};

// What the history says about one path (every path any commit held).
struct PathFacts {
  static constexpr uint32_t kNone = UINT32_MAX;
  // The newest walk position (sorting 3) of a commit that changes it: a
  // single-parent commit with a delta at or below the path, or a root commit
  // holding it.
  uint32_t changed = kNone;
  // The first position oldest first (sorting 5) of a commit holding it as a
  // blob (one whose parents do not).
  uint32_t created = kNone;
  // The newest walk position of a commit that brought HEAD's blob there:
  // holds it, and no parent holds that same entry.
  uint32_t brought = kNone;
  // The last walk position (sorting 3) of a commit holding it, any kind of
  // entry. Commits come after their descendants in that order, and every
  // holding commit has one below it on its first-parent line (or is one)
  // whose first parent does not hold the path: the last of those is it.
  uint32_t appeared = kNone;
  // The entry HEAD holds there.
  Entry at_head;
};

// The facts by path, open-addressed, every path's bytes in one buffer: the
// second level is then a few large allocations, filled without one per
// path.
class ChangeMap {
 public:
  static size_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

  const PathFacts* find(std::string_view path) const { return find(path, hash(path)); }
  // The same where `h` is its hash already.
  const PathFacts* find(std::string_view path, size_t h) const {
    const Item* it = lookup(path, h);
    return it == nullptr ? nullptr : &it->facts;
  }
  // The facts of `path`, whose hash is `h`; new ones empty.
  PathFacts& at(std::string_view path, size_t h);
  size_t size() const { return items_.size(); }
  size_t bytes() const {
    return items_.capacity() * sizeof(Item) + names_.capacity() + slots_.capacity() * sizeof(uint32_t);
  }
  void reserve(size_t n);

 private:
  struct Item {
    size_t hash;
    size_t off;
    size_t len;
    PathFacts facts;
  };
  const Item* lookup(std::string_view path, size_t h) const;
  void rehash(size_t capacity);

  std::vector<Item> items_;
  std::string names_;
  std::vector<uint32_t> slots_;  // item number + 1; 0 when empty
};

class HistoryIndex : public std::enable_shared_from_this<HistoryIndex> {
 public:
  // Level one: every commit reachable from HEAD (no libgit2 handle kept).
  Graph graph;
  uint32_t head = 0;
  std::vector<uint32_t> newest;  // sorting 3
  std::vector<uint32_t> oldest;  // sorting 5
  std::vector<uint32_t> newest_pos;  // by commit; UINT32_MAX when not walked
  // The commit-graph file level one was read from, if any (its filters
  // serve the walks; graph.graph_pos gives each commit's place in it).
  std::shared_ptr<const CommitGraph> commit_graph;
  // Its packs, kept for the walks its filters serve: mapped once, not for
  // each query (objects are found by id and checked against it, so a pack
  // replaced since only sends a read elsewhere).
  std::shared_ptr<const PackSet> walk_packs;

  explicit HistoryIndex(git_repository* repo) : graph(repo) {}
  size_t bytes() const;

  // Level two, begun at the second query (or the first one that others
  // wait on, or `now`) and waited for to its end; null while it is not
  // there or could not be built (the caller then answers from level one,
  // meeting any error itself).
  const ChangeMap* ensure_level_two(git_repository* repo, bool now = false);
  // For the newest change of one plain path, from level two as soon as it
  // decides it (when ensure_level_two would build it): its pass merges the
  // commits newest first, in windows, and a path's `changed` only grows, so
  // once a merged prefix holds a change, the rest of the pass cannot give
  // another; the walk stopping there meets no commit that the prefix did
  // not read cleanly. The pass goes on meanwhile (on a thread of its own on
  // long histories). `partial`: answered before the pass ended. None where
  // ensure_level_two gives null.
  struct Decided {
    PathFacts facts;  // created, brought, appeared only when not partial
    bool partial = false;
  };
  std::optional<Decided> newest_change_of(git_repository* repo, std::string_view path);
  void note_waiter() { waiters_.fetch_add(1, std::memory_order_relaxed); }
  // Level two when it is built already, without building it.
  const ChangeMap* level_two_if_ready() const {
    return level_two_.load(std::memory_order_acquire) == kReady ? &changes_ : nullptr;
  }
  // For tests: the size of every window while queries wait for a part of
  // the pass, the shortest history whose pass runs on a thread of its own,
  // and a pause after each merged window (0: the defaults, no pause).
  static void set_level_two_windows_for_tests(size_t window, size_t background_from, unsigned pause_us);
  // What the walks that Bloom filters served on this index have cost, in
  // tree compares (a filter probe, some nanoseconds against the compare's
  // hundreds of microseconds, counts as 1/16384 of one). Level two costs
  // about one compare per commit, spread over threads: once the walks have
  // cost a quarter of that, a long-lived index gains from building it.
  static constexpr uint64_t kProbesPerCompare = 16384;
  void add_walk_work(uint64_t compared, uint64_t probed) {
    walk_work_.fetch_add(compared * kProbesPerCompare + probed, std::memory_order_relaxed);
  }
  // For walks past what the filters rule out, by newest-first position:
  // what each commit needs (kProbe: its filter decides, else compared), its
  // filter read once for every path. Made at the first such walk.
  enum WalkStep : uint8_t { kProbe, kCompare, kSkipMerge };
  struct WalkFilters {
    std::vector<CommitGraph::Filter> filters;
    std::vector<uint8_t> steps;
  };
  const WalkFilters& walk_filters();
  // The trees those walks read, for the next ones.
  SharedTrees& walk_trees() { return walk_trees_; }
  // True once, to the first caller after the walks' cost reached that.
  bool take_level_two_turn() {
    if (walk_work_.load(std::memory_order_relaxed) / kProbesPerCompare < newest.size() / 4 + 1) return false;
    return !level_two_claimed_.exchange(true, std::memory_order_relaxed);
  }

 private:
  Status build_level_two(git_repository* repo);
  // Whether this query uses level two (counted as one).
  bool wants_level_two(bool now);
  // Begins the pass when nobody has: here, or with `background` on a
  // thread of its own (for a query that may return before it ends).
  void begin_level_two(git_repository* repo, bool background);
  void finish_level_two(Status built);

  static constexpr size_t kWalkTreesBudget = size_t{16} << 20;
  SharedTrees walk_trees_{kWalkTreesBudget};
  std::once_flag walk_filters_once_;
  WalkFilters walk_filters_;
  std::atomic<size_t> walk_filters_bytes_{0};
  std::atomic<uint64_t> walk_work_{0};
  std::atomic<bool> level_two_claimed_{false};
  std::atomic<uint32_t> queries_{0};
  std::atomic<uint32_t> waiters_{0};
  // Guards changes_ while the pass merges into it (it rehashes as it
  // grows): readers copy facts under it; once kReady nothing changes it.
  // The state changes under it too, and each merged window is announced.
  std::mutex publish_mu_;
  std::condition_variable published_;
  enum : uint8_t { kNone, kBuilding, kReady, kFailed };
  std::atomic<uint8_t> level_two_{kNone};
  // A pass on its own thread could not open the repository: build here.
  std::atomic<bool> no_background_{false};
  // Queries waiting for a part of the pass.
  std::atomic<uint32_t> partial_waiters_{0};
  ChangeMap changes_;
  std::atomic<size_t> level_two_bytes_{0};
};

// The index for the caller's own handle and HEAD (`head`, as the handle
// resolves it now). The first caller builds; callers meeting the same key
// wait for it. A failed build is not kept.
Result<std::shared_ptr<HistoryIndex>> history_index(git_repository* repo, const git_oid& head);

// For the first query that may answer before the index is there: the
// commit-graph file level one would be read from, when the index for this
// HEAD is neither built nor being built and no query answered so before.
std::shared_ptr<const CommitGraph> graph_before_index(git_repository* repo, const git_oid& head);

}  // namespace gn::history
