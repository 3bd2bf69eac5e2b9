// The history index's second level: one pass over every commit against its
// first parent, giving per path the facts of PathFacts.
#include "history/index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <git2/sys/errors.h>

#include "core/handle.h"

#include "history/parallel.h"
#include "history/store/codec.h"
#include "history/path_probe.h"
#include "history/paths.h"
#include "history/store/open.h"
#include "history/store/threads.h"
#include "history/store/tree_store.h"

namespace gn::history {

namespace {

// The tree caches of the second level's pass (shared with its workers):
// consecutive commits share most trees and a pass meets each version about
// once, so a cache of a few neighbouring commits' trees keeps nearly all
// hits; a larger one only holds trees long after they were compared.
constexpr size_t kLevelTwoBudget = size_t{1} << 20;
// With every tree decoded the caches only spare parsing a tree twice.
constexpr size_t kDecodedLevelTwoBudget = size_t{1} << 20;
// On a long history whose trees are not decoded ahead, this thread is one
// of the pass's many (whose caches are sized in parallel.cpp): a cache as
// large as theirs together would only hold trees long after their
// neighbours were compared; its reader keeps delta bases instead.
constexpr size_t kLongLevelTwoBudget = size_t{1} << 20;
constexpr size_t kLongLevelTwoReader = size_t{2} << 20;

// Every tree of the packs decoded at once for the second level's pass, on
// up to this many threads and within this many bytes, for a history of at
// least this many commits. Decoding reads every entry's header (the whole
// pack's pages) and holds every tree version: it pays back where the pass
// would resolve the same delta chains again and again, which a short
// history does not do often enough; read as the commits need them, its
// trees cost less memory and no more time.
constexpr unsigned kDecodeThreads = 16;
constexpr size_t kDecodedBudget = size_t{80} << 20;
constexpr size_t kDecodeMinCommits = 8192;

// What one commit tells about a path: a delta (or, at a root commit, an
// entry) at it; that it holds a blob there that its first parent does not
// hold as one (a creation candidate: a commit some other parent of which
// holds a blob there comes after an ancestor that is one, oldest first, so
// the first candidate is the first commit that holds it as a blob); that it
// holds HEAD's entry there, which no parent holds; that it holds an entry
// there that its first parent lacks. Hashes are made here, on the pass's
// threads.
struct PathEvent {
  enum : uint8_t { kChanged = 1, kFresh = 2, kBrings = 4, kAppeared = 8 };
  size_t hash;
  uint32_t off;  // in the names of the pass's buffer it was added to
  uint32_t len;
  uint8_t flags;
};

// The events of many commits, added by one thread: its names and events
// grow without an allocation per commit, and each commit's events are one
// run of them.
struct EventBuffer {
  std::string names;
  std::vector<PathEvent> events;
  // Scratch of one commit's comparison, kept for the next commit: the
  // directories' prefixes, one entry's path.
  std::string paths;
  std::string name;
  struct Job {
    uint32_t prefix_off, prefix_len;
    git_oid a, b;
  };
  std::vector<Job> jobs;

