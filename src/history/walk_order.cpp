#include "history/walk_order.h"

#include <algorithm>
#include <cstring>

#include <git2/sys/errors.h>

#include "core/handle.h"
#include "history/commit_graph.h"
#include "history/store/threads.h"

namespace gn {

Result<int64_t> commit_time_to_ms(int64_t seconds) {
  if (seconds < history::kMinSeconds || seconds > history::kMaxSeconds) {
    return to_git_error(error_from_message("Invalid commit timestamp: " + std::to_string(seconds)));
  }
  return seconds * 1000;
}

Result<FileModification> file_modification_from_commit(git_commit* commit) {
  FileModification m;
  GN_ASSIGN(committed, commit_time_to_ms(git_commit_time(commit)));
  const git_signature* author = git_commit_author(commit);
  const git_signature* committer = git_commit_committer(commit);
  GN_ASSIGN(authored, commit_time_to_ms(author->when.time));
  m.committer_time_ms = committed;
  m.author_time_ms = authored;
  char hex[GIT_OID_MAX_HEXSIZE + 1];
  git_oid_tostr(hex, sizeof hex, git_commit_id(commit));
  m.commit_id = hex;
  auto text = [](const char* s) -> std::optional<std::string> {
    if (s == nullptr || !is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
  };
  m.summary = text(git_commit_summary(commit));
  m.author_name = text(author->name);
  m.author_email = text(author->email);
  m.committer_name = text(committer->name);
  m.committer_email = text(committer->email);
  return m;
}

namespace history {

void ParsedCommits::index() {
  by_id.reserve(commits.size(), key());
  for (uint32_t i = 0; i < commits.size(); ++i) {
    if (by_id.find(commits[i].id, key()) == OidIndex::kNone) by_id.insert(i, key());
  }
}

uint32_t Graph::intern(const git_oid& id) {
  uint32_t found = index_.find(id, key());
  if (found != OidIndex::kNone) return found;
  uint32_t i = static_cast<uint32_t>(nodes_.size());
  Node n;
  git_oid_cpy(&n.id, &id);
  nodes_.push_back(n);
  index_.insert(i, key());
  return i;
}

Status Graph::parse(uint32_t i) {
  if (nodes_[i].parsed) return {};
  Node n = nodes_[i];
  scratch_.clear();
  {
    git_commit* c = nullptr;
    int rc = git_commit_lookup(&c, repo_, &n.id);
    if (rc < 0) {
      GitError e = git_call_error(rc);
      if (!parse_quick(n)) return walker_error().value_or(std::move(e));
      broken_.push_back(std::move(e));
      n.broken = static_cast<uint32_t>(broken_.size());
      store(i, n);
      return {};
    }
    CommitHandle owner(c);
    count_objects(Source::kLibgit2, 1);
    git_oid_cpy(&n.tree, git_commit_tree_id(c));
    n.time = git_commit_time(c);
    for (uint32_t k = 0; k < git_commit_parentcount(c); ++k) scratch_.push_back(*git_commit_parent_id(c, k));
  }
  store(i, n);
  return {};
}

void Graph::store(uint32_t i, Node n) {
  n.nparents = static_cast<uint32_t>(scratch_.size());
  n.parents_at = static_cast<uint32_t>(parents_.size());
  for (const git_oid& p : scratch_) {
    uint32_t pi = intern(p);
    parents_.push_back(pi);
  }
  n.parsed = true;
  nodes_[i] = n;
  ++parsed_;
}

namespace {

bool hex_id(const char*& p, const char* end, git_oid& out) {
  if (end - p < GIT_OID_SHA1_HEXSIZE + 1 || p[GIT_OID_SHA1_HEXSIZE] != '\n') return false;
  for (int k = 0; k < GIT_OID_SHA1_HEXSIZE; ++k) {
    char c = p[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (git_oid_fromstrn(&out, p, GIT_OID_SHA1_HEXSIZE) < 0) return false;
  p += GIT_OID_SHA1_HEXSIZE + 1;
  return true;
}

// "NAME <EMAIL> SECONDS +HHMM\n" with nothing unusual; the seconds.
bool plain_signature(const char*& p, const char* end, int64_t& seconds) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (nl == nullptr) return false;
  const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(nl - p)));
  if (lt == nullptr) return false;
  const char* gt = static_cast<const char*>(std::memchr(lt, '>', static_cast<size_t>(nl - lt)));
  if (gt == nullptr || std::memchr(gt + 1, '>', static_cast<size_t>(nl - gt - 1)) != nullptr ||
      std::memchr(gt + 1, '<', static_cast<size_t>(nl - gt - 1)) != nullptr) {
    return false;
  }
  const char* q = gt + 1;
  if (q == nl || *q++ != ' ') return false;
  int64_t t = 0;
  int digits = 0;
  while (q < nl && *q >= '0' && *q <= '9' && digits < 15) {
    t = t * 10 + (*q++ - '0');
    ++digits;
  }
  if (digits == 0 || q == nl || *q++ != ' ') return false;
  if (nl - q != 5 || (q[0] != '+' && q[0] != '-')) return false;
  for (int k = 1; k < 5; ++k) {
    if (q[k] < '0' || q[k] > '9') return false;
  }
  seconds = t;
  p = nl + 1;
  return true;
}

bool starts(const char* p, const char* end, const char* word, size_t len) {
  return static_cast<size_t>(end - p) >= len && std::memcmp(p, word, len) == 0;
}

// The "parent" lines at p, in order.
bool read_parents(const char*& p, const char* end, std::vector<git_oid>& parents) {
  while (starts(p, end, "parent ", 7)) {
    p += 7;
    git_oid id;
    if (!hex_id(p, end, id)) return false;
    parents.push_back(id);
  }
  return true;
}

}  // namespace

bool parse_plain_commit(const char* p, size_t len, git_oid& tree, int64_t& time, std::vector<git_oid>& parents) {
  const char* end = p + len;
  parents.clear();
  if (!starts(p, end, "tree ", 5)) return false;
  p += 5;
  if (!hex_id(p, end, tree)) return false;
  if (!read_parents(p, end, parents)) return false;
  int64_t author_time = 0;
  if (!starts(p, end, "author ", 7)) return false;
  p += 7;
  if (!plain_signature(p, end, author_time)) return false;
  if (!starts(p, end, "committer ", 10)) return false;
  p += 10;
  return plain_signature(p, end, time);
}

namespace {

// What the revision walker's quick parse reads of a commit: the tree line
// skipped unread, the parents, any author lines, the committer's time.
// False for anything else, or anything unusual (the query then fails with
// git_commit_lookup's error, as before).
bool parse_walker_commit(const char* p, size_t len, int64_t& time, std::vector<git_oid>& parents) {
  const char* end = p + len;
  parents.clear();
  constexpr size_t kTreeLine = 5 + GIT_OID_SHA1_HEXSIZE + 1;
  if (len < kTreeLine || !starts(p, end, "tree ", 5)) return false;
  p += kTreeLine;
  if (!read_parents(p, end, parents)) return false;
  int64_t author_time = 0;
  while (starts(p, end, "author ", 7)) {
    p += 7;
    if (!plain_signature(p, end, author_time)) return false;
  }
  if (!starts(p, end, "committer ", 10)) return false;
  p += 10;
  return plain_signature(p, end, time);
}

}  // namespace

std::optional<GitError> Graph::walker_error() {
  git_revwalk* w = nullptr;
  if (git_revwalk_new(&w, repo_) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  RevwalkHandle walk(w);
  int rc = git_revwalk_push_head(w);
  if (rc == 0) rc = git_revwalk_sorting(w, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  git_oid out;
  while (rc == 0) rc = git_revwalk_next(&out, w);
  if (rc < 0 && rc != GIT_ITEROVER) return git_call_error(rc);
  git_error_clear();
  return std::nullopt;
}

bool Graph::parse_quick(Node& n) {
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo_) < 0) {
    git_error_clear();
    return false;
  }
  OdbHandle odb(o);
  git_odb_object* obj = nullptr;
  if (git_odb_read(&obj, o, &n.id) < 0) {
    git_error_clear();
    return false;
  }
  bool ok = git_odb_object_type(obj) == GIT_OBJECT_COMMIT &&
            parse_walker_commit(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj), n.time,
                                scratch_);
  git_odb_object_free(obj);
  std::memset(&n.tree, 0, sizeof n.tree);
  return ok;
}

// A commit read without libgit2's object cache and full parse.
bool Graph::parse_raw(uint32_t i, TreeStore& raw) {
  git_object_t type = GIT_OBJECT_INVALID;
  if (!raw.read_object(nodes_[i].id, bytes_, type) || type != GIT_OBJECT_COMMIT) return false;
  Node n = nodes_[i];
  if (!parse_plain_commit(bytes_.data(), bytes_.size(), n.tree, n.time, scratch_)) return false;
  store(i, n);
  return true;
}

// A graph time that may not be the one libgit2 parses from the commit:
// git stores 0 for a committer time it cannot parse, keeps 34 bits of it
// (a negative time becomes one near the top), and an old writer of graphs
// gave no generation numbers. Where libgit2's walker reads the file it
// orders by these times too; elsewhere those commits are read themselves.
constexpr uint64_t kDoubtfulGraphTime = uint64_t{1} << 33;

int64_t Graph::commit_time(uint32_t i) const {
  auto it = std::lower_bound(own_times_.begin(), own_times_.end(), std::make_pair(i, INT64_MIN));
  return it != own_times_.end() && it->first == i ? it->second : nodes_[i].time;
}

bool Graph::parse_from_graph(uint32_t i) {
  const CommitGraph& graph = *graph_;
  if (graph_pos_.size() < nodes_.size()) graph_pos_.resize(nodes_.size(), CommitGraph::kNone);
  if (levels_.size() < nodes_.size()) levels_.resize(nodes_.size(), 0);
  uint32_t pos = graph_pos_[i];
  if (pos == CommitGraph::kNone) {
    pos = graph.find(nodes_[i].id);
    if (pos == CommitGraph::kNone) return false;
    graph_pos_[i] = pos;
    node_of_pos_[pos] = i;
  }
  if (!graph.read(pos, graph_commit_)) {
    graph_unsound_ = true;
    return false;
  }
  const CommitGraph::Commit& c = graph_commit_;
  levels_[i] = c.level;
  // The parents, made nodes by position (no id hashed twice).
  for (uint32_t p : c.parents) {
    if (node_of_pos_[p] != CommitGraph::kNone) continue;
    git_oid id;
    graph.id_at(p, id);
    uint32_t pi = intern(id);
    node_of_pos_[p] = pi;
    if (graph_pos_.size() <= pi) graph_pos_.resize(nodes_.size(), CommitGraph::kNone);
    graph_pos_[pi] = p;
  }
  bool doubtful = c.time == 0 || c.time >= kDoubtfulGraphTime || c.level == 0;
  if (doubtful && !graph.read_by_libgit2()) return false;
  if (doubtful) doubtful_.push_back(i);
  Node& n = nodes_[i];
  n.tree = c.tree;
  n.time = static_cast<int64_t>(c.time);
  n.nparents = static_cast<uint32_t>(c.parents.size());
  n.parents_at = static_cast<uint32_t>(parents_.size());
  for (uint32_t p : c.parents) parents_.push_back(node_of_pos_[p]);
  n.parsed = true;
  ++parsed_;
  ++from_graph_;
  return true;
}

void Graph::use_graph(const CommitGraph* graph) {
  graph_ = graph;
  if (graph == nullptr) return;
  node_of_pos_.assign(graph->size(), CommitGraph::kNone);
}

uint32_t Graph::level(uint32_t i) const {
  if (i >= levels_.size() || graph_pos(i) == CommitGraph::kNone) return kAboveGraph;
  return levels_[i];
}

Status Graph::parse_one(uint32_t i, TreeStore* raw, const ParsedCommits* ahead) {
  if (nodes_[i].parsed) return {};
  if (graph_ != nullptr) {
    if (parse_from_graph(i)) return {};
    if (graph_unsound_) return {};
  }
  if (ahead != nullptr) {
    if (const ParsedCommit* found = ahead->find(nodes_[i].id)) {
      const ParsedCommit& pc = *found;
      Node n = nodes_[i];
      n.tree = pc.tree;
      n.time = pc.time;
      scratch_.assign(ahead->parents.begin() + pc.parents_at, ahead->parents.begin() + pc.parents_at + pc.nparents);
      store(i, n);
      return {};
    }
  }
  if (raw != nullptr && parse_raw(i, *raw)) return {};
  return parse(i);
}

Status Graph::parse_all(TreeStore* raw, const ParsedCommits* ahead, const CommitGraph* graph) {
  if (ahead != nullptr) {
    nodes_.reserve(ahead->commits.size());
    parents_.reserve(ahead->parents.size());
    index_.reserve(ahead->commits.size(), key());
  }
  use_graph(graph);
  if (graph != nullptr) {
    nodes_.reserve(graph->size());
    parents_.reserve(graph->size() + graph->size() / 8);
    index_.reserve(graph->size(), key());
  }
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (i % 1024 == 0 && stop_requested()) return stopped_error();
    GN_TRY(parse_one(i, raw, ahead));
    if (graph_unsound_) return {};
  }
  // The answers' dates are libgit2's (a commit it cannot read fails where
  // it is described).
  for (uint32_t i : doubtful_) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_, &nodes_[i].id) < 0) {
      git_error_clear();
      continue;
    }
    own_times_.emplace_back(i, git_commit_time(c));
    git_commit_free(c);
  }
  std::sort(own_times_.begin(), own_times_.end());
  graph_ = nullptr;
  node_of_pos_ = {};
  levels_ = {};
  return {};
}

