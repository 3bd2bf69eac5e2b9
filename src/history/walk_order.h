// The walk orders: the commits reachable from HEAD and the orders the
// queries walk them in, each a replica of the order libgit2's revision
// walker gives.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "history/commit_graph.h"
#include "history/history.h"
#include "history/store/oid.h"
#include "history/store/tree_store.h"

namespace gn::history {

// The first and the last representable second (262142-12-31T23:59:59Z).
constexpr int64_t kMinSeconds = -8334601315200LL;
constexpr int64_t kMaxSeconds = 8210266876799LL;

// A commit: its tree, committer time and parents (`nparents` of them from
// `parents_at` in a list its holder keeps).
struct Node {
  git_oid id{};
  git_oid tree{};
  int64_t time = 0;
  uint32_t parents_at = 0;
  uint32_t nparents = 0;
  bool parsed = false;
  // 1 + the number of git_commit_lookup's error for it in its graph, when
  // only the revision walker's quick parse reads it (no author line, a tree
  // line that is not hex): its tree is then unknown, and the prescribed
  // walk fails where it looks the commit up.
  uint32_t broken = 0;
};

// A commit in the plain form git writes: "tree", "parent"s, then author and
// committer signatures with nothing unusual. False for anything else (left
// to libgit2).
bool parse_plain_commit(const char* data, size_t len, git_oid& tree, int64_t& time, std::vector<git_oid>& parents);

// Commits read ahead of a walk, by id; their parents are ids in `parents`.
using ParsedCommit = Node;
struct ParsedCommits {
  std::vector<ParsedCommit> commits;
  std::vector<git_oid> parents;
  OidIndex by_id;

  // Indexes `commits` once they are all there.
  void index();
  const ParsedCommit* find(const git_oid& id) const {
    uint32_t i = by_id.find(id, key());
    return i == OidIndex::kNone ? nullptr : &commits[i];
  }

 private:
  struct Key {
    const ParsedCommits* self;
    const git_oid& operator()(uint32_t i) const { return self->commits[i].id; }
  };
  Key key() const { return Key{this}; }
};

// The commits met so far, each with its parents (as libgit2 parses them,
// grafts and shallow boundaries included), tree and committer time.
class Graph {
 public:
  explicit Graph(git_repository* repo) : repo_(repo) {}

  git_repository* repo() const { return repo_; }
  // Forgets the handle once every commit is parsed (a shared index keeps
  // none).
  void detach() { repo_ = nullptr; }
  size_t bytes() const {
    return nodes_.capacity() * sizeof(Node) + (parents_.capacity() + graph_pos_.capacity()) * sizeof(uint32_t) +
           index_.bytes();
  }
  // The commit with this id, if met.
  std::optional<uint32_t> find(const git_oid& id) const {
    uint32_t i = index_.find(id, key());
    if (i == OidIndex::kNone) return std::nullopt;
    return i;
  }
  size_t size() const { return nodes_.size(); }
  size_t unparsed() const { return nodes_.size() - parsed_; }
  const Node& at(uint32_t i) const { return nodes_[i]; }
  uint32_t parent(uint32_t i, uint32_t k) const { return parents_[nodes_[i].parents_at + k]; }
  // The commit's tree, or the error looking the commit up gives.
  Result<git_oid> tree_of(uint32_t i) const {
    const Node& n = nodes_[i];
    if (n.broken != 0) return broken_[n.broken - 1];
    return n.tree;
  }

  uint32_t intern(const git_oid& id);
  Status parse(uint32_t i);
  // Reads every commit reachable from the ones met so far: what `graph`
  // holds from it, the plain ones from their bytes with `raw` (see
  // parse_raw), the rest through libgit2. A graph found unsound on the way
  // (see graph_unsound) leaves the graph half read.
  Status parse_all(TreeStore* raw = nullptr, const ParsedCommits* ahead = nullptr, const CommitGraph* graph = nullptr);
  bool graph_unsound() const { return graph_unsound_; }
  // Commit by commit instead: the graph to read them from (it must outlive
  // the reads), then each commit (its parents are then met, unread).
  void use_graph(const CommitGraph* graph);
  Status parse_one(uint32_t i, TreeStore* raw, const ParsedCommits* ahead = nullptr);
  // A generation number: below every child's. The graph's topological
  // level, or kAboveGraph for commits the graph lacks (whose children it
  // lacks too); 0 where the graph's writer gave none. Known to commits
  // read one by one (parse_one); parse_all lets go of them.
  static constexpr uint32_t kAboveGraph = UINT32_MAX;
  uint32_t level(uint32_t i) const;
  // The commits whose parents, tree and time the graph gave.
  size_t from_graph() const { return from_graph_; }
  // The commit's time as libgit2 parses the commit (git_commit_time): the
  // walk orders by `time`, which a commit-graph file that libgit2 reads
  // gives in its own form.
  int64_t commit_time(uint32_t i) const;
  // The commit's position in the graph parse_all read, or UINT32_MAX.
  uint32_t graph_pos(uint32_t i) const { return i < graph_pos_.size() ? graph_pos_[i] : UINT32_MAX; }

 private:
  bool parse_raw(uint32_t i, TreeStore& raw);
  // Commit i from the graph; false when it must be read otherwise.
  bool parse_from_graph(uint32_t i);
  bool parse_quick(Node& n);
  // What the prescribed walk's revision walker fails with, if it fails: the
  // error for a commit that neither libgit2's parsers nor ours read.
  std::optional<GitError> walker_error();
  void store(uint32_t i, Node n);
  struct Key {
    const Graph* self;
    const git_oid& operator()(uint32_t i) const { return self->nodes_[i].id; }
  };
  Key key() const { return Key{this}; }

  git_repository* repo_;
  std::vector<char> bytes_;
  std::vector<git_oid> scratch_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> parents_;
  std::vector<GitError> broken_;
  OidIndex index_;
  size_t parsed_ = 0;
  std::vector<uint32_t> graph_pos_;
  std::vector<uint32_t> levels_;
  const CommitGraph* graph_ = nullptr;
  std::vector<uint32_t> node_of_pos_;
  CommitGraph::Commit graph_commit_;
  std::vector<uint32_t> doubtful_;                         // times taken from a graph libgit2 reads
  std::vector<std::pair<uint32_t, int64_t>> own_times_;  // their own, by commit
  size_t from_graph_ = 0;
  bool graph_unsound_ = false;
};

// The commit HEAD names. The revision walker is asked first so that an
// unborn or broken HEAD fails exactly as the walk would.
Result<git_oid> head_commit(git_repository* repo);

// libgit2's priority queue (a binary heap over a vector, newest commit time
// first), reproduced step for step: which of two commits with equal times
// comes out first depends on the heap's shape, and the orders must match.
// Without a comparison it is a stack, as libgit2's is.
class CommitQueue {
 public:
  CommitQueue(const Graph& g, bool by_time) : g_(g), by_time_(by_time) {}
  bool empty() const { return v_.empty(); }
  void insert(uint32_t x);
  uint32_t pop();

 private:
  int cmp(uint32_t a, uint32_t b) const;
  void up(size_t el);
  void down(size_t el);

  const Graph& g_;
  bool by_time_;
  std::vector<uint32_t> v_;
};

// The topological order of the whole (parsed) history from `head`, children
// before parents: with `by_time`, the order of sorting 3 (topological and
// time); without, the order that sorting 5 (topological, reverse) reverses.
std::vector<uint32_t> topological_order(const Graph& g, uint32_t head, bool by_time);

}  // namespace gn::history
