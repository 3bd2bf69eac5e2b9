// The single-path queries, on the shared history index: the newest change
// is a lookup once the index has its second level, else a walk over the
// index's newest-first order; the others walk the index's orders.
#include "history/single_path.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <git2/sys/errors.h>

#include "history/commit_graph.h"
#include "history/index.h"
#include "history/parallel.h"
#include "history/paths.h"
#include "history/store/open.h"
#include "history/store/threads.h"

namespace gn {

namespace history {

Result<bool> introduces_blob(const Graph& g, uint32_t n, PathProbe& probe, const Entry& target) {
  GN_ASSIGN(tree, g.tree_of(n));
  GN_ASSIGN(e, probe.at(tree));
  if (!e.is_blob() || !e.same_reported(target)) return false;
  uint32_t np = g.at(n).nparents;
  for (uint32_t k = 0; k < np; ++k) {
    GN_ASSIGN(parent_tree, g.tree_of(g.parent(n, k)));
    if (oid_eq(parent_tree, tree)) return false;
    GN_ASSIGN(pe, probe.at(parent_tree));
    if (pe.is_blob() && pe.same_reported(e)) return false;
  }
  return true;
}

namespace {

constexpr size_t kFilteredWalkBudget = size_t{2} << 20;
// The longest path level two is built over (see level_two.cpp).
constexpr size_t kMaxIndexedPath = 4096;
constexpr const char* kCreatedDateNotFound = "Failed to get created date for [";
constexpr const char* kCommitNotFound = "Failed to get commit for [";

GitError not_found_error(const char* prefix, std::string_view path) {
  std::string m(prefix);
  m += echo_arg(path);
  m += ']';
  return GitError{std::move(m), GitErrorCode::GenericError};
}

// What one query works with: the index for the caller's HEAD, and the
// path's probe over trees read through the caller's handle.
struct Query {
  std::shared_ptr<HistoryIndex> ix;
  // The index's second level, when there and the path is a plain one.
  const ChangeMap* facts = nullptr;
  const PathFacts* fact = nullptr;
  // For a query of the newest change only: level two decided it, with
  // `decided_fact` (whose `changed` and `at_head` alone are set when it was
  // decided before the pass ended).
  bool decided = false;
  PathFacts decided_fact;
  // The path's facts, either way (none: level two holds nothing for it).
  // Not kept as a pointer into the query, which moves.
  const PathFacts* path_facts() const { return decided ? &decided_fact : fact; }
  std::unique_ptr<TreeStore> trees;
  std::unique_ptr<PathProbe> probe;
  // The probe's path, copied for workers' probes (the probe's own copy
  // changes as it is read).
  RepoPath path;
  // Trees shared with the other queries' walks on the index, when any.
  SharedTrees* shared = nullptr;
  const Graph& g() const { return ix->graph; }

  // The first commit of `order` that `hit(probe, n)` holds for, the walk
  // spread over threads where it is long.
  template <class Hit>
  Result<std::optional<uint32_t>> first_in(const std::vector<uint32_t>& order, Hit hit) {
    auto make = [this, &order, &hit](TreeStore& store) -> Checker {
      std::shared_ptr<PathProbe> own;
      PathProbe* p = probe.get();
      if (&store != trees.get()) {
        own = std::make_shared<PathProbe>(store, path);
        own->share(shared);
        p = own.get();
      }
      return [p, own, &order, &hit](size_t i) { return hit(*p, order[i]); };
    };
    GN_ASSIGN(r, find_first_commit(*trees, order.size(), make));
    if (!r) return std::optional<uint32_t>();
    return std::optional<uint32_t>(order[*r]);
  }