Result<git_oid> head_commit(git_repository* repo) {
  git_revwalk* w = nullptr;
  GN_GIT(git_revwalk_new(&w, repo));
  RevwalkHandle walk(w);
  GN_GIT(git_revwalk_push_head(w));
  git_oid id;
  GN_GIT(git_reference_name_to_id(&id, repo, "HEAD"));
  git_object* o = nullptr;
  GN_GIT(git_object_lookup(&o, repo, &id, GIT_OBJECT_ANY));
  ObjectHandle obj(o);
  git_object* c = nullptr;
  GN_GIT(git_object_peel(&c, o, GIT_OBJECT_COMMIT));
  ObjectHandle commit(c);
  git_oid out;
  git_oid_cpy(&out, git_object_id(c));
  return out;
}

void CommitQueue::insert(uint32_t x) {
  v_.push_back(x);
  if (by_time_) up(v_.size() - 1);
}

uint32_t CommitQueue::pop() {
  if (!by_time_) {
    uint32_t r = v_.back();
    v_.pop_back();
    return r;
  }
  uint32_t r = v_[0];
  if (v_.size() > 1) {
    v_[0] = v_.back();
    v_.pop_back();
    down(0);
  } else {
    v_.pop_back();
  }
  return r;
}

int CommitQueue::cmp(uint32_t a, uint32_t b) const {
  int64_t ta = g_.at(a).time, tb = g_.at(b).time;
  if (ta < tb) return 1;
  if (ta > tb) return -1;
  return 0;
}

