#include "history/index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <git2/sys/errors.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "core/handle.h"
#include "history/store/pack_reader.h"
#include "history/store/packed_trees.h"
#include "history/parallel.h"
#include "history/path_probe.h"
#include "history/paths.h"
#include "history/store/open.h"
#include "history/store/threads.h"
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

constexpr unsigned kReadAheadThreads = 16;
constexpr size_t kReadAheadCache = size_t{64} << 10;
// Commits on top of the packs (loose, or unusual) read before the threads
// start, at most: past that the rest is left to the graph's own parse.
constexpr size_t kMaxTopCommits = size_t{1} << 16;

// Every plain commit reachable from HEAD that the packs hold, read and
// parsed on several threads (objects hash-checked against their ids): each
// thread follows first parents itself and hands the other parents to the
// rest, so that the cost follows the history HEAD reaches, not what the
// packs hold. Commits above the packs (loose ones) are read first, here.
// What this misses (unusual commits, those below them) the graph reads
// itself.
ParsedCommits read_reachable_commits(git_repository* repo, const std::shared_ptr<const PackSet>& packs,
                                     TreeStore& top, const git_oid& head) {
  ParsedCommits out;
  if (!packs) return out;
  struct Share {
    std::vector<ParsedCommit> commits;
    std::vector<git_oid> parents;
    std::unique_ptr<PackReader> reader;
    std::vector<char> data;
    std::vector<git_oid> scratch;
    uint64_t read = 0;
    uint64_t whole = 0;  // of those, read past the reader's cache
    void add(ParsedCommit pc, const std::vector<git_oid>& ps) {
      pc.parents_at = static_cast<uint32_t>(parents.size());
      pc.nparents = static_cast<uint32_t>(ps.size());
      parents.insert(parents.end(), ps.begin(), ps.end());
      commits.push_back(pc);
    }
  };
  unsigned threads = cores_at_most(kReadAheadThreads);
  std::vector<Share> shares(threads);
  GrowingWork<git_oid> todo;
  // Above the packs, in order from HEAD.
  {
    std::vector<git_oid> stack{head};
    std::unordered_set<git_oid, OidHash, OidEq> seen;
    Share& part = shares[0];
    while (!stack.empty() && seen.size() < kMaxTopCommits) {
      git_oid id = stack.back();
      stack.pop_back();
      size_t k = 0;
      uint32_t pos = 0;
      if (packs->locate(id.id, k, pos)) {
        todo.push(id);
        continue;
      }
      if (!seen.insert(id).second) continue;
      ParsedCommit pc;
      pc.id = id;
      git_object_t type = GIT_OBJECT_INVALID;
      if (top.read_object(id, part.data, type) && type == GIT_OBJECT_COMMIT &&
          parse_plain_commit(part.data.data(), part.data.size(), pc.tree, pc.time, part.scratch)) {
        part.add(pc, part.scratch);
      } else {
        // Left to the graph's parse; its parents are still followed.
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, repo, &id) < 0) {
          git_error_clear();
          continue;
        }
        part.scratch.clear();
        for (unsigned n = 0; n < git_commit_parentcount(c); ++n) part.scratch.push_back(*git_commit_parent_id(c, n));
        git_commit_free(c);
      }
      stack.insert(stack.end(), part.scratch.rbegin(), part.scratch.rend());
    }
  }
  // One claim per pack entry, so that each commit is read once.
  std::unique_ptr<std::atomic<uint8_t>[]> claimed(new std::atomic<uint8_t>[packs->entries()]());
  // Threads start as branches are met: a history that is mostly one line
  // is followed by one or two, without the cost of the others.
  std::unique_ptr<GrowingThreads> pool;
  pool = std::make_unique<GrowingThreads>(threads, [&](unsigned t) {
    Share& part = shares[t];
    git_oid id;
    while (todo.take(id)) {
      if (!part.reader) part.reader = std::make_unique<PackReader>(packs, kReadAheadCache);
      for (size_t steps = 1;; ++steps) {
        // A stopped query ends here; its caller then stops too.
        if (steps % 1024 == 0 && stop_requested()) break;
        size_t k = 0;
        uint32_t pos = 0;
        if (!packs->locate(id.id, k, pos) || claimed[packs->first(k) + pos].exchange(1) != 0) break;
        ParsedCommit pc;
        pc.id = id;
        git_object_t type = GIT_OBJECT_INVALID;
        // A commit is read once and is seldom a delta: read whole, past the
        // reader's cache, unless it is one.
        uint64_t off = 0;
        bool got = pack_file::offset_of(packs->packs()[k], pos, off) &&
                   part.reader->read_whole(k, off, id, part.data, type);
        if (got) {
          ++part.whole;
        } else {
          got = part.reader->read(id, part.data, type);
        }
        if (!got || type != GIT_OBJECT_COMMIT ||
            !parse_plain_commit(part.data.data(), part.data.size(), pc.tree, pc.time, part.scratch)) {
          break;
        }
        ++part.read;
        part.add(pc, part.scratch);
        if (part.scratch.empty()) break;
        // Every reader busy: one more, if there is room.
        if (part.scratch.size() > 1 && !todo.give(part.scratch.begin() + 1, part.scratch.end())) pool->add();
        id = part.scratch[0];
      }
      todo.done();
    }
  });
  // Loose commits may have left several tips (counted before any thread
  // starts taking them).
  for (size_t i = 1, tips = todo.size(); i < tips && pool->add(); ++i) {
  }
  pool->run();
  size_t n = 0;
  for (const Share& part : shares) {
    n += part.commits.size();
    count_objects(Source::kPack, part.read);
    count_commits_read_whole(part.whole);
  }
  out.commits.reserve(n);
  for (Share& part : shares) {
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

// The repository's commit-graph file when it is sound (a refused one is
// counted), kept for the next build of the same files: a first query and
// the index built after it check it once.
std::shared_ptr<const CommitGraph> open_commit_graph(git_repository* repo, const IndexKey& key,
                                                     const PackSet& packs) {
  struct Kept {
    std::mutex mu;
    std::string commondir;
    FileStamp graph, chain;
    std::shared_ptr<const CommitGraph> file;
  };
  static auto* kept = new Kept();
  {
    std::lock_guard<std::mutex> lock(kept->mu);
    if (kept->file && kept->commondir == key.commondir && kept->graph == key.graph && kept->chain == key.graph_chain)
      return kept->file;
  }
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo) < 0) {
    git_error_clear();
    return nullptr;
  }
  OdbHandle odb(o);
  bool ignored = false;
  auto graph = CommitGraph::open(key.commondir + "objects/", packs, o, ignored);
  if (ignored) count_graph_ignored();
  if (graph) {
    std::lock_guard<std::mutex> lock(kept->mu);
    kept->commondir = key.commondir;
    kept->graph = key.graph;
    kept->chain = key.graph_chain;
    kept->file = graph;
  }
  return graph;
}

