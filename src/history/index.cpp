#include "history/index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <git2/sys/errors.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "binding/handle.h"
#include "history/store/pack_reader.h"
#include "history/store/packed_trees.h"
#include "history/parallel.h"
#include "history/path_probe.h"
#include "history/paths.h"
#include "history/store/open.h"
#include "history/store/tree_store.h"

namespace gn::history {

namespace {

FileStamp stamp_of(const std::string& file) {
  FileStamp f;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return f;
}

std::string with_slash(const char* dir) {
  std::string s = dir == nullptr ? std::string() : std::string(dir);
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

IndexKey key_of(git_repository* repo, const git_oid& head) {
  IndexKey k;
  k.gitdir = with_slash(git_repository_path(repo));
  k.commondir = with_slash(git_repository_commondir(repo));
  git_oid_cpy(&k.head, &head);
  k.shallow = stamp_of(k.gitdir + "shallow");
  k.grafts = stamp_of(k.commondir + "info/grafts");
  k.graph = stamp_of(k.commondir + "objects/info/commit-graph");
  k.graph_chain = stamp_of(k.commondir + "objects/info/commit-graphs/commit-graph-chain");
  return k;
}

// A walk order as libgit2's revision walker gives it.
Status revwalk_order(HistoryIndex& ix, git_repository* repo, unsigned sorting, std::vector<uint32_t>& out) {
  git_revwalk* w = nullptr;
  GN_GIT(git_revwalk_new(&w, repo));
  RevwalkHandle walk(w);
  GN_GIT(git_revwalk_push_head(w));
  GN_GIT(git_revwalk_sorting(w, sorting));
  git_oid id;
  int rc;
  while ((rc = git_revwalk_next(&id, w)) == 0) out.push_back(ix.graph.intern(id));
  if (rc != GIT_ITEROVER) return git_call_error(rc);
  return {};
}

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

// Index entries a read-ahead thread takes at least: below it thread starts
// cost more than they save.
constexpr size_t kReadAheadEntriesPerThread = 8192;
constexpr unsigned kReadAheadThreads = 16;
constexpr size_t kReadAheadChunk = 1024;

// Every plain commit stored whole in the packs, read and parsed on several
// threads, each taking runs of the pack indexes as they come and a reader
// of its own (objects hash-checked against the ids the indexes give).
// What this misses (deltas, loose or unusual commits) the walk reads itself.
ParsedCommits read_packed_commits(const std::shared_ptr<const PackSet>& packs) {
  ParsedCommits out;
  if (!packs) return out;
  const auto& list = packs->packs();
  size_t total = 0;
  for (const auto& p : list) total += p.count;
  unsigned hw = std::thread::hardware_concurrency();
  size_t wanted = std::max<size_t>(1, total / kReadAheadEntriesPerThread);
  unsigned threads = static_cast<unsigned>(std::min<size_t>({wanted, hw == 0 ? 1u : hw, kReadAheadThreads}));
  std::vector<size_t> first;
  for (size_t k = 0, at = 0; k < list.size(); at += list[k].count, ++k) first.push_back(at);
  // Each thread's commits, reader and scratch.
  struct Share {
    std::vector<ParsedCommit> commits;
    std::vector<git_oid> parents;
    std::unique_ptr<PackReader> reader;
    std::vector<char> data;
    std::vector<git_oid> scratch;
    uint64_t read = 0;
  };
  std::vector<Share> parts(threads);
  // Runs of the packs' indexes laid end to end, taken as the threads come.
  run_chunks(threads, total, kReadAheadChunk, [&](unsigned t, size_t from, size_t to) {
    Share& part = parts[t];
    if (!part.reader) part.reader = std::make_unique<PackReader>(packs, 0);
    PackReader& reader = *part.reader;
    std::vector<char>& data = part.data;
    std::vector<git_oid>& parents = part.scratch;
    size_t k = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), from) - first.begin() - 1);
    for (size_t e = from; e < to; ++e) {
      while (k + 1 < list.size() && e >= first[k + 1]) ++k;
      ParsedCommit pc;
      uint64_t offset = 0;
      int stored = 0;
      if (!packs->entry(k, static_cast<uint32_t>(e - first[k]), pc.id, offset, stored) || stored != GIT_OBJECT_COMMIT) {
        continue;
      }
      git_object_t type = GIT_OBJECT_INVALID;
      if (!reader.read_whole(k, offset, pc.id, data, type) || type != GIT_OBJECT_COMMIT) continue;
      if (!parse_plain_commit(data.data(), data.size(), pc.tree, pc.time, parents)) continue;
      ++part.read;
      pc.parents_at = static_cast<uint32_t>(part.parents.size());
      pc.nparents = static_cast<uint32_t>(parents.size());
      part.parents.insert(part.parents.end(), parents.begin(), parents.end());
      part.commits.push_back(pc);
    }
  });
  size_t n = 0;
  for (const Share &part : parts) {
    n += part.commits.size();
    count_objects(Source::kPack, part.read);
  }
  out.commits.reserve(n);
  for (Share& part : parts) {
    uint32_t shift = static_cast<uint32_t>(out.parents.size());
    for (ParsedCommit& pc : part.commits) {
      pc.parents_at += shift;
      out.commits.push_back(pc);
    }
    out.parents.insert(out.parents.end(), part.parents.begin(), part.parents.end());
  }
  out.index();
  return out;
}