void CommitQueue::up(size_t el) {
  uint32_t kid = v_[el];
  while (el > 0) {
    size_t parent_el = (el - 1) >> 1;
    uint32_t parent = v_[parent_el];
    if (cmp(parent, kid) <= 0) break;
    v_[el] = parent;
    el = parent_el;
  }
  v_[el] = kid;
}

void CommitQueue::down(size_t el) {
  uint32_t parent = v_[el];
  while (true) {
    size_t kid_el = (el << 1) + 1;
    if (kid_el >= v_.size()) break;
    uint32_t kid = v_[kid_el];
    if (kid_el + 1 < v_.size() && cmp(kid, v_[kid_el + 1]) > 0) {
      kid = v_[kid_el + 1];
      kid_el += 1;
    }
    if (cmp(parent, kid) <= 0) break;
    v_[el] = kid;
    el = kid_el;
  }
  v_[el] = parent;
}

std::vector<uint32_t> topological_order(const Graph& g, uint32_t head, bool by_time) {
  size_t n = g.size();
  std::vector<uint32_t> in_degree(n, 1);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t k = 0; k < g.at(i).nparents; ++k) ++in_degree[g.parent(i, k)];
  }
  CommitQueue queue(g, by_time);
  queue.insert(head);
  std::vector<uint32_t> out;
  out.reserve(n);
  while (!queue.empty()) {
    uint32_t next = queue.pop();
    for (uint32_t k = 0; k < g.at(next).nparents; ++k) {
      uint32_t p = g.parent(next, k);
      if (in_degree[p] == 0) continue;
      if (--in_degree[p] == 1) queue.insert(p);
    }
    in_degree[next] = 0;
    out.push_back(next);
  }
  return out;
}

}  // namespace history

}  // namespace gn