Result<std::shared_ptr<HistoryIndex>> build_level_one(git_repository* repo, const IndexKey& key,
                                                      bool use_graph = true) {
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
    std::shared_ptr<const CommitGraph> graph;
    std::shared_ptr<const PackSet> packs;
    if (commits_from_bytes(key.shallow.exists, key.grafts.exists)) {
      packs = open_packs(repo);
      // A commit-graph file gives parents, trees and times without reading
      // the commits; those it lacks (written before them) are read below.
      if (packs && use_graph) graph = open_commit_graph(repo, key, *packs);
      raw = open_direct_store(repo, size_t{8} << 20, packs);
      if (!graph) ahead = read_reachable_commits(repo, packs, *raw, key.head);
    }
    if (stop_requested()) return stopped_error();
    GN_TRY(g.parse_all(raw.get(), &ahead, graph.get()));
    if (g.graph_unsound()) {
      count_graph_ignored();
      return build_level_one(repo, key, false);
    }
    if (graph) {
      count_graph_level(g.from_graph());
      ix->commit_graph = std::move(graph);
      if (ix->commit_graph->has_filters()) ix->walk_packs = packs;
    }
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
  std::vector<IndexKey> early;  // keys a query answered before their index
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

}  // namespace

size_t HistoryIndex::bytes() const {
  return graph.bytes() + (newest.capacity() + oldest.capacity() + newest_pos.capacity()) * sizeof(uint32_t) +
         level_two_bytes_.load(std::memory_order_relaxed) + walk_filters_bytes_.load(std::memory_order_relaxed) +
         (commit_graph && commit_graph->has_filters() ? kWalkTreesBudget : 0);
}

const HistoryIndex::WalkFilters& HistoryIndex::walk_filters() {
  std::call_once(walk_filters_once_, [this] {
    const CommitGraph* cg = commit_graph.get();
    WalkFilters& w = walk_filters_;
    w.filters.resize(newest.size());
    w.steps.resize(newest.size(), kCompare);
    for (size_t i = 0; i < newest.size(); ++i) {
      const Node& c = graph.at(newest[i]);
      // A merge never counts as a change; one whose commit cannot be read
      // (its lookup error is the walk's) is still looked at.
      if (c.nparents > 1) {
        if (c.broken == 0) w.steps[i] = kSkipMerge;
        continue;
      }
      uint32_t pos = graph.graph_pos(newest[i]);
      if (c.nparents == 0 || cg == nullptr || pos == CommitGraph::kNone) continue;
      w.filters[i] = cg->filter(pos);
      w.steps[i] = kProbe;
    }
    walk_filters_bytes_.store(w.filters.capacity() * sizeof(CommitGraph::Filter) + w.steps.capacity(),
                              std::memory_order_relaxed);
  });
  return walk_filters_;
}

std::shared_ptr<const CommitGraph> graph_before_index(git_repository* repo, const git_oid& head) {
  IndexKey key = key_of(repo, head);
  if (!commits_from_bytes(key.shallow.exists, key.grafts.exists) || (!key.graph.exists && !key.graph_chain.exists))
    return nullptr;
  {
    // Once per key: the queries after it build the index.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (std::any_of(r.slots.begin(), r.slots.end(), [&](auto& s) { return s->key == key; })) return nullptr;
    if (std::find(r.early.begin(), r.early.end(), key) != r.early.end()) return nullptr;
    if (r.early.size() >= kMaxIndexes) r.early.erase(r.early.begin());
    r.early.push_back(key);
  }
  std::shared_ptr<const PackSet> packs = open_packs(repo);
  if (!packs) return nullptr;
  return open_commit_graph(repo, key, *packs);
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

}  // namespace gn::history
