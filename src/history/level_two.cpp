// The history index's second level: one pass over every commit against its
// first parent, giving per path the facts of PathFacts.
#include "history/index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <git2/sys/errors.h>

#include "history/parallel.h"
#include "history/path_probe.h"
#include "history/paths.h"
#include "history/store/open.h"
#include "history/store/threads.h"
#include "history/store/tree_store.h"

namespace gn::history {

namespace {

// The tree caches of the second level's pass (shared with its workers):
// consecutive commits share most trees, so a small cache keeps nearly all
// hits.
constexpr size_t kLevelTwoBudget = size_t{8} << 20;
// With every tree decoded the caches only spare parsing a tree twice.
constexpr size_t kDecodedLevelTwoBudget = size_t{1} << 20;

// Every tree of the packs decoded at once for the second level's pass, on
// up to this many threads and within this many bytes.
constexpr unsigned kDecodeThreads = 16;
constexpr size_t kDecodedBudget = size_t{80} << 20;

// What one commit tells about paths: a delta (or, at a root commit, an
// entry) at the path, whether the commit holds it as a blob that none of
// its parents holds as one, and whether it holds it (any kind of entry)
// where its first parent does not. The paths' bytes are in the commit's buffer,
// their hashes made here, on the pass's threads.
struct PathEvent {
  size_t hash;
  size_t off;
  size_t len;
  bool changed;
  bool fresh;
  bool appeared;
  // The blob the commit holds there, when it differs from every parent's
  // entry (a candidate for bringing that blob).
  Entry brought;
};
struct LevelTwoEvents {
  std::string names;
  std::vector<PathEvent> events;