  // As first_in, over the commits of `order` whose position `keep(i)`
  // keeps: the others are known not to hold, so the walk goes past them
  // unread. Taken in blocks growing from the newest end, so that an early
  // answer costs little of the filtering.
  template <class Keep, class Hit>
  Result<std::optional<uint32_t>> first_kept_in(const std::vector<uint32_t>& order, Keep keep, Hit hit,
                                                uint64_t& skipped, uint64_t& compared) {
    std::vector<uint32_t> kept;
    size_t block = 256;
    for (size_t at = 0; at < order.size(); block = std::min<size_t>(block * 4, size_t{1} << 16)) {
      if (stop_requested()) return stopped_error();
      size_t end = std::min(order.size(), at + block);
      kept.clear();
      for (; at < end; ++at) {
        if (keep(at))
          kept.push_back(order[at]);
        else
          ++skipped;
      }
      GN_ASSIGN(r, first_in(kept, hit));
      if (r) {
        compared += static_cast<uint64_t>(std::find(kept.begin(), kept.end(), *r) - kept.begin()) + 1;
        return r;
      }
      compared += kept.size();
    }
    return std::optional<uint32_t>();
  }
};

// Whether HEAD holds the path as a directory or a submodule, for which
// getFileLatestModified has no creating file to find: its answer is then
// the newest change alone. A lookup that fails says no (the query meets
// the failure in its own order).
bool head_holds_no_file(git_repository* repo, const HistoryIndex& ix, const RepoPath& rp) {
  auto trees = open_direct_store(repo, kFilteredWalkBudget);
  PathProbe probe(*trees, rp);
  auto tree = ix.graph.tree_of(ix.head);
  auto e = tree.ok() ? probe.at(*tree) : Result<Entry>(std::move(tree).error());
  if (!e.ok()) {
    git_error_clear();
    return false;
  }
  return e->present && !e->is_blob();
}

// The prescribed walk sorts the whole history before its first commit, so
// the index (every commit read) comes before anything else.
// `level_two_now`: a query that reads every commit's tree anyway builds the
// second level at once. `newest_change`: the query asks only for the newest
// change, which Bloom filters, where level one has them, answer by a walk
// that reads few trees: such queries do not wait for the second level (nor
// build it) until their walks have cost about as much as building it.
// `latest`: getFileLatestModified, which for a path HEAD holds as no file
// needs only the newest change.
Result<Query> start(git_repository* repo, std::string_view path, bool level_two_now = false,
                    bool newest_change = false, bool latest = false) {
  GN_TRY(check_path_status(path));
  GN_ASSIGN(head, head_commit(repo));
  GN_ASSIGN(ix, history_index(repo, head));
  Query q;
  q.ix = std::move(ix);
  RepoPath rp = split_path(path);
  const CommitGraph* graph = q.ix->commit_graph.get();
  bool by_filters = newest_change && graph != nullptr && graph->has_filters() && rp.matchable();
  if (rp.matchable() && !rp.dir_only()) {
    // (Level two holds no longer path than kMaxIndexedPath: such a one goes
    // the usual way, and costs no lookup here.)
    bool newest_only = newest_change || (latest && q.ix->level_two_if_ready() == nullptr &&
                                         rp.text().size() <= kMaxIndexedPath && head_holds_no_file(repo, *q.ix, rp));
    if (newest_only && !by_filters) {
      // Answered as soon as level two's pass has come far enough.
      if (auto d = q.ix->newest_change_of(repo, rp.text())) {
        q.decided = true;
        q.decided_fact = d->facts;
        if (d->partial) count_partial_answer();
      }
    } else if (!by_filters) {
      q.facts = q.ix->ensure_level_two(repo, level_two_now);
    } else if ((q.facts = q.ix->level_two_if_ready()) == nullptr && q.ix->take_level_two_turn()) {
      q.facts = q.ix->ensure_level_two(repo, true);
    }
    if (q.facts != nullptr) q.fact = q.facts->find(rp.text());
  }
  if (q.facts != nullptr || q.decided)
    count_level_two_answer();
  else
    count_walk();
  // Without the second level the walks read many trees: from the packs by
  // our own reader then; else the probe serves a few lookups at most.
  // A filtered walk reads the trees of a few commits: a small cache, cheap
  // to set up for each query.
  if (q.facts == nullptr && !q.decided) {
    if (by_filters && q.ix->walk_packs)
      q.trees = open_direct_store(repo, kFilteredWalkBudget, q.ix->walk_packs);
    else
      q.trees = open_direct_store(repo, by_filters ? kFilteredWalkBudget : TreeStore::kBudget);
  } else {
    q.trees = open_cached_store(repo);
  }
  q.path = rp;
  q.probe = std::make_unique<PathProbe>(*q.trees, std::move(rp));
  if (by_filters && q.facts == nullptr && !q.decided) {
    q.shared = &q.ix->walk_trees();
    q.probe->share(q.shared);
  }
  return q;
}

// Whether commit n changed the path: a single-parent commit whose tree
// differs from its parent's at or below the path, or a root commit that
// holds it. Merges never count.
Result<bool> changes_path(const Graph& g, uint32_t n, PathProbe& probe) {
  const Node& c = g.at(n);
  GN_ASSIGN(tree, g.tree_of(n));
  if (c.nparents == 1) {
    GN_ASSIGN(parent_tree, g.tree_of(g.parent(n, 0)));
    return probe.changed(tree, parent_tree);
  }
  if (c.nparents != 0) return false;
  GN_ASSIGN(e, probe.at(tree));
  return e.present;
}

// The newest commit that changed the path.
Result<std::optional<uint32_t>> last_modifying_commit(Query& q) {
  const Graph& g = q.g();
  if (q.facts != nullptr || q.decided) {
    if (q.path_facts() == nullptr || q.path_facts()->changed == PathFacts::kNone) return std::optional<uint32_t>();
    return std::optional<uint32_t>(q.ix->newest[q.path_facts()->changed]);
  }
  auto hit = [&g](PathProbe& probe, uint32_t n) { return changes_path(g, n, probe); };
  const CommitGraph* graph = q.ix->commit_graph.get();
  if (graph == nullptr || !graph->has_filters() || !q.path.matchable()) return q.first_in(q.ix->newest, hit);
  // A commit whose filter (against its first parent, as git writes them)
  // rules the path out did not change it; a "maybe" is compared.
  BloomKeys keys(q.path.text());
  const HistoryIndex::WalkFilters& w = q.ix->walk_filters();
  auto keep = [&w, &keys](size_t i) {
    uint8_t step = w.steps[i];
    if (step == HistoryIndex::kProbe) return !CommitGraph::rules_out(w.filters[i], keys);
    return step == HistoryIndex::kCompare;
  };
  uint64_t skipped = 0, compared = 0;
  auto found = q.first_kept_in(q.ix->newest, keep, hit, skipped, compared);
  count_bloom(skipped, compared);
  count_filtered_walk();
  q.ix->add_walk_work(compared, skipped + compared);
  return found;
}

// The newest commit that brought HEAD's blob (id and mode) to the path.
Result<std::optional<uint32_t>> blob_introduction(Query& q, const Entry& target) {
  if (q.facts != nullptr) {
    if (q.path_facts() == nullptr || q.path_facts()->brought == PathFacts::kNone) return std::optional<uint32_t>();
    return std::optional<uint32_t>(q.ix->newest[q.path_facts()->brought]);
  }
  const Graph& g = q.g();
  return q.first_in(q.ix->newest,
                    [&g, &target](PathProbe& probe, uint32_t n) { return introduces_blob(g, n, probe, target); });
}

// The first commit, oldest first (sorting 5), whose tree holds the path as a
// blob.
Result<std::optional<uint32_t>> created_commit(Query& q) {
  if (q.facts != nullptr) {
    if (q.path_facts() == nullptr || q.path_facts()->created == PathFacts::kNone) return std::optional<uint32_t>();
    return std::optional<uint32_t>(q.ix->oldest[q.path_facts()->created]);
  }
  const Graph& g = q.g();
  return q.first_in(q.ix->oldest, [&g](PathProbe& probe, uint32_t n) -> Result<bool> {
    GN_ASSIGN(tree, g.tree_of(n));
    GN_ASSIGN(e, probe.at(tree));
    return e.is_blob();
  });
}

Result<FileModification> describe(git_repository* repo, const Query& q, uint32_t n) {
  return describe_commit(repo, q.g().at(n).id);
}

Result<std::optional<LatestModification>> latest_modification(git_repository* repo, std::string_view path) {
  TrimAfterThreads trim;
  GN_ASSIGN(started, start(repo, path, false, false, true));
  Query q = std::move(started);
  GN_ASSIGN(m, last_modifying_commit(q));
  Result<Entry> at_head = Entry{};
  if (q.facts == nullptr && !q.decided) {
    GN_ASSIGN(head_tree, q.g().tree_of(q.ix->head));
    at_head = q.probe->at(head_tree);
  }
  else if (q.path_facts() != nullptr) at_head = q.path_facts()->at_head;
  if (!at_head.ok()) return std::move(at_head).error();

  std::optional<uint32_t> changing = m;
  if (!changing) {
    if (!at_head->is_blob()) return std::optional<LatestModification>();
    GN_ASSIGN(f, blob_introduction(q, *at_head));
    if (!f) return std::optional<LatestModification>();
    changing = f;
  }
  LatestModification out;
  {
    GN_ASSIGN(d, describe(repo, q, *changing));
    static_cast<FileModification&>(out) = std::move(d);
  }
  // A path that HEAD holds as a directory or submodule has no creating file.
  if (!at_head->present || at_head->is_blob()) {
    GN_ASSIGN(c, created_commit(q));
    if (c) {
      GN_ASSIGN(d, describe(repo, q, *c));
      out.created = std::move(d);
    }
  }
  return std::optional<LatestModification>(std::move(out));
}

// The newest change of a path on the first query of an index, where a
// commit-graph file gives generation numbers: the newest-first order is
// produced only as far as the answer, exactly as topological_order gives it.
// A commit's place in that order needs its count of children, which is
// final once every commit of a higher generation has been read (children
// are of higher generations), so commits are read highest generation first
// and only as deep as the order has come. None when this does not apply
// (the caller then builds the index): no filters, generations missing or
// not ordered as they must be, or an answer that lies deeper than a few
// thousand commits read one by one.
class EarlyWalk {
 public:
  EarlyWalk(git_repository* repo, const CommitGraph& graph, const RepoPath& path)
      : g_(repo), graph_(graph), trees_(open_direct_store(repo)), probe_(*trees_, path), keys_(path.text()) {
    g_.use_graph(&graph);
  }