Result<std::shared_ptr<HistoryIndex>> build_level_one(git_repository* repo, const IndexKey& key) {
  auto ix = std::make_shared<HistoryIndex>(repo);
  Graph& g = ix->graph;
  ix->head = g.intern(key.head);
  if (key.grafts.exists) {
    // libgit2's walker takes parents from a commit-graph file where it reads
    // one, ignoring grafts that the commits' parent lists honour: the order
    // is then only its own.
    GN_TRY(revwalk_order(*ix, repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME, ix->newest));
    GN_TRY(revwalk_order(*ix, repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE, ix->oldest));
    GN_TRY(g.parse_all());
  } else {
    // Without grafts or a shallow boundary a commit's parents are the ones
    // it names, so plain commits can be read from their bytes.
    std::unique_ptr<TreeStore> raw;
    ParsedCommits ahead;
    if (commits_from_bytes(key.shallow.exists, key.grafts.exists)) {
      std::shared_ptr<const PackSet> packs = open_packs(repo);
      ahead = read_packed_commits(packs);
      raw = open_direct_store(repo, size_t{8} << 20, packs);
    }
    GN_TRY(g.parse_all(raw.get(), &ahead));
    ix->newest = topological_order(g, ix->head, true);
    ix->oldest = topological_order(g, ix->head, false);
    std::reverse(ix->oldest.begin(), ix->oldest.end());
  }
  ix->newest_pos.assign(g.size(), std::numeric_limits<uint32_t>::max());
  for (size_t i = 0; i < ix->newest.size(); ++i) ix->newest_pos[ix->newest[i]] = static_cast<uint32_t>(i);
  g.detach();
  return ix;
}

// A few repositories, least recently used dropped, within a memory bound.
constexpr size_t kMaxIndexes = 4;
constexpr size_t kMaxIndexBytes = size_t{256} << 20;

struct Slot {
  IndexKey key;
  std::shared_ptr<HistoryIndex> index;  // null while building
  uint32_t waiters = 0;
  uint64_t used = 0;
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Slot>> slots;
  uint64_t tick = 0;

