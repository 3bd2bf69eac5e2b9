// The bulk query: the newest change and the introduction of many paths.
// Plain paths are looked up in the history index's second level (built at
// once for this query); paths written with a trailing '/' come from one pass
// over every commit that compares it with its first parent.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <git2/sys/errors.h>

#include "core/handle.h"
#include "history/walk_order.h"
#include "history/history.h"
#include "history/index.h"
#include "history/store/pack_reader.h"
#include "history/store/packed_trees.h"
#include "history/parallel.h"
#include "history/path_probe.h"
#include "history/path_trie.h"
#include "history/paths.h"
#include "history/single_path.h"
#include "history/store/open.h"
#include "history/store/threads.h"
#include "history/store/tree_store.h"

namespace gn {

namespace history {

namespace {

using Ref = PathTrie::Ref;

// The children of trie node `node` whose entries differ between the trees
// `a` and `b`: looked up one by one when they are few, else found by walking
// both sorted entry lists side by side.
void differing_kids(const PathTrie& trie, const Ref& node, const TreeData& a, const TreeData& b,
                    std::vector<Ref>& kids, std::vector<Ref>& out) {
  out.clear();
  trie.kids(node, kids);
  size_t na = a.size(), nb = b.size();
  if (kids.size() * 8 < na + nb) {
    for (const Ref& k : kids) {
      if (trie.active(k) == 0) continue;
      std::string_view name = trie.name(k);
      if (!entry_named(a, name).same(entry_named(b, name))) out.push_back(k);
    }
    return;
  }
  size_t before = 0;
  auto consider = [&](const TreeData::Item& e) {
    Ref k;
    if (!trie.kid_named(node, std::string_view(e.name, e.name_len), k) || trie.active(k) == 0) return;
    for (size_t x = before; x < out.size(); ++x) {
      if (out[x].node == k.node && out[x].path == k.path && out[x].start == k.start) return;
    }
    out.push_back(k);
  };
  size_t i = 0, j = 0;
  while (i < na || j < nb) {
    if (i < na && j < nb) {
      const TreeData::Item ea = a.item(i);
      const TreeData::Item eb = b.item(j);
      if (ea.mode == eb.mode && oid_eq(ea.id, eb.id) && ea.name_len == eb.name_len &&
          std::memcmp(ea.name, eb.name, ea.name_len) == 0) {
        ++i;
        ++j;
        continue;
      }
    }
    int cmp = i == na ? 1 : j == nb ? -1 : item_cmp(a.item(i), b.item(j));
    if (cmp == 0) {
      consider(a.item(i));
      ++i;
      ++j;
    } else if (cmp < 0) {
      consider(a.item(i));
      ++i;
    } else {
      consider(b.item(j));
      ++j;
    }
  }
}

using PathSink = std::vector<int32_t>;

// Active paths below `node` that the tree `tree_id` holds; with `blobs_only`
// only those held as blobs, else any entry (a trailing-'/' path as a
// directory), and with `leafy` only those a diff against nothing would list.
// Trees may nest deeper than a thread's stack: the descent keeps its own.
Status held_paths(TreeStore& trees, const PathTrie& trie, const Ref& node, const git_oid& tree_id, bool blobs_only,
                  bool leafy, PathSink& out) {
  std::vector<std::pair<Ref, git_oid>> todo{{node, tree_id}};
  std::vector<Ref> kids;
  while (!todo.empty()) {
    auto [at, tid] = todo.back();
    todo.pop_back();
    GN_ASSIGN(t, trees.get(tid));
    TreeRef tree = t;
    trie.kids(at, kids);
    for (const Ref& k : kids) {
      if (trie.active(k) == 0) continue;
      Entry e = entry_named(*tree, trie.name(k));
      if (!e.present) continue;
      if (int32_t x = trie.exact(k); x >= 0) {
        bool held = blobs_only ? e.is_blob() : true;
        if (held && leafy) {
          GN_ASSIGN(r, leaves_differ(trees, e, Entry{}));
          held = r;
        }
        if (held) out.push_back(x);
      }
      if (int32_t x = trie.dir(k); x >= 0 && e.is_tree() && !blobs_only) {
        bool held = true;
        if (leafy) {
          GN_ASSIGN(r, tree_has_leaf(trees, e.id));
          held = r;
        }
        if (held) out.push_back(x);
      }
      if (e.is_tree() && trie.below(k) > 0) todo.emplace_back(k, e.id);
    }
  }
  return {};
}

// Active paths below `node` that tree `a` holds as a blob and tree `b` does
// not hold as a blob (`fresh`), and, when `changed` is given, those with a
// delta at or below them between the two trees. One descent serves both.
Status compare_trees(TreeStore& trees, const PathTrie& trie, const Ref& node, const git_oid& a0, const git_oid& b0,
                     PathSink* changed, PathSink& fresh) {
  struct Pair {
    Ref node;
    git_oid a, b;
  };
  std::vector<Pair> todo{{node, a0, b0}};
  std::vector<Ref> kids, differing;
  while (!todo.empty()) {
    Pair top = todo.back();
    todo.pop_back();
    if (oid_eq(top.a, top.b)) continue;
    GN_ASSIGN(ra, trees.get(top.a));
    GN_ASSIGN(rb, trees.get(top.b));
    TreeRef ta = ra, tb = rb;
    differing_kids(trie, top.node, *ta, *tb, kids, differing);
    for (const Ref& k : differing) {
      std::string_view name = trie.name(k);
      Entry ea = entry_named(*ta, name), eb = entry_named(*tb, name);
      int32_t exact = trie.exact(k), dir = trie.dir(k);
      if (exact >= 0 && ea.is_blob() && !eb.is_blob()) fresh.push_back(exact);
      if (changed != nullptr) {
        if (exact >= 0) {
          GN_ASSIGN(r, leaves_differ(trees, ea, eb));
          if (r) changed->push_back(exact);
        }
        if (dir >= 0) {
          GN_ASSIGN(r, leaves_differ(trees, ea.tree_only(), eb.tree_only()));
          if (r) changed->push_back(dir);
        }
      }
      if (trie.below(k) == 0) continue;
      if (ea.is_tree() && eb.is_tree()) {
        todo.push_back(Pair{k, ea.id, eb.id});
        continue;
      }
      if (ea.is_tree()) GN_TRY(held_paths(trees, trie, k, ea.id, true, false, fresh));
      if (changed != nullptr && (ea.is_tree() || eb.is_tree())) {
        GN_TRY(held_paths(trees, trie, k, ea.is_tree() ? ea.id : eb.id, false, true, *changed));
      }
    }
  }
  return {};
}

class Descriptions {
 public:
  Descriptions(git_repository* repo, const Graph& g) : repo_(repo), g_(g) {}
  Result<FileModification> of(uint32_t n) {
    auto it = memo_.find(n);
    if (it != memo_.end()) return it->second;
    auto d = describe_commit(repo_, g_.at(n).id);
    if (!d.ok()) return d;
    memo_.emplace(n, *d);
    return d;
  }
  // Descriptions of the commits `nodes` made ahead on several threads (see
  // describe_ahead); what is not made there is made by `of`.
  void prefill(const std::shared_ptr<const PackSet>& packs, std::vector<uint32_t> nodes) {
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    std::vector<git_oid> ids;
    ids.reserve(nodes.size());
    for (uint32_t n : nodes) ids.push_back(g_.at(n).id);
    std::vector<std::optional<FileModification>> made = describe_ahead(packs, ids);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (made[i]) memo_.emplace(nodes[i], std::move(*made[i]));
    }
  }

