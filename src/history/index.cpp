#include "history/index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include <git2/sys/errors.h>

#include "binding/handle.h"
#include "history/parallel.h"
#include "history/tree_store.h"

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
    if (!key.shallow.exists) raw = std::make_unique<TreeStore>(repo, true, size_t{8} << 20, repository_packs(repo));
    GN_TRY(g.parse_all(raw.get()));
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

// Every path with a delta at or below it between the trees `a` (the
// commit's) and `b` (its parent's), as a tree-to-tree diff lists them;
// directories are added by the caller.
Status leaf_paths(TreeStore& trees, const git_oid& root, std::string prefix, bool with_trees,
                  std::vector<std::string>& out) {
  std::vector<std::pair<std::string, git_oid>> todo{{std::move(prefix), root}};
  while (!todo.empty()) {
    auto [at, id] = std::move(todo.back());
    todo.pop_back();
    auto t = trees.get(id);
    if (!t.ok()) return std::move(t).error();
    TreeRef tree = *t;
    for (size_t i = 0; i < tree->size(); ++i) {
      TreeData::Item it = tree->item(i);
      std::string name = at + std::string(it.name, it.name_len);
      if (type_of_mode(it.mode) == GIT_OBJECT_TREE) {
        if (with_trees) out.push_back(name);
        name += '/';
        todo.emplace_back(std::move(name), it.id);
      } else {
        out.push_back(std::move(name));
      }
    }
  }
  return {};
}

Status changed_paths(TreeStore& trees, const git_oid& a0, const git_oid& b0, std::vector<std::string>& out) {
  struct Job {
    std::string prefix;
    git_oid a, b;
  };
  std::vector<Job> todo{{std::string(), a0, b0}};
  while (!todo.empty()) {
    Job job = std::move(todo.back());
    todo.pop_back();
    if (oid_eq(job.a, job.b)) continue;
    auto ra = trees.get(job.a);
    if (!ra.ok()) return std::move(ra).error();
    auto rb = trees.get(job.b);
    if (!rb.ok()) return std::move(rb).error();
    TreeRef ta = *ra, tb = *rb;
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
      if (ea.is_leaf() || eb.is_leaf()) out.push_back(name);
      if (ea.is_tree()) GN_TRY(leaf_paths(trees, ea.id, name + '/', false, out));
      if (eb.is_tree()) GN_TRY(leaf_paths(trees, eb.id, name + '/', false, out));
    }
  }
  return {};
}

}  // namespace

size_t HistoryIndex::bytes() const {
  return graph.bytes() + (newest.capacity() + oldest.capacity() + newest_pos.capacity()) * sizeof(uint32_t) +
         level_two_bytes_.load(std::memory_order_relaxed);
}

const ChangeMap* HistoryIndex::changes(git_repository* repo) {
  uint32_t q = queries_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint8_t state = level_two_.load(std::memory_order_acquire);
  if (state == kReady) return &changes_;
  if (state == kFailed) return nullptr;
  if (q < 2 && waiters_.load(std::memory_order_relaxed) == 0) return nullptr;
  // One builds; the others wait for it.
  std::lock_guard<std::mutex> lock(level_two_mu_);
  state = level_two_.load(std::memory_order_acquire);
  if (state != kNone) return state == kReady ? &changes_ : nullptr;
  TreeStore trees(repo, true, TreeStore::kBudget, repository_packs(repo));
  std::vector<std::vector<std::string>> per(newest.size());
  Status built = for_each_commit(trees, newest.size(), [&](TreeStore& store, size_t i) -> Status {
    per[i].clear();
    const Node& c = graph.at(newest[i]);
    if (c.nparents == 1) return changed_paths(store, c.tree, graph.at(graph.parent(newest[i], 0)).tree, per[i]);
    if (c.nparents == 0) return leaf_paths(store, c.tree, std::string(), true, per[i]);
    return {};
  });
  if (!built.ok()) {
    git_error_clear();
    level_two_.store(kFailed, std::memory_order_release);
    return nullptr;
  }
  size_t bytes = 0;
  for (size_t i = 0; i < per.size(); ++i) {
    uint32_t pos = static_cast<uint32_t>(i);
    for (std::string& p : per[i]) {
      // A path's directories change with it; once one is known, so are the
      // ones above it (positions only grow).
      for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
        if (!changes_.try_emplace(p.substr(0, slash), pos).second) break;
        bytes += slash + 64;
      }
      size_t len = p.size();
      if (changes_.try_emplace(std::move(p), pos).second) bytes += len + 64;
    }
    std::vector<std::string>().swap(per[i]);
  }
  level_two_bytes_.store(bytes, std::memory_order_relaxed);
  level_two_.store(kReady, std::memory_order_release);
  return &changes_;
}

Result<std::shared_ptr<HistoryIndex>> history_index(git_repository* repo, const git_oid& head) {
  IndexKey key = key_of(repo, head);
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

Result<FileModification> describe_commit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  GN_GIT(git_commit_lookup(&c, repo, &id));
  CommitHandle owner(c);
  return file_modification_from_commit(c);
}

}  // namespace gn::history