  std::string_view path(const PathEvent& e) const { return std::string_view(names).substr(e.off, e.len); }
  void clear() {
    names.clear();
    events.clear();
  }
};

// Where commit i's events are: a run in one buffer.
struct EventRun {
  const EventBuffer* buffer = nullptr;
  size_t begin = 0, end = 0;
};

// Level two holds every path of the history as text, so directories nested
// n deep cost it n² bytes: past paths of this length it is not built (the
// queries then walk, in memory linear in the depth).
constexpr size_t kMaxLevelTwoPath = 4096;

GitError path_too_long() {
  return GitError{"a path is too long for the history index", GitErrorCode::GenericError};
}

// The pass compares trees entry by entry in git's order; in a tree out of
// that order (which fsck rejects) it would see other deltas than the
// lookups the queries make, so it is not built and the queries walk.
GitError unsorted_tree() { return GitError{"a tree is out of order", GitErrorCode::GenericError}; }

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
    if (!tree->sorted) return unsorted_tree();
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

// HEAD's entries, as for_each_entry visits them (in another order), read on
// `threads` threads that share the directories still to list: on a long
// history HEAD holds thousands of trees, whose reading would otherwise hold
// up the pass's first commit. Each helper thread reads through a handle
// and a store of its own; a directory one of them cannot list is listed
// again on `trees`, whose errors are then the answer.
struct HeadEntry {
  uint32_t off, len;
  size_t hash;
  Entry entry;
};
struct HeadEntries {
  std::string names;
  std::vector<HeadEntry> items;
};

// Threads listing HEAD's entries on a long history, at most; their stores
// read each tree once, so their caches are small.
constexpr unsigned kHeadThreads = 8;
constexpr size_t kHeadStoreBudget = size_t{256} << 10;

Status list_head_entries(TreeStore& trees, const git_oid& root, unsigned threads, std::vector<HeadEntries>& out) {
  const char* path = threads > 1 ? worker_open_path(trees.repo()) : nullptr;
  if (path == nullptr) threads = 1;
  out.assign(threads, HeadEntries{});
  using Dir = std::pair<std::string, git_oid>;
  GrowingWork<Dir> todo;
  todo.push(Dir(std::string(), root));
  std::mutex redo_mu;
  std::vector<Dir> redo;
  std::shared_ptr<const PackSet> packs = trees.packs();
  std::shared_ptr<const PackedTrees> decoded = trees.decoded();
  auto work = [&](TreeStore& store, HeadEntries& mine) {
    std::vector<Dir> stack(1);
    while (todo.take(stack[0])) {
      while (!stack.empty() && !stop_requested()) {
        Dir d = std::move(stack.back());
        stack.pop_back();
        Result<TreeRef> got = d.first.size() > kMaxLevelTwoPath ? Result<TreeRef>(path_too_long())
                                                                : store.get(d.second);
        if (!got.ok() || !got.value()->sorted) {
          // Listed again, whole, on the caller's store.
          if (!got.ok()) git_error_clear();
          std::lock_guard<std::mutex> hand(redo_mu);
          redo.push_back(std::move(d));
          continue;
        }
        TreeRef tree = got.value();
        for (size_t i = 0; i < tree->size(); ++i) {
          TreeData::Item it = tree->item(i);
          size_t off = mine.names.size();
          mine.names.append(d.first);
          mine.names.append(it.name, it.name_len);
          std::string_view name(mine.names.data() + off, mine.names.size() - off);
          mine.items.push_back(HeadEntry{static_cast<uint32_t>(off), static_cast<uint32_t>(name.size()),
                                         ChangeMap::hash(name), entry_of(it)});
          if (type_of_mode(it.mode) == GIT_OBJECT_TREE) stack.emplace_back(std::string(name) + '/', it.id);
        }
        // Directories beyond the next one go to threads that wait.
        if (stack.size() > 1 && todo.waiting() > 0) {
          todo.give(std::make_move_iterator(stack.begin() + 1), std::make_move_iterator(stack.end()));
          stack.resize(1);
        }
      }
      stack.resize(1);
      todo.done();
    }
  };
  run_threads(threads, [&](unsigned t) {
    if (t == 0) {
      work(trees, out[0]);
      return;
    }
    git_repository* r = open_worker_handle(path);
    if (r == nullptr) return;
    RepoHandle own(r);
    auto store = open_direct_store(r, kHeadStoreBudget, packs, decoded);
    work(*store, out[t]);
  });
  if (stop_requested()) return stopped_error();
  for (Dir& d : redo) {
    GN_TRY(for_each_entry(trees, d.second, std::move(d.first), [&](std::string name, const TreeData::Item& it, bool) {
      HeadEntries& mine = out[0];
      uint32_t off = static_cast<uint32_t>(mine.names.size());
      mine.names.append(name);
      mine.items.push_back(HeadEntry{off, static_cast<uint32_t>(name.size()), ChangeMap::hash(name), entry_of(it)});
    }));
  }
  // Offsets into the names are 32 bits.
  for (const HeadEntries& part : out) {
    if (part.names.size() > UINT32_MAX) {
      return GitError{"too many paths for the history index", GitErrorCode::GenericError};
    }
  }
  return {};
}

// Entries equal in name, mode as stored and id: a diff lists nothing there.
inline bool same_item(const TreeData::Item& a, const TreeData::Item& b) {
  return oid_eq(a.id, b.id) && a.mode == b.mode && a.name_len == b.name_len &&
         std::memcmp(a.name, b.name, a.name_len) == 0;
}

// Where an entry of `t` ends in its bytes.
inline size_t entry_end(const TreeData& t, const TreeData::Item& it) {
  return static_cast<size_t>(it.name + it.name_len + 1 + GIT_OID_SHA1_SIZE - t.data);
}

// The first byte differing between two words read from memory, counted from
// the lowest address (`low`) or from the highest.
inline size_t first_diff(uint64_t x, uint64_t y, bool low) {
  uint64_t d = x ^ y;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  low = !low;
#endif
  return static_cast<size_t>(low ? __builtin_ctzll(d) : __builtin_clzll(d)) / 8;
}

// How many bytes `a` and `b` share at their start.
size_t common_prefix(const char* a, const char* b, size_t n) {
  size_t k = 0;
  // Versions of a large directory share kilobytes: 32 bytes a step there.
  for (; k + 32 <= n; k += 32) {
    uint64_t x[4], y[4];
    std::memcpy(x, a + k, 32);
    std::memcpy(y, b + k, 32);
    if (((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) != 0) break;
  }
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + first_diff(x, y, true);
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// How many bytes the ranges ending at `a` and `b` share at their end.
size_t common_suffix(const char* a, const char* b, size_t n) {
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    uint64_t x[4], y[4];
    std::memcpy(x, a - k - 32, 32);
    std::memcpy(y, b - k - 32, 32);
    if (((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) != 0) break;
  }
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a - k - 8, 8);
    std::memcpy(&y, b - k - 8, 8);
    if (x != y) return k + first_diff(x, y, false);
  }
  while (k < n && a[-1 - static_cast<ptrdiff_t>(k)] == b[-1 - static_cast<ptrdiff_t>(k)]) ++k;
  return k;
}

// One commit's comparison with its first parent, adding its events to a
// buffer. Paths are built in the buffer's scratch, never one string each.
class CommitEvents {
 public:
  CommitEvents(TreeStore& trees, const ChangeMap& at_head, EventBuffer& out)
      : trees_(trees), head_(at_head), out_(out) {}