  Result<std::optional<std::optional<uint32_t>>> run(const git_oid& head) {
    using Out = std::optional<std::optional<uint32_t>>;
    uint32_t h = g_.intern(head);
    GN_TRY(expand(h));
    if (!usable_) return Out();
    CommitQueue queue(g_, true);
    queue.insert(h);
    uint64_t skipped = 0, compared = 0;
    Out answer = std::optional<uint32_t>();
    while (!queue.empty()) {
      if ((compared + skipped) % 1024 == 0 && stop_requested()) return stopped_error();
      uint32_t next = queue.pop();
      GN_TRY(expand(next));
      for (uint32_t k = 0; k < g_.at(next).nparents && usable_; ++k) {
        uint32_t p = g_.parent(next, k);
        GN_TRY(settle(p));
        if (in_degree_[p] == 0) continue;
        if (--in_degree_[p] == 1) queue.insert(p);
      }
      if (!usable_) return Out();
      in_degree_[next] = 0;
      const Node& c = g_.at(next);
      if (c.nparents == 1 && g_.graph_pos(next) != CommitGraph::kNone &&
          graph_.unchanged(g_.graph_pos(next), keys_)) {
        ++skipped;
        continue;
      }
      ++compared;
      GN_ASSIGN(hit, changes_path(g_, next, probe_));
      if (hit) {
        answer = std::optional<uint32_t>(next);
        break;
      }
    }
    count_bloom(skipped, compared);
    return answer;
  }