  void evict(const Slot* keep) {
    while (true) {
      size_t total = 0, ready = 0;
      for (auto& s : slots) {
        if (!s->index) continue;
        total += s->index->bytes();
        ++ready;
      }
      if (ready <= kMaxIndexes && total <= kMaxIndexBytes) return;
      auto victim = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (!(*it)->index || it->get() == keep) continue;
        if (victim == slots.end() || (*it)->used < (*victim)->used) victim = it;
      }
      if (victim == slots.end()) return;
      slots.erase(victim);
    }
  }
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// What one commit tells about paths: a delta (or, at a root commit, an
// entry) at the path, and whether the commit holds it as a blob that none
// of its parents holds as one. The paths' bytes are in the commit's buffer,
// their hashes made here, on the pass's threads.
struct PathEvent {
  size_t hash;
  size_t off;
  size_t len;
  bool changed;
  bool fresh;
  // The blob the commit holds there, when it differs from every parent's
  // entry (a candidate for bringing that blob).
  Entry brought;
};
struct CommitEvents {
  std::string names;
  std::vector<PathEvent> events;

  void add(std::string_view path, bool changed, bool fresh, const Entry& brought) {
    size_t off = names.size();
    names.append(path);
    events.push_back(PathEvent{ChangeMap::hash(path), off, path.size(), changed, fresh, brought});
  }
  std::string_view path(const PathEvent& e) const { return std::string_view(names).substr(e.off, e.len); }
};