  // Every entry below `root` (with `with_trees`, directories too, as
  // changes; with `appeared`, directories too, as entries only): each a
  // change when `changed`, a blob a creation candidate when `fresh`, every
  // entry one the first parent lacks when `appeared`.
  // `dir`: the directory `root` is at (none: the root).
  Status list(const git_oid& root, std::string_view dir, bool with_trees, bool changed, bool fresh, bool appeared) {
    std::string& paths = out_.paths;
    size_t base = paths.size();
    auto& jobs = out_.jobs;
    size_t first_job = jobs.size();
    if (dir.empty()) {
      jobs.push_back({static_cast<uint32_t>(base), 0, root, git_oid{}});
    } else {
      push_dir(dir, root, git_oid{});
    }
    while (jobs.size() > first_job) {
      EventBuffer::Job job = jobs.back();
      jobs.pop_back();
      if (job.prefix_len > kMaxLevelTwoPath) return path_too_long();
      GN_ASSIGN(t, trees_.get(job.a));
      TreeRef tree = t;
      if (!tree->sorted) return unsorted_tree();
      for (size_t i = 0; i < tree->size(); ++i) {
        TreeData::Item it = tree->item(i);
        std::string_view name = join(job, it);
        bool is_tree = type_of_mode(it.mode) == GIT_OBJECT_TREE;
        if (is_tree) {
          if (with_trees || appeared) add(name, ChangeMap::hash(name), with_trees && changed, false, false, appeared);
          push_dir(name, it.id, git_oid{});
          continue;
        }
        Entry e = entry_of(it);
        bool blob = fresh && e.is_blob();
        size_t h = ChangeMap::hash(name);
        add(name, h, changed, blob, blob && brings_head(name, h, e), appeared);
      }
    }
    paths.resize(base);
    return {};
  }