  void add(std::string_view path, bool changed, bool fresh, bool appeared, const Entry& brought) {
    size_t off = names.size();
    names.append(path);
    events.push_back(PathEvent{ChangeMap::hash(path), off, path.size(), changed, fresh, appeared, brought});
  }
  std::string_view path(const PathEvent& e) const { return std::string_view(names).substr(e.off, e.len); }
};

// Level two holds every path of the history as text, so directories nested
// n deep cost it n² bytes: past paths of this length it is not built (the
// queries then walk, in memory linear in the depth).
constexpr size_t kMaxLevelTwoPath = 4096;

GitError path_too_long() {
  return GitError{"a path is too long for the history index", GitErrorCode::GenericError};
}

// Visits every entry below `root` with its path (directories end their
// descent with '/'), keeping the stack on the heap.
template <class Visit>
Status for_each_entry(TreeStore& trees, const git_oid& root, std::string prefix, Visit&& visit) {
  std::vector<std::pair<std::string, git_oid>> todo{{std::move(prefix), root}};
  while (!todo.empty()) {
    auto [at, id] = std::move(todo.back());
    todo.pop_back();
    if (at.size() > kMaxLevelTwoPath) return path_too_long();
    GN_ASSIGN(t, trees.get(id));
    TreeRef tree = t;
    for (size_t i = 0; i < tree->size(); ++i) {
      TreeData::Item it = tree->item(i);
      std::string name = at + std::string(it.name, it.name_len);
      bool is_tree = type_of_mode(it.mode) == GIT_OBJECT_TREE;
      if (is_tree) todo.emplace_back(name + '/', it.id);
      visit(std::move(name), it, is_tree);
    }
  }
  return {};
}

// Every entry below `root` (with `with_trees`, directories too, as changes;
// with `appeared`, directories too, as entries only), each a change when
// `changed`, a blob a new one when `fresh`, every entry one the first
// parent lacks when `appeared`.
Status list_entries(TreeStore& trees, const git_oid& root, std::string prefix, bool with_trees, bool changed,
                    bool fresh, bool appeared, LevelTwoEvents& out) {
  return for_each_entry(trees, root, std::move(prefix), [&](std::string name, const TreeData::Item& it, bool is_tree) {
    if (is_tree) {
      if (with_trees || appeared) out.add(name, with_trees && changed, false, appeared, Entry{});
      return;
    }
    Entry e = entry_of(it);
    bool blob = fresh && e.is_blob();
    out.add(name, changed, blob, appeared, blob ? e : Entry{});
  });
}

// The paths with a delta at them between the trees `a` (the commit's) and
// `b` (its first parent's), as a tree-to-tree diff lists them (the caller
// adds their directories), each fresh when `a` holds a blob there and `b`
// does not, and appeared when `b` holds nothing there. With `changed` false
// only those where `a` holds a blob or `b` nothing are listed. A directory
// that `b` lacks is listed too, as an entry only (no change: a diff lists
// its leaves, if it has any).
Status diff_events(TreeStore& trees, const git_oid& a0, const git_oid& b0, bool changed, LevelTwoEvents& out) {
  struct Job {
    std::string prefix;
    git_oid a, b;
  };
  std::vector<Job> todo{{std::string(), a0, b0}};
  while (!todo.empty()) {
    Job job = std::move(todo.back());
    todo.pop_back();
    if (oid_eq(job.a, job.b)) continue;
    if (job.prefix.size() > kMaxLevelTwoPath) return path_too_long();
    GN_ASSIGN(ra, trees.get(job.a));
    GN_ASSIGN(rb, trees.get(job.b));
    TreeRef ta = ra, tb = rb;
    size_t na = ta->size(), nb = tb->size(), i = 0, j = 0;
    while (i < na || j < nb) {
      int cmp = i == na ? 1 : j == nb ? -1 : item_cmp(ta->item(i), tb->item(j));
      Entry ea, eb;
      TreeData::Item named = cmp <= 0 ? ta->item(i) : tb->item(j);
      if (cmp <= 0) ea = entry_of(ta->item(i++));
      if (cmp >= 0) eb = entry_of(tb->item(j++));
      if (ea.same(eb)) continue;
      std::string name = job.prefix + std::string(named.name, named.name_len);
      if (ea.is_tree() && eb.is_tree()) {
        todo.push_back(Job{name + '/', ea.id, eb.id});
        continue;
      }
      bool fresh = ea.is_blob() && !eb.is_blob();
      bool appeared = ea.present && !eb.present;
      bool leaf = ea.is_leaf() || eb.is_leaf();
      if ((leaf && (changed || ea.is_blob())) || appeared) {
        out.add(name, leaf && changed, fresh, appeared, ea.is_blob() && !ea.same_reported(eb) ? ea : Entry{});
      }
      // Below a directory that `b` holds as no directory, `b` holds nothing.
      if (ea.is_tree()) GN_TRY(list_entries(trees, ea.id, name + '/', false, changed, true, true, out));
      if (eb.is_tree() && changed) GN_TRY(list_entries(trees, eb.id, name + '/', false, true, false, false, out));
    }
  }
  return {};
}

// The events of commit `n`.
Status level_two_events(TreeStore& trees, const Graph& g, uint32_t n, LevelTwoEvents& out) {
  out.names.clear();
  out.events.clear();
  const Node& c = g.at(n);
  GN_ASSIGN(tree, g.tree_of(n));
  if (c.nparents == 0) return list_entries(trees, tree, std::string(), true, true, true, true, out);
  GN_ASSIGN(first_tree, g.tree_of(g.parent(n, 0)));
  GN_TRY(diff_events(trees, tree, first_tree, c.nparents == 1, out));
  if (c.nparents == 1) return {};
  // A merge: new only where no other parent holds a blob either, brought
  // only where no other parent holds the same entry.
  size_t kept = 0;
  for (size_t e = 0; e < out.events.size(); ++e) {
    PathEvent& ev = out.events[e];
    if (ev.fresh || ev.brought.present) {
      PathProbe probe(trees, RepoPath(out.path(ev)));
      for (uint32_t k = 1; k < c.nparents && (ev.fresh || ev.brought.present); ++k) {
        GN_ASSIGN(parent_tree, g.tree_of(g.parent(n, k)));
        GN_ASSIGN(pe, probe.at(parent_tree));
        if (pe.is_blob()) ev.fresh = false;
        if (pe.same_reported(ev.brought)) ev.brought = Entry{};
      }
    }
    if (!ev.fresh && !ev.brought.present && !ev.appeared) continue;
    if (kept != e) out.events[kept] = out.events[e];
    ++kept;
  }
  out.events.resize(kept);
  return {};
}

}  // namespace

PathFacts& ChangeMap::at(std::string_view path, size_t h) {
  if (const Item* it = lookup(path, h)) return const_cast<Item*>(it)->facts;
  if ((items_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<uint32_t>(items_.size() + 1);
  items_.push_back(Item{h, names_.size(), path.size(), PathFacts{}});
  names_.append(path);
  return items_.back().facts;
}

const ChangeMap::Item* ChangeMap::lookup(std::string_view path, size_t h) const {
  if (slots_.empty()) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) return nullptr;
    const Item& it = items_[s - 1];
    if (it.hash == h && it.len == path.size() && std::memcmp(names_.data() + it.off, path.data(), path.size()) == 0) {
      return &it;
    }
  }
}

void ChangeMap::reserve(size_t n) {
  size_t want = 1024;
  while (want < n * 2) want *= 2;
  if (want > slots_.size()) rehash(want);
  items_.reserve(n);
}

void ChangeMap::rehash(size_t capacity) {
  slots_.assign(capacity, 0);
  size_t mask = capacity - 1;
  for (size_t k = 0; k < items_.size(); ++k) {
    size_t i = items_[k].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
}

const ChangeMap* HistoryIndex::ensure_level_two(git_repository* repo, bool now) {
  uint32_t q = queries_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t state = level_two_.load(std::memory_order_acquire);
  if (state == kReady) return &changes_;
  if (state == kFailed) return nullptr;
  if (!now && q < 2 && waiters_.load(std::memory_order_relaxed) == 0) return nullptr;
  // One builds; the others wait for it.
  std::lock_guard<std::mutex> lock(level_two_mu_);
  state = level_two_.load(std::memory_order_acquire);
  if (state != kNone) return state == kReady ? &changes_ : nullptr;
  std::vector<LevelTwoEvents> per(newest.size());
  Status built;
  std::shared_ptr<const PackedTrees> decoded_trees;
  {
    // The trees are let go of before the events are merged.
    std::shared_ptr<const PackSet> packs = open_packs(repo);
    auto decoded = PackedTrees::decode(packs, cores_at_most(kDecodeThreads), kDecodedBudget);
    size_t budget = decoded ? kDecodedLevelTwoBudget : kLevelTwoBudget;
    auto store = open_direct_store(repo, budget, std::move(packs), std::move(decoded));
    TreeStore& trees = *store;
    built = for_each_commit(trees, newest.size(), [&](TreeStore& store, size_t i) -> Status {
      return level_two_events(store, graph, newest[i], per[i]);
    });
    if (built.ok()) {
      // HEAD's entries, straight into the table.
      changes_.reserve(per.size() + 1024);
      built = for_each_entry(trees, graph.at(head).tree, std::string(),
                             [&](std::string name, const TreeData::Item& it, bool) {
                               changes_.at(name, ChangeMap::hash(name)).at_head = entry_of(it);
                             });
    }
    decoded_trees = trees.decoded();
  }
  // Unmapping the decoded trees need not hold up the merge.
  release_later(std::move(decoded_trees));
  if (!built.ok() && stop_requested()) {
    // Stopped, not failed: a later query builds it.
    git_error_clear();
    changes_ = ChangeMap();
    return nullptr;
  }
  if (!built.ok()) {
    git_error_clear();
    changes_ = ChangeMap();
    level_two_.store(kFailed, std::memory_order_release);
    return nullptr;
  }
  std::vector<uint32_t> oldest_pos(graph.size(), PathFacts::kNone);
  for (size_t i = 0; i < oldest.size(); ++i) oldest_pos[oldest[i]] = static_cast<uint32_t>(i);
  for (size_t i = 0; i < per.size(); ++i) {
    uint32_t pos = static_cast<uint32_t>(i);
    uint32_t born = oldest_pos[newest[i]];
    const LevelTwoEvents& ce = per[i];
    for (const PathEvent& e : ce.events) {
      std::string_view path = ce.path(e);
      PathFacts& f = changes_.at(path, e.hash);
      if (e.fresh && born < f.created) f.created = born;
      if (e.appeared) f.appeared = pos;  // positions only grow
      if (f.brought == PathFacts::kNone && e.brought.present && f.at_head.is_blob() &&
          f.at_head.same_reported(e.brought)) {
        f.brought = pos;
      }
      if (!e.changed || f.changed != PathFacts::kNone) continue;
      f.changed = pos;
      // A path's directories change with it; once one is known, so are the
      // ones above it (positions only grow).
      for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        std::string_view dir = path.substr(0, slash);
        PathFacts& d = changes_.at(dir, ChangeMap::hash(dir));
        if (d.changed != PathFacts::kNone) break;
        d.changed = pos;
      }
    }
    per[i] = LevelTwoEvents();
  }
  std::vector<LevelTwoEvents>().swap(per);
  release_free_memory();
  level_two_bytes_.store(changes_.bytes(), std::memory_order_relaxed);
  level_two_.store(kReady, std::memory_order_release);
  count_level_two_build();
  return &changes_;
}

}  // namespace gn::history