  const Graph& graph() const { return g_; }

 private:
  struct ByLevel {
    const Graph* g;
    bool operator()(uint32_t a, uint32_t b) const { return g->level(a) < g->level(b); }
  };

  void grow() {
    if (in_degree_.size() < g_.size()) {
      in_degree_.resize(g_.size(), 1);
      state_.resize(g_.size(), 0);
    }
  }

  // Reads commit n's parents and counts n among their children.
  Status expand(uint32_t n) {
    grow();
    if (state_[n] & kExpanded) return {};
    GN_TRY(g_.parse_one(n, trees_.get()));
    if (g_.graph_unsound()) {
      usable_ = false;
      return {};
    }
    state_[n] |= kExpanded;
    // Read one by one, commits cost more than the index's bulk read of the
    // graph: past this many, the index and a walk over it answer sooner.
    if (++expanded_ > kMaxExpanded) {
      usable_ = false;
      return {};
    }
    // Many commits above the graph (written long before them, or for
    // another history) are read faster by the index's threads.
    if (g_.level(n) == Graph::kAboveGraph && ++above_ > kMaxAbove) {
      usable_ = false;
      return {};
    }
    // (reading a parent may add nodes: no reference into them is kept)
    const uint32_t np = g_.at(n).nparents;
    for (uint32_t k = 0; k < np; ++k) {
      uint32_t p = g_.parent(n, k);
      GN_TRY(g_.parse_one(p, trees_.get()));
      if (g_.graph_unsound()) {
        usable_ = false;
        return {};
      }
      grow();
      ++in_degree_[p];
      uint32_t lp = g_.level(p), ln = g_.level(n);
      // Generations must fall along every edge; a writer that gave none, or
      // a file that says otherwise, leaves the order to the index.
      if (lp == 0 || (lp != Graph::kAboveGraph && ln != Graph::kAboveGraph && lp >= ln) ||
          (ln != Graph::kAboveGraph && lp == Graph::kAboveGraph)) {
        usable_ = false;
        return {};
      }
      if (!(state_[p] & (kQueued | kExpanded))) {
        state_[p] |= kQueued;
        pending_.push_back(p);
        std::push_heap(pending_.begin(), pending_.end(), ByLevel{&g_});
      }
    }
    return {};
  }