// Visits every entry below `root` with its path (directories end their
// descent with '/'), keeping the stack on the heap.
template <class Visit>
Status for_each_entry(TreeStore& trees, const git_oid& root, std::string prefix, Visit&& visit) {
  std::vector<std::pair<std::string, git_oid>> todo{{std::move(prefix), root}};
  while (!todo.empty()) {
    auto [at, id] = std::move(todo.back());
    todo.pop_back();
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

// Every entry below `root` (with `with_trees`, directories too), each a
// change when `changed`, a blob a new one when `fresh`.
Status list_entries(TreeStore& trees, const git_oid& root, std::string prefix, bool with_trees, bool changed,
                    bool fresh, CommitEvents& out) {
  return for_each_entry(trees, root, std::move(prefix), [&](std::string name, const TreeData::Item& it, bool is_tree) {
    if (is_tree) {
      if (with_trees) out.add(name, changed, false, Entry{});
      return;
    }
    Entry e = entry_of(it);
    bool blob = fresh && e.is_blob();
    out.add(name, changed, blob, blob ? e : Entry{});
  });
}

// The paths with a delta at them between the trees `a` (the commit's) and
// `b` (its first parent's), as a tree-to-tree diff lists them (the caller
// adds their directories), each fresh when `a` holds a blob there and `b`
// does not. With `changed` false only those where `a` holds a blob are
// listed.
Status diff_events(TreeStore& trees, const git_oid& a0, const git_oid& b0, bool changed, CommitEvents& out) {
  struct Job {
    std::string prefix;
    git_oid a, b;
  };
  std::vector<Job> todo{{std::string(), a0, b0}};
  while (!todo.empty()) {
    Job job = std::move(todo.back());
    todo.pop_back();
    if (oid_eq(job.a, job.b)) continue;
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
      if ((ea.is_leaf() || eb.is_leaf()) && (changed || ea.is_blob())) {
        out.add(name, changed, fresh, ea.is_blob() ? ea : Entry{});
      }
      if (ea.is_tree()) GN_TRY(list_entries(trees, ea.id, name + '/', false, changed, true, out));
      if (eb.is_tree() && changed) GN_TRY(list_entries(trees, eb.id, name + '/', false, true, false, out));
    }
  }
  return {};
}

// The events of commit `n`.
Status commit_path_events(TreeStore& trees, const Graph& g, uint32_t n, CommitEvents& out) {
  out.names.clear();
  out.events.clear();
  const Node& c = g.at(n);
  if (c.nparents == 0) return list_entries(trees, c.tree, std::string(), true, true, true, out);
  GN_TRY(diff_events(trees, c.tree, g.at(g.parent(n, 0)).tree, c.nparents == 1, out));
  if (c.nparents == 1) return {};
  // A merge: new only where no other parent holds a blob either, brought
  // only where no other parent holds the same entry.
  size_t kept = 0;
  for (size_t e = 0; e < out.events.size(); ++e) {
    PathEvent& ev = out.events[e];
    PathProbe probe(trees, RepoPath(out.path(ev)));
    for (uint32_t k = 1; k < c.nparents && (ev.fresh || ev.brought.present); ++k) {
      GN_ASSIGN(pe, probe.at(g.at(g.parent(n, k)).tree));
      if (pe.is_blob()) ev.fresh = false;
      if (pe.same(ev.brought)) ev.brought = Entry{};
    }
    if (!ev.fresh && !ev.brought.present) continue;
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

size_t HistoryIndex::bytes() const {
  return graph.bytes() + (newest.capacity() + oldest.capacity() + newest_pos.capacity()) * sizeof(uint32_t) +
         level_two_bytes_.load(std::memory_order_relaxed);
}

const ChangeMap* HistoryIndex::changes(git_repository* repo, bool now) {
  uint32_t q = queries_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t state = level_two_.load(std::memory_order_acquire);
  if (state == kReady) return &changes_;
  if (state == kFailed) return nullptr;
  if (!now && q < 2 && waiters_.load(std::memory_order_relaxed) == 0) return nullptr;
  // One builds; the others wait for it.
  std::lock_guard<std::mutex> lock(level_two_mu_);
  state = level_two_.load(std::memory_order_acquire);
  if (state != kNone) return state == kReady ? &changes_ : nullptr;
  std::vector<CommitEvents> per(newest.size());
  Status built;
  std::shared_ptr<const PackedTrees> decoded_trees;
  {
    // The trees are let go of before the events are merged.
    std::shared_ptr<const PackSet> packs = open_packs(repo);
    unsigned hw = std::thread::hardware_concurrency();
    auto decoded = PackedTrees::decode(packs, std::min(hw == 0 ? 1u : hw, kDecodeThreads), kDecodedBudget);
    size_t budget = decoded ? kDecodedLevelTwoBudget : kLevelTwoBudget;
    auto store = open_direct_store(repo, budget, std::move(packs), std::move(decoded));
    TreeStore& trees = *store;
    built = for_each_commit(trees, newest.size(), [&](TreeStore& store, size_t i) -> Status {
      return commit_path_events(store, graph, newest[i], per[i]);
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
    const CommitEvents& ce = per[i];
    for (const PathEvent& e : ce.events) {
      std::string_view path = ce.path(e);
      PathFacts& f = changes_.at(path, e.hash);
      if (e.fresh && born < f.created) f.created = born;
      if (f.brought == PathFacts::kNone && e.brought.present && f.at_head.is_blob() && f.at_head.same(e.brought)) {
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
    per[i] = CommitEvents();
  }
  std::vector<CommitEvents>().swap(per);
  release_free_memory();
  level_two_bytes_.store(changes_.bytes(), std::memory_order_relaxed);
  level_two_.store(kReady, std::memory_order_release);
  count_level_two_build();
  return &changes_;
}

Result<std::shared_ptr<HistoryIndex>> history_index(git_repository* repo, const git_oid& head) {
  IndexKey key = key_of(repo, head);
  // libgit2 reads info/grafts when a handle is opened and never again, so
  // handles opened before and after a change see different parents: with
  // grafts each answers from its own computation.
  if (key.grafts.exists) return build_level_one(repo, key);
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mu);
  while (true) {
    auto it = std::find_if(r.slots.begin(), r.slots.end(), [&](auto& s) { return s->key == key; });
    if (it == r.slots.end()) break;
    std::shared_ptr<Slot> slot = *it;
    if (slot->index) {
      slot->used = ++r.tick;
      return slot->index;
    }
    ++slot->waiters;
    r.cv.wait(lock);
  }
  auto slot = std::make_shared<Slot>();
  slot->key = key;
  r.slots.push_back(slot);
  lock.unlock();
  auto built = build_level_one(repo, key);
  lock.lock();
  if (!built.ok()) {
    // Not kept: the next query meets the same error.
    r.slots.erase(std::find(r.slots.begin(), r.slots.end(), slot));
    r.cv.notify_all();
    return std::move(built).error();
  }
  std::shared_ptr<HistoryIndex> ix = std::move(built).value();
  if (slot->waiters > 0) ix->note_waiter();
  slot->index = ix;
  slot->used = ++r.tick;
  r.evict(slot.get());
  r.cv.notify_all();
  return ix;
}

namespace {

// A thread's own repository for describe_ahead: an object database with an
// in-memory backend only.
struct MemoryRepository {
  OdbHandle odb;
  git_odb_backend* objects = nullptr;  // owned by `odb` once added
  RepoHandle repo;
  size_t held = 0;

  MemoryRepository() {
    git_odb* o = nullptr;
    if (git_odb_new(&o) < 0) return;
    odb.reset(o);
    if (git_mempack_new(&objects) < 0) return;
    if (git_odb_add_backend(o, objects, 1) < 0) {
      objects->free(objects);
      objects = nullptr;
      return;
    }
    git_repository* r = nullptr;
    if (git_repository_wrap_odb(&r, o) == 0) repo.reset(r);
  }
  bool ok() const { return repo != nullptr; }
};

constexpr size_t kDescribeChunk = 64;
constexpr unsigned kDescribeThreads = 8;
// Commits a memory repository holds before it is emptied.
constexpr size_t kMemoryObjects = 256;

}  // namespace

std::vector<std::optional<FileModification>> describe_ahead(const std::shared_ptr<const PackSet>& packs,
                                                            const std::vector<git_oid>& ids) {
  std::vector<std::optional<FileModification>> out(ids.size());
  if (!packs || ids.empty() || !threads_supported()) return out;
  unsigned hw = std::thread::hardware_concurrency();
  unsigned threads = std::max(1u, std::min<unsigned>({hw == 0 ? 1u : hw, kDescribeThreads,
                                                       static_cast<unsigned>(ids.size() / kDescribeChunk + 1)}));
  struct Share {
    std::unique_ptr<PackReader> reader;
    std::unique_ptr<MemoryRepository> memory;
    std::vector<char> data;
    uint64_t read = 0;
  };
  std::vector<Share> parts(threads);
  run_chunks(threads, ids.size(), kDescribeChunk, [&](unsigned t, size_t from, size_t to) {
    Share& part = parts[t];
    if (!part.reader) {
      part.reader = std::make_unique<PackReader>(packs, size_t{1} << 20);
      part.memory = std::make_unique<MemoryRepository>();
    }
    MemoryRepository& mem = *part.memory;
    if (!mem.ok()) {
      git_error_clear();
      return;
    }
    for (size_t i = from; i < to; ++i) {
      git_object_t type = GIT_OBJECT_INVALID;
      if (!part.reader->read(ids[i], part.data, type) || type != GIT_OBJECT_COMMIT) continue;
      ++part.read;
      git_oid written;
      if (git_odb_write(&written, mem.odb.get(), part.data.data(), part.data.size(), GIT_OBJECT_COMMIT) < 0 ||
          !oid_eq(written, ids[i])) {
        git_error_clear();
        continue;
      }
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, mem.repo.get(), &ids[i]) < 0) {
        git_error_clear();
        continue;
      }
      CommitHandle owner(c);
      auto d = file_modification_from_commit(c);
      if (d.ok()) out[i] = std::move(d).value();
      else git_error_clear();
      if (++mem.held >= kMemoryObjects) {
        git_mempack_reset(mem.objects);
        mem.held = 0;
      }
    }
  });
  for (const Share &part : parts)
    count_objects(Source::kPack, part.read);
  return out;
}

Result<FileModification> describe_commit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  GN_GIT(git_commit_lookup(&c, repo, &id));
  CommitHandle owner(c);
  return file_modification_from_commit(c);
}

}  // namespace gn::history