  // The paths with a delta at them between the trees `a0` (the commit's)
  // and `b0` (its first parent's), as a tree-to-tree diff lists them (the
  // merge adds their directories), with what `a0` holds there against
  // `b0`. With `changed` false (a merge) only entries that `a0` holds as a
  // blob or `b0` lacks are listed, none as a change.
  Status diff(const git_oid& a0, const git_oid& b0, bool changed) {
    // Entries the trees' bytes showed equal, counted once per commit.
    uint64_t by_bytes = 0;
    auto& jobs = out_.jobs;
    jobs.push_back({0, 0, a0, b0});
    while (!jobs.empty()) {
      EventBuffer::Job job = jobs.back();
      jobs.pop_back();
      if (oid_eq(job.a, job.b)) continue;
      if (job.prefix_len > kMaxLevelTwoPath) return path_too_long();
      GN_ASSIGN(ra, trees_.get(job.a));
      GN_ASSIGN(rb, trees_.get(job.b));
      TreeRef ta = ra, tb = rb;
      if (!ta->sorted || !tb->sorted) return unsorted_tree();
      size_t na = ta->size(), nb = tb->size(), i = 0, j = 0;
      if (!ta->tree && !tb->tree) {
        // A version of a directory mostly differs from the one before in
        // a few entries: the equal runs at both ends, which the merge below
        // would pass over pair by pair, are skipped at once (the trees are
        // sorted, so the merge meets the trailing run aligned as well).
        // Both runs are first found in the trees' bytes, a word at a time:
        // entries wholly within their common start (or, where they lie
        // as far from the end in both, their common end) are equal.
        const TreeData::Item* ia = ta->entries;
        const TreeData::Item* ib = tb->entries;
        const size_t la = ta->bytes, lb = tb->bytes;
        size_t head = common_prefix(ta->data, tb->data, std::min(la, lb));
        i = static_cast<size_t>(std::upper_bound(ia, ia + std::min(na, nb), head,
                                                 [&](size_t at, const TreeData::Item& it) {
                                                   return at < entry_end(*ta, it);
                                                 }) -
                                ia);
        by_bytes += i;
        while (i < na && i < nb && same_item(ia[i], ib[i])) ++i;
        j = i;
        size_t tail = common_suffix(ta->data + la, tb->data + lb, std::min(la, lb));
        while (na > i && nb > j) {
          size_t from_a = la - (na - 1 == 0 ? 0 : entry_end(*ta, ia[na - 2]));
          size_t from_b = lb - (nb - 1 == 0 ? 0 : entry_end(*tb, ib[nb - 2]));
          if (from_a == from_b && from_a <= tail) {
            ++by_bytes;
          } else if (!same_item(ia[na - 1], ib[nb - 1])) {
            break;
          }
          --na;
          --nb;
        }
      }
      while (i < na || j < nb) {
        int cmp = i == na ? 1 : j == nb ? -1 : item_cmp(ta->item(i), tb->item(j));
        if (cmp == 0) {
          // Most entries between the first and last differing ones are
          // equal too: passed over without making their entries.
          TreeData::Item x = ta->item(i), y = tb->item(j);
          if (x.mode == y.mode && oid_eq(x.id, y.id)) {
            ++i;
            ++j;
            continue;
          }
        }
        Entry ea, eb;
        TreeData::Item named = cmp <= 0 ? ta->item(i) : tb->item(j);
        if (cmp <= 0) ea = entry_of(ta->item(i++));
        if (cmp >= 0) eb = entry_of(tb->item(j++));
        if (ea.same(eb)) continue;
        std::string_view name = join(job, named);
        if (ea.is_tree() && eb.is_tree()) {
          push_dir(name, ea.id, eb.id);
          continue;
        }
        bool fresh = ea.is_blob() && !eb.is_blob();
        bool appeared = ea.present && !eb.present;
        bool leaf = ea.is_leaf() || eb.is_leaf();
        if ((leaf && (changed || ea.is_blob())) || appeared) {
          size_t h = ChangeMap::hash(name);
          bool brings = ea.is_blob() && !ea.same_reported(eb) && brings_head(name, h, ea);
          add(name, h, leaf && changed, fresh, brings, appeared);
        }
        // Below a directory that `b0` holds as no directory, it holds
        // nothing.
        if (ea.is_tree()) GN_TRY(list(ea.id, name, false, changed, true, true));
        if (eb.is_tree() && changed) GN_TRY(list(eb.id, name, false, true, false, false));
      }
    }
    out_.paths.clear();
    if (by_bytes != 0) count_entries_equal_by_bytes(by_bytes);
    return {};
  }

