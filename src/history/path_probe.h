// One requested path, resolved in many trees and compared between them.
#pragma once

#include <array>
#include <mutex>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/result.h"
#include "history/paths.h"
#include "history/store/tree_store.h"

namespace gn::history {

// Trees that the walks of many queries on one index read again (the commits
// every path's filters leave, and their parents), shared by those queries'
// probes within a budget. Only trees read from the packs by our own reader
// are kept: they hold their own bytes, verified against their ids, and no
// handle of the repository that read them.
class SharedTrees {
 public:
  explicit SharedTrees(size_t budget) : budget_(budget) {}
  TreeRef find(const git_oid& id) {
    std::lock_guard<std::mutex> lock(mu_);
    const TreeRef* hit = cache_.find(id);
    return hit == nullptr ? nullptr : *hit;
  }
  void offer(const git_oid& id, const TreeRef& t) {
    if (!t || !t->own_bytes) return;
    size_t cost = cache_cost(*t);
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.find(id) != nullptr) return;
    cache_.insert(id, t, cost, budget_);
  }

 private:
  std::mutex mu_;
  TreeCache cache_;
  size_t budget_;
};

// Consecutive commits share most subtrees, so the last few answers per
// level are kept by tree id.
class PathProbe {
 public:
  PathProbe(TreeStore& trees, RepoPath path)
      : trees_(trees), path_(std::move(path)) {}

  const RepoPath& path() const { return path_; }
  // Trees shared with other queries' probes, asked before this one's store
  // (it must outlive the probe).
  void share(SharedTrees* shared) { shared_ = shared; }

  // The entry at the path in the tree `root`, absent when the tree does not
  // hold it (an intermediate segment that is not a directory holds nothing).
  // As git_tree_entry_bypath finds it: a subtree on the path that cannot be
  // read fails with -1 (GenericError), whatever the read's own code.
  Result<Entry> at(const git_oid& root) { return resolve(root, 0, true); }

  // Whether a diff between the trees `a` and `b` has a delta at the path or
  // below it.
  Result<bool> changed(const git_oid& a, const git_oid& b) {
    if (!path_.matchable()) return false;
    return changed_at(a, b, 0);
  }

 private:
  static constexpr size_t kWays = 4;
  struct Slot {
    git_oid tree{};
    Entry value;
    bool used = false;
  };
  struct Level {
    std::array<Slot, kWays> slots;
    size_t next = 0;
    const Entry* find(const git_oid& tree) const {
      for (const Slot& s : slots) {
        if (s.used && oid_eq(s.tree, tree)) return &s.value;
      }
      return nullptr;
    }
    void store(const git_oid& tree, const Entry& value) {
      Slot& s = slots[next];
      next = (next + 1) % kWays;
      s.tree = tree;
      s.value = value;
      s.used = true;
    }
  };

  Result<Entry> read_named(const git_oid& tree_id, size_t level);
  Result<Entry> resolve(const git_oid& tree_id, size_t level, bool as_bypath = false);
  Result<Entry> named(const git_oid& tree_id, size_t level);
  Result<bool> changed_at(const git_oid& a, const git_oid& b, size_t level);
  // The memo levels grow as lookups reach them.
  Level& memo(size_t level) {
    if (memo_.size() <= level) memo_.resize(level + 1);
    return memo_[level];
  }
  Level& named_memo(size_t level) {
    if (named_.size() <= level) named_.resize(level + 1);
    return named_[level];
  }

  TreeStore& trees_;
  SharedTrees* shared_ = nullptr;
  // Trees the shared ones gave, counted once the probe ends (a copy starts
  // from none).
  struct Hits {
    uint64_t n = 0;
    Hits() = default;
    Hits(const Hits&) {}
    Hits& operator=(const Hits&) { return *this; }
    ~Hits() {
      if (n != 0) count_shared_trees(n);
    }
  } shared_hits_;
  RepoPath path_;
  std::vector<Level> memo_;
  std::vector<Level> named_;
};

}  // namespace gn::history