  // Reads on until commit p's count of children is final: every commit of
  // a higher generation read (all those above the graph for one above it).
  Status settle(uint32_t p) {
    uint32_t lp = g_.level(p);
    while (usable_ && !pending_.empty()) {
      uint32_t top = pending_.front();
      uint32_t lt = g_.level(top);
      if (lp == Graph::kAboveGraph ? lt != Graph::kAboveGraph : lt <= lp) break;
      std::pop_heap(pending_.begin(), pending_.end(), ByLevel{&g_});
      pending_.pop_back();
      GN_TRY(expand(top));
    }
    return {};
  }

  static constexpr uint8_t kExpanded = 1, kQueued = 2;
  static constexpr size_t kMaxAbove = 4096;
  static constexpr size_t kMaxExpanded = 8192;
  size_t above_ = 0;
  size_t expanded_ = 0;
  Graph g_;
  const CommitGraph& graph_;
  std::unique_ptr<TreeStore> trees_;
  PathProbe probe_;
  BloomKeys keys_;
  std::vector<uint32_t> in_degree_;  // 1 + the children read so far
  std::vector<uint8_t> state_;
  std::vector<uint32_t> pending_;  // met, not read: a heap by generation
  bool usable_ = true;
};

// The newest change through an early walk, when one applies.
Result<std::optional<std::optional<FileModification>>> early_last_modification(git_repository* repo,
                                                                               std::string_view path,
                                                                               const git_oid& head) {
  using Out = std::optional<std::optional<FileModification>>;
  RepoPath rp = split_path(path);
  if (!rp.matchable()) return Out();
  std::shared_ptr<const CommitGraph> graph = graph_before_index(repo, head);
  if (!graph || !graph->has_filters() || !graph->levels_ordered()) return Out();
  EarlyWalk walk(repo, *graph, rp);
  GN_ASSIGN(found, walk.run(head));
  if (!found) return Out();
  count_walk();
  count_early_walk();
  if (!*found) return Out(std::optional<FileModification>());
  GN_ASSIGN(d, describe_commit(repo, walk.graph().at(**found).id));
  return Out(std::optional<FileModification>(std::move(d)));
}

Result<std::optional<FileModification>> last_modification(git_repository* repo, std::string_view path) {
  TrimAfterThreads trim;
  {
    GN_TRY(check_path_status(path));
    GN_ASSIGN(head, head_commit(repo));
    GN_ASSIGN(early, early_last_modification(repo, path, head));
    if (early) return std::move(*early);
  }
  GN_ASSIGN(started, start(repo, path, false, true));
  Query q = std::move(started);
  GN_ASSIGN(m, last_modifying_commit(q));
  if (!m) return std::optional<FileModification>();
  GN_ASSIGN(d, describe(repo, q, *m));
  return std::optional<FileModification>(std::move(d));
}

}  // namespace

}  // namespace history

using namespace history;

Result<int64_t> file_created_date(git_repository* repo, std::string_view path) {
  TrimAfterThreads trim;
  GN_ASSIGN(started, start(repo, path, true));
  Query q = std::move(started);
  const Graph& g = q.g();
  const std::vector<uint32_t>& order = q.ix->newest;
  if (q.facts == nullptr) {
    // The newest-first walk looks the path up in every commit's tree, so a
    // damaged tree anywhere on the path fails the query. (The second level's
    // pass has read every tree of the history, or it would not be there.)
    std::optional<int64_t> oldest;
    for (size_t i = 0; i < order.size(); ++i) {
      uint32_t n = order[i];
      if (i % 256 == 0 && stop_requested()) return stopped_error();
      GN_ASSIGN(tree, g.tree_of(n));
      GN_ASSIGN(e, q.probe->at(tree));
      if (!e.present) continue;
      GN_ASSIGN(ms, commit_time_to_ms(g.commit_time(n)));
      oldest = ms;
    }
    if (oldest) return *oldest;
    return not_found_error(kCreatedDateNotFound, path);
  }
  if (q.path_facts() == nullptr || q.path_facts()->appeared == PathFacts::kNone) return not_found_error(kCreatedDateNotFound, path);
  // The prescribed newest-first walk converts the time of every commit that
  // holds the path, so one of them out of range fails the query even though
  // only the oldest one is answered. Such times are rare: only those
  // commits' trees are read.
  for (uint32_t n : order) {
    int64_t t = g.commit_time(n);
    if (t >= kMinSeconds && t <= kMaxSeconds) continue;
    GN_ASSIGN(tree, g.tree_of(n));
    GN_ASSIGN(e, q.probe->at(tree));
    if (e.present) return commit_time_to_ms(t).error();
  }
  return commit_time_to_ms(g.commit_time(order[q.path_facts()->appeared]));
}

Result<std::optional<int64_t>> file_last_modified_date(git_repository* repo, std::string_view path) {
  GN_ASSIGN(m, last_modification(repo, path));
  if (!m) return std::optional<int64_t>();
  return std::optional<int64_t>((m)->committer_time_ms);
}

Result<int64_t> file_latest_modified_date(git_repository* repo, std::string_view path) {
  GN_ASSIGN(m, last_modification(repo, path));
  if (!m) return not_found_error(kCommitNotFound, path);
  return (m)->committer_time_ms;
}

Result<std::optional<LatestModification>> file_latest_modified(git_repository* repo, std::string_view path) {
  return latest_modification(repo, path);
}

}  // namespace gn