 private:
  // The path of `it` below the job's directory, in the name scratch (valid
  // until the next one).
  std::string_view join(const EventBuffer::Job& job, const TreeData::Item& it) {
    std::string& name = out_.name;
    name.assign(out_.paths, job.prefix_off, job.prefix_len);
    name.append(it.name, it.name_len);
    return name;
  }
  // A job for the directory `name` (not in the prefix scratch), its prefix
  // kept there.
  void push_dir(std::string_view name, const git_oid& a, const git_oid& b) {
    std::string& paths = out_.paths;
    size_t off = paths.size();
    paths.append(name);
    paths.push_back('/');
    out_.jobs.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(name.size() + 1), a, b});
  }
  // `h`: the name's hash (ChangeMap::hash), made once for both calls.
  bool brings_head(std::string_view name, size_t h, const Entry& e) {
    const PathFacts* f = head_.find(name, h);
    return f != nullptr && f->at_head.is_blob() && f->at_head.same_reported(e);
  }
  void add(std::string_view name, size_t h, bool changed, bool fresh, bool brings, bool appeared) {
    uint8_t flags = (changed ? PathEvent::kChanged : 0) | (fresh ? PathEvent::kFresh : 0) |
                    (brings ? PathEvent::kBrings : 0) | (appeared ? PathEvent::kAppeared : 0);
    if (flags == 0) return;
    size_t off = out_.names.size();
    out_.names.append(name);
    out_.events.push_back(
        PathEvent{h, static_cast<uint32_t>(off), static_cast<uint32_t>(name.size()), flags});
  }

  TreeStore& trees_;
  const ChangeMap& head_;
  EventBuffer& out_;
};