 private:
  git_repository* repo_;
  const Graph& g_;
  std::unordered_map<uint32_t, FileModification> memo_;
};

// What one commit does to the requested paths: which it changes (a
// single-parent commit against its parent, or a root commit holding them)
// and which it holds as a blob that its first parent does not.
struct TrieEvents {
  PathSink changed;
  PathSink fresh;
  // What reading the commit's trees failed with: the query fails with it
  // only if it reaches the commit, as the sequential walk would.
  std::optional<GitError> error;
};

Status trie_events(TreeStore& trees, const Graph& g, const PathTrie& trie, uint32_t n, TrieEvents& out) {
  const Node& c = g.at(n);
  GN_ASSIGN(tree, g.tree_of(n));
  if (c.nparents == 0) {
    GN_TRY(held_paths(trees, trie, PathTrie::root(), tree, false, false, out.changed));
    return held_paths(trees, trie, PathTrie::root(), tree, true, false, out.fresh);
  }
  GN_ASSIGN(first, g.tree_of(g.parent(n, 0)));
  return compare_trees(trees, trie, PathTrie::root(), tree, first, c.nparents == 1 ? &out.changed : nullptr, out.fresh);
}

// The events of every commit in `order`, as the sequential pass computes
// them.
Status all_trie_events(TreeStore& trees, const Graph& g, const PathTrie& trie, const std::vector<uint32_t>& order,
                       std::vector<TrieEvents>& events) {
  auto one = [&](TreeStore& store, size_t i) -> Status {
    TrieEvents& e = events[order[i]];
    e.changed.clear();
    e.fresh.clear();
    e.error.reset();
    auto r = trie_events(store, g, trie, order[i], e);
    if (!r.ok()) {
      e.error = std::move(r).error();
      git_error_clear();
    }
    return {};
  };
  GN_TRY(for_each_commit(trees, order.size(), one));
  // A failure is met again on the caller's own handle, where the walk
  // would meet it.
  for (size_t i = 0; i < order.size(); ++i) {
    if (events[order[i]].error) GN_TRY(one(trees, i));
  }
  return {};
}

// What one query builds up, phase by phase. Indexes into the per-path
// vectors are those of `keys`.
struct BulkQuery {
  BulkQuery(git_repository* repo, std::vector<std::string> paths, std::shared_ptr<HistoryIndex> index)
      : keys(std::move(paths)),
        ix(std::move(index)),
        g(ix->graph),
        store(open_direct_store(repo)),
        trees(*store),
        head(ix->head),
        describe(repo, g),
        trie(split),
        latest(keys.size()),
        at_head(keys.size()),
        created(keys.size()),
        plain(keys.size(), false) {
    split.reserve(keys.size());
    for (const std::string& p : keys) split.push_back(split_path(p));
  }