// The events of commit `n`, added to `out` (its run is [begin, the end)).
Status level_two_events(TreeStore& trees, const Graph& g, const ChangeMap& at_head, uint32_t n, EventBuffer& out) {
  out.paths.clear();
  out.jobs.clear();
  const Node& c = g.at(n);
  GN_ASSIGN(tree, g.tree_of(n));
  CommitEvents events(trees, at_head, out);
  if (c.nparents == 0) return events.list(tree, std::string_view(), true, true, true, true);
  size_t begin = out.events.size();
  GN_ASSIGN(first_tree, g.tree_of(g.parent(n, 0)));
  GN_TRY(events.diff(tree, first_tree, c.nparents == 1));
  if (c.nparents == 1) return {};
  // A merge brings HEAD's entry only where no other parent holds it either.
  for (size_t e = begin; e < out.events.size(); ++e) {
    PathEvent& ev = out.events[e];
    if ((ev.flags & PathEvent::kBrings) == 0) continue;
    PathProbe probe(trees, RepoPath(out.path(ev)));
    const Entry& target = at_head.find(out.path(ev))->at_head;
    for (uint32_t k = 1; k < c.nparents; ++k) {
      GN_ASSIGN(parent_tree, g.tree_of(g.parent(n, k)));
      GN_ASSIGN(pe, probe.at(parent_tree));
      if (pe.same_reported(target)) {
        ev.flags &= static_cast<uint8_t>(~PathEvent::kBrings);
        break;
      }
    }
  }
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

namespace {

// The pass's event buffers, one per thread of a window of commits, reused
// from one window to the next.
class EventBuffers {
 public:
  // The calling thread's buffer in the current window.
  EventBuffer& mine() {
    thread_local Mine m;
    if (m.window == window_ && m.owner == this) return *m.buffer;
    std::lock_guard<std::mutex> lock(mu_);
    if (used_ == all_.size()) all_.push_back(std::make_unique<EventBuffer>());
    m = Mine{this, window_, all_[used_++].get()};
    return *m.buffer;
  }
  // A new window: every buffer empty again (keeping what it allocated,
  // within the window's needs).
  void next_window() {
    for (auto& b : all_) b->clear();
    used_ = 0;
    window_ = ++windows_;
  }

 private:
  struct Mine {
    const EventBuffers* owner = nullptr;
    uint64_t window = 0;
    EventBuffer* buffer = nullptr;
  };
  // Windows are numbered process-wide, so that a thread's buffer of an
  // earlier pass (at the same address) is never taken for this one's.
  static inline std::atomic<uint64_t> windows_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<EventBuffer>> all_;
  size_t used_ = 0;
  uint64_t window_ = 0;
};

// Commits compared per window: the window's events are merged, and the
// pack pages it read let go of, before the next one (memory bounded by a
// window, not by the history). Windows grow from a small first one, so
// that a query waiting for a path changed near HEAD is answered from the
// first merges (most are); the pass's threads wait only at each window's
// end, a few times in all.
constexpr size_t kWindow = 8192;
constexpr size_t kFirstWindow = 512;
constexpr size_t kDropPagesEvery = 2048;
// Histories at least this long have their pass run on a thread of its own,
// so that the query that begins it returns once its own answer is decided;
// shorter passes take a few milliseconds.
constexpr size_t kBackgroundFrom = 4096;
std::atomic<size_t> test_window{0};
std::atomic<size_t> test_background_from{0};
std::atomic<unsigned> test_pause_us{0};

size_t first_window() {
  size_t t = test_window.load(std::memory_order_relaxed);
  return t != 0 ? t : kFirstWindow;
}
// Without queries waiting for a part of it, a history this short is one
// window (the threads then never wait for a merge).
constexpr size_t kOneWindowAtMost = 4 * kWindow;

}  // namespace

namespace {

// Whether decoding every tree of the packs plainly passes `budget`: the
// root trees of a sample of commits, times the commits, already do (most
// commits have a root tree of their own), or a sample of the packs'
// entries comes within an eighth of it. Counting the whole set reads
// every entry's header, which brings the whole pack into memory (hundreds
// of MiB on a large history) only to find it too large.
bool trees_plainly_too_large(const PackSet& packs, const Graph& g, const std::vector<uint32_t>& commits,
                             size_t budget) {
  constexpr size_t kSamples = 256;
  if (commits.size() < kSamples * 4) return false;
  codec::Inflater inflater;
  std::vector<char> delta;
  uint64_t sum = 0;
  size_t taken = 0;
  for (size_t s = 0; s < kSamples; ++s) {
    const git_oid& id = g.at(commits[s * commits.size() / kSamples]).tree;
    size_t k = 0;
    uint64_t off = 0;
    pack_file::Head h;
    if (!packs.find(id.id, k, off) || !pack_file::read_head(packs.packs()[k], off, h)) continue;
    if (h.type == GIT_OBJECT_TREE) {
      sum += h.size;
    } else if (h.type == GIT_OBJECT_OFS_DELTA || h.type == GIT_OBJECT_REF_DELTA) {
      // The result's size leads the delta.
      if (!inflater.inflate_at(packs.packs()[k], h.data, h.size, delta)) continue;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(delta.data());
      uint64_t src = 0, dst = 0;
      if (!codec::delta_sizes(p, p + delta.size(), src, dst)) continue;
      sum += dst;
    } else {
      continue;
    }
    ++taken;
  }
  // Half of it, in case many commits share their root trees.
  if (taken >= kSamples / 2 &&
      static_cast<double>(sum) / static_cast<double>(taken) * static_cast<double>(commits.size()) / 2 >
          static_cast<double>(budget)) {
    return true;
  }
  // Entries sampled across the packs give decode()'s own figure closely
  // (within 1-3% on real histories), at a fraction of its count; a set this
  // near the budget is left alone rather than counted in full only to be
  // found over it.
  constexpr size_t kEntrySamples = 4096;
  return PackedTrees::estimate(packs, kEntrySamples) > budget / 8 * 7;
}

}  // namespace

Status HistoryIndex::build_level_two(git_repository* repo) {
  std::shared_ptr<const PackSet> packs = open_packs(repo);
  std::shared_ptr<const PackedTrees> decoded;
  if (packs && newest.size() >= kDecodeMinCommits && !trees_plainly_too_large(*packs, graph, newest, kDecodedBudget)) {
    decoded = PackedTrees::decode(packs, cores_at_most(kDecodeThreads), kDecodedBudget);
  }
  // The trees are read as the commits need them instead; what was read to
  // find that out is let go of.
  if (!decoded && packs) packs->drop_pages();
  const bool long_pass = newest.size() >= kDecodeMinCommits;
  size_t budget = decoded ? kDecodedLevelTwoBudget : long_pass ? kLongLevelTwoBudget : kLevelTwoBudget;
  size_t reader_budget = !decoded && long_pass ? kLongLevelTwoReader : TreeStore::kHalfBudget;
  auto store = open_direct_store(repo, budget, packs, std::move(decoded), reader_budget);
  TreeStore& trees = *store;
  // HEAD's entries first: the pass marks the commits that bring them.
  {
    std::vector<HeadEntries> parts;
    GN_TRY(list_head_entries(trees, graph.at(head).tree, long_pass ? cores_at_most(kHeadThreads) : 1, parts));
    // Queries look paths up while the pass goes on.
    std::lock_guard<std::mutex> lock(publish_mu_);
    // The history's paths, HEAD's among them: room for HEAD's at least, so
    // that putting them in moves nothing.
    size_t at_head = 0;
    for (const HeadEntries& part : parts) at_head += part.items.size();
    changes_.reserve(std::max(newest.size(), at_head) + 1024);
    for (const HeadEntries& part : parts) {
      for (const HeadEntry& e : part.items) {
        changes_.at(std::string_view(part.names).substr(e.off, e.len), e.hash).at_head = e.entry;
      }
    }
  }
  std::vector<uint32_t> oldest_pos(graph.size(), PathFacts::kNone);
  for (size_t i = 0; i < oldest.size(); ++i) oldest_pos[oldest[i]] = static_cast<uint32_t>(i);
  EventBuffers buffers;
  // The runs of the window being compared, which starts at `window_from`.
  const size_t largest = newest.size() <= kOneWindowAtMost ? newest.size() : std::max(first_window(), kWindow);
  std::vector<EventRun> runs(std::min(newest.size(), largest));
  size_t window_from = 0;
  buffers.next_window();
  auto compare = [&](TreeStore& store, size_t i) -> Status {
    // The pack pages read so far are let go of now and then (others read
    // them again from the file as they need them).
    if (i % kDropPagesEvery == kDropPagesEvery - 1 && !trees.decoded() && packs) packs->drop_pages();
    EventBuffer& b = buffers.mine();
    size_t begin = b.events.size(), names = b.names.size();
    Status st = level_two_events(store, graph, changes_, newest[i], b);
    // Offsets into the names are 32 bits.
    if (st.ok() && b.names.size() > UINT32_MAX) {
      st = GitError{"too many paths for the history index", GitErrorCode::GenericError};
    }
    if (!st.ok()) {
      b.events.resize(begin);
      b.names.resize(names);
      return st;
    }
    runs[i - window_from] = EventRun{&b, begin, b.events.size()};
    return {};
  };
  // Runs while the pass's workers wait; queries waiting for a path see
  // each window merged whole.
  auto merge = [&](size_t from, size_t to) -> Status {
    if (!trees.decoded() && packs) packs->drop_pages();
    std::unique_lock<std::mutex> lock(publish_mu_);
    for (size_t i = from; i < to; ++i) {
      uint32_t pos = static_cast<uint32_t>(i);
      uint32_t born = oldest_pos[newest[i]];
      const EventRun& run = runs[i - from];
      for (size_t k = run.begin; k < run.end; ++k) {
        const PathEvent& e = run.buffer->events[k];
        std::string_view path = run.buffer->path(e);
        PathFacts& f = changes_.at(path, e.hash);
        if ((e.flags & PathEvent::kFresh) != 0 && born < f.created) f.created = born;
        if ((e.flags & PathEvent::kAppeared) != 0) f.appeared = pos;  // positions only grow
        if ((e.flags & PathEvent::kBrings) != 0 && f.brought == PathFacts::kNone) f.brought = pos;
        if ((e.flags & PathEvent::kChanged) == 0 || f.changed != PathFacts::kNone) continue;
        f.changed = pos;
        // A path's directories change with it; once one is known, so are
        // the ones above it (positions only grow).
        for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
          std::string_view dir = path.substr(0, slash);
          PathFacts& d = changes_.at(dir, ChangeMap::hash(dir));
          if (d.changed != PathFacts::kNone) break;
          d.changed = pos;
        }
      }
    }
    buffers.next_window();
    std::fill(runs.begin(), runs.end(), EventRun{});
    window_from = to;
    published_.notify_all();
    lock.unlock();
    if (unsigned us = test_pause_us.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return {};
  };
  // The window that starts at `from`: while queries wait for a part of the
  // pass, twice the commits before it (from the first window up to
  // kWindow), so that the newest changes are answered early; else as large
  // as memory allows.
  auto window_at = [&](size_t from) -> size_t {
    size_t first = first_window();
    if (partial_waiters_.load(std::memory_order_relaxed) != 0) {
      if (test_window.load(std::memory_order_relaxed) != 0) return first;
      return std::min(std::clamp(from, first, std::max(first, kWindow)), largest);
    }
    return newest.size() <= kOneWindowAtMost ? newest.size() - from : largest;
  };
  GN_TRY(for_each_commit_windows(trees, newest.size(), window_at, compare, merge));
  // Unmapping the decoded trees need not hold up the query.
  std::shared_ptr<const PackedTrees> decoded_trees = trees.decoded();
  store.reset();
  release_later(std::move(decoded_trees));
  return {};
}

void HistoryIndex::set_level_two_windows_for_tests(size_t window, size_t background_from, unsigned pause_us) {
  test_window.store(window, std::memory_order_relaxed);
  test_background_from.store(background_from, std::memory_order_relaxed);
  test_pause_us.store(pause_us, std::memory_order_relaxed);
}

bool HistoryIndex::wants_level_two(bool now) {
  uint32_t q = queries_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t state = level_two_.load(std::memory_order_acquire);
  if (state == kReady || state == kBuilding) return true;
  if (state == kFailed) return false;
  return now || q >= 2 || waiters_.load(std::memory_order_relaxed) != 0;
}

void HistoryIndex::begin_level_two(git_repository* repo, bool background) {
  {
    std::lock_guard<std::mutex> lock(publish_mu_);
    if (level_two_.load(std::memory_order_relaxed) != kNone) return;
    level_two_.store(kBuilding, std::memory_order_release);
  }
  size_t from = test_background_from.load(std::memory_order_relaxed);
  if (from == 0) from = kBackgroundFrom;
  const char* path = background && newest.size() >= from && !no_background_.load() ? worker_open_path(repo) : nullptr;
  if (path != nullptr) {
    // Its own handle: the caller's may be gone before the pass ends.
    std::shared_ptr<HistoryIndex> self = shared_from_this();
    bool started = run_in_background([self, dir = std::string(path)] {
      TrimAfterThreads trim;
      git_repository* r = open_worker_handle(dir.c_str());
      if (r == nullptr) {
        self->no_background_.store(true);
        // Not failed: the next query that needs it builds it itself.
        std::lock_guard<std::mutex> lock(self->publish_mu_);
        self->level_two_.store(kNone, std::memory_order_release);
        self->published_.notify_all();
        return;
      }
      RepoHandle own(r);
      self->finish_level_two(self->build_level_two(r));
    });
    if (started) {
      count_background_build();
      return;
    }
  }
  finish_level_two(build_level_two(repo));
}

void HistoryIndex::finish_level_two(Status built) {
  {
    std::lock_guard<std::mutex> lock(publish_mu_);
    if (!built.ok()) {
      git_error_clear();
      changes_ = ChangeMap();
      // Stopped, not failed: a later query builds it.
      level_two_.store(stop_requested() ? kNone : kFailed, std::memory_order_release);
    } else {
      level_two_bytes_.store(changes_.bytes(), std::memory_order_relaxed);
      level_two_.store(kReady, std::memory_order_release);
      count_level_two_build();
    }
    published_.notify_all();
  }
  if (built.ok()) release_free_memory();
}

namespace {
// Waiters look at the stop flag of their own task this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
}  // namespace

const ChangeMap* HistoryIndex::ensure_level_two(git_repository* repo, bool now) {
  if (!wants_level_two(now)) return nullptr;
  // One builds; the others wait for it. A pass stopped meanwhile (the
  // environment that ran it ended) is begun again.
  while (!stop_requested()) {
    begin_level_two(repo, false);
    std::unique_lock<std::mutex> lock(publish_mu_);
    while (level_two_.load(std::memory_order_relaxed) == kBuilding && !stop_requested()) {
      published_.wait_for(lock, kWaitSlice);
    }
    uint8_t state = level_two_.load(std::memory_order_relaxed);
    if (state == kReady) return &changes_;
    if (state != kNone) return nullptr;
  }
  return nullptr;
}

std::optional<HistoryIndex::Decided> HistoryIndex::newest_change_of(git_repository* repo, std::string_view path) {
  if (!wants_level_two(false)) return std::nullopt;
  // The pass takes small windows while this waits.
  partial_waiters_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<uint32_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{partial_waiters_};
  while (!stop_requested()) {
    begin_level_two(repo, true);
    std::unique_lock<std::mutex> lock(publish_mu_);
    while (!stop_requested()) {
      uint8_t state = level_two_.load(std::memory_order_relaxed);
      if (state == kReady) {
        const PathFacts* f = changes_.find(path);
        return Decided{f != nullptr ? *f : PathFacts{}, false};
      }
      if (state == kFailed) return std::nullopt;
      if (state == kNone) break;
      const PathFacts* f = changes_.find(path);
      if (f != nullptr && f->changed != PathFacts::kNone) {
        Decided d;
        d.facts.changed = f->changed;
        d.facts.at_head = f->at_head;  // HEAD's entries come first
        d.partial = true;
        return d;
      }
      published_.wait_for(lock, kWaitSlice);
    }
  }
  return std::nullopt;
}

}  // namespace gn::history