  std::vector<std::string> keys;
  std::vector<RepoPath> split;
  std::shared_ptr<HistoryIndex> ix;
  const Graph& g;
  std::unique_ptr<TreeStore> store;
  TreeStore& trees;
  uint32_t head;
  Descriptions describe;
  PathTrie trie;
  const std::vector<uint32_t>& newest_first = ix->newest;
  std::vector<TrieEvents> events;  // by commit
  std::vector<std::optional<LatestModification>> latest;
  std::vector<Entry> at_head;
  std::vector<std::optional<FileModification>> created;
  // Paths answered from the index's second level, and what it knows of them.
  bool use_facts = false;
  std::vector<bool> plain;
  std::vector<const PathFacts*> facts;
};

// Every distinct requested path once, in the order first requested, each
// checked before any walk.
Result<std::vector<std::string>> distinct_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  {
    std::unordered_map<std::string_view, size_t> seen;
    for (const std::string& p : paths) {
      if (seen.emplace(p, keys.size()).second) keys.push_back(p);
    }
  }
  for (const std::string& p : keys) GN_TRY(check_path_status(p));
  return keys;
}

// One pass over every commit for both questions below: nearly all the work
// is reading trees, and both need most of the history.
// With the index's second level, plain paths are looked up there; the pass
// serves only the others (written with a trailing '/').
Status collect_events(BulkQuery& q) {
  if (const ChangeMap* facts = q.ix->ensure_level_two(q.trees.repo(), true)) {
    q.use_facts = true;
    count_level_two_answer();
    q.facts.assign(q.keys.size(), nullptr);
    for (size_t i = 0; i < q.keys.size(); ++i) {
      if (!q.split[i].matchable() || q.split[i].dir_only()) continue;
      q.plain[i] = true;
      q.facts[i] = facts->find(q.keys[i]);
    }
    // The commits the answers will describe, described ahead.
    std::vector<uint32_t> nodes;
    for (const PathFacts* f : q.facts) {
      if (f == nullptr) continue;
      if (f->changed != PathFacts::kNone) nodes.push_back(q.newest_first[f->changed]);
      if (f->created != PathFacts::kNone) nodes.push_back(q.ix->oldest[f->created]);
      if (f->brought != PathFacts::kNone) nodes.push_back(q.newest_first[f->brought]);
    }
    q.describe.prefill(q.trees.packs(), std::move(nodes));
  }
  for (size_t i = 0; i < q.keys.size(); ++i) {
    if (q.split[i].matchable() && !q.plain[i]) q.trie.add(static_cast<int32_t>(i));
  }
  q.events.resize(q.g.size());
  if (q.trie.empty()) return {};
  count_walk();
  return all_trie_events(q.trees, q.g, q.trie, q.newest_first, q.events);
}

LatestModification modification_of(FileModification d) {
  LatestModification m;
  static_cast<FileModification&>(m) = std::move(d);
  return m;
}

// Changing commits: the first in newest-first order.
Status find_changes(BulkQuery& q) {
  size_t pending = q.keys.size();
  for (size_t i = 0; i < q.keys.size(); ++i) {
    if (!q.plain[i]) continue;
    --pending;
    const PathFacts* f = q.facts[i];
    if (f == nullptr || f->changed == PathFacts::kNone) continue;
    GN_ASSIGN(d, q.describe.of(q.newest_first[f->changed]));
    q.latest[i] = modification_of(std::move(d));
  }
  for (uint32_t n : q.newest_first) {
    if (pending == 0) break;
    if (q.events[n].error) return *q.events[n].error;
    for (int32_t i : q.events[n].changed) {
      if (q.latest[i]) continue;
      GN_ASSIGN(d, q.describe.of(n));
      q.latest[i] = modification_of(std::move(d));
      --pending;
    }
  }
  return {};
}

// What HEAD holds at each path, and which paths may have an introducing
// commit: a path that HEAD holds as a directory or submodule gets none.
Result<std::vector<bool>> creation_candidates(BulkQuery& q) {
  GN_ASSIGN(head_tree, q.g.tree_of(q.head));
  std::vector<bool> need(q.keys.size(), false);
  for (size_t i = 0; i < q.keys.size(); ++i) {
    if (q.plain[i]) {
      q.at_head[i] = q.facts[i] != nullptr ? q.facts[i]->at_head : Entry{};
    } else {
      PathProbe probe(q.trees, q.split[i]);
      GN_ASSIGN(e, probe.at(head_tree));
      q.at_head[i] = e;
    }
    const Entry& e = q.at_head[i];
    if (e.present && !e.is_blob()) continue;
    if (q.split[i].matchable() && !q.split[i].dir_only()) need[i] = true;
  }
  return need;
}

// Introducing commits: the first commit, oldest first, that holds a path as
// a blob is one whose parents do not, so only such commits are candidates.
Status find_creations(BulkQuery& q, std::vector<bool> need) {
  if (q.use_facts) {
    // Only plain paths need one.
    for (size_t i = 0; i < q.keys.size(); ++i) {
      const PathFacts* f = q.facts[i];
      if (!need[i] || f == nullptr || f->created == PathFacts::kNone) continue;
      GN_ASSIGN(d, q.describe.of(q.ix->oldest[f->created]));
      q.created[i] = std::move(d);
    }
    return {};
  }
  size_t needed = static_cast<size_t>(std::count(need.begin(), need.end(), true));
  if (needed == 0) return {};
  for (uint32_t n : q.ix->oldest) {
    if (needed == 0) break;
    if (q.events[n].error) return *q.events[n].error;
    const Node& c = q.g.at(n);
    for (int32_t i : q.events[n].fresh) {
      if (!need[i]) continue;
      bool first = true;
      PathProbe probe(q.trees, q.split[i]);
      for (uint32_t k = 1; k < c.nparents && first; ++k) {
        GN_ASSIGN(parent_tree, q.g.tree_of(q.g.parent(n, k)));
        GN_ASSIGN(e, probe.at(parent_tree));
        if (e.is_blob()) first = false;
      }
      if (!first) continue;
      GN_ASSIGN(d, q.describe.of(n));
      q.created[i] = std::move(d);
      need[i] = false;
      --needed;
    }
  }
  return {};
}

// Paths that no single-parent commit changed but that HEAD holds as a
// blob: one shared newest-first walk for the commit that brought it.
Status find_blob_introductions(BulkQuery& q) {
  std::vector<size_t> fallback;
  for (size_t i = 0; i < q.keys.size(); ++i) {
    if (!q.latest[i] && q.created[i] && q.at_head[i].is_blob()) fallback.push_back(i);
  }
  if (q.use_facts) {
    // Plain paths from the index; the others never hold a blob.
    std::vector<size_t> rest;
    for (size_t i : fallback) {
      if (!q.plain[i]) {
        rest.push_back(i);
        continue;
      }
      const PathFacts* f = q.facts[i];
      if (f == nullptr || f->brought == PathFacts::kNone) continue;
      GN_ASSIGN(d, q.describe.of(q.newest_first[f->brought]));
      q.latest[i] = modification_of(std::move(d));
    }
    fallback.swap(rest);
  }
  if (fallback.empty()) return {};
  std::vector<PathProbe> probes;
  for (size_t i : fallback) probes.emplace_back(q.trees, q.split[i]);
  std::vector<bool> done(fallback.size(), false);
  size_t left = fallback.size();
  for (uint32_t n : q.newest_first) {
    if (left == 0) break;
    for (size_t f = 0; f < fallback.size(); ++f) {
      if (done[f]) continue;
      GN_ASSIGN(hit, introduces_blob(q.g, n, probes[f], q.at_head[fallback[f]]));
      if (!hit) continue;
      GN_ASSIGN(d, q.describe.of(n));
      q.latest[fallback[f]] = modification_of(std::move(d));
      done[f] = true;
      --left;
    }
  }
  return {};
}

FilesLatestModified answers(BulkQuery& q) {
  FilesLatestModified result;
  result.reserve(q.keys.size());
  for (size_t i = 0; i < q.keys.size(); ++i) {
    if (q.latest[i]) q.latest[i]->created = std::move(q.created[i]);
    result.emplace_back(std::move(q.keys[i]), std::move(q.latest[i]));
  }
  return result;
}

}  // namespace

}  // namespace history

Result<FilesLatestModified> files_latest_modified(git_repository* repo, const std::vector<std::string>& paths) {
  using namespace history;
  TrimAfterThreads trim;
  GN_ASSIGN(keys, distinct_paths(paths));
  if (keys.empty()) return FilesLatestModified();
  GN_ASSIGN(head_id, head_commit(repo));
  GN_ASSIGN(ix, history_index(repo, head_id));
  BulkQuery q(repo, std::move(keys), std::move(ix));
  GN_TRY(collect_events(q));
  if (stop_requested()) return stopped_error();
  GN_TRY(find_changes(q));
  GN_ASSIGN(need, creation_candidates(q));
  GN_TRY(find_creations(q, std::move(need)));
  // The rest of the query needs no events.
  q.events.clear();
  q.events.shrink_to_fit();
  GN_TRY(find_blob_introductions(q));
  return answers(q);
}

}  // namespace gn
