// The single-path queries. The newest-change ones walk in libgit2's
// newest-first order with a replica that reads commits only as far as
// needed (see NewestFirst); the created-date one reads the whole history.
#include "history/single_path.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "history/paths.h"
#include "history/walk_cache.h"

namespace gn {

namespace history {

Result<bool> introduces_blob(Graph& g, NewestFirst* walk, uint32_t n, PathProbe& probe, const Entry& target) {
  auto e = probe.at(g.at(n).tree);
  if (!e.ok()) return std::move(e).error();
  if (!e->is_blob() || !e->same(target)) return false;
  uint32_t np = g.at(n).nparents;
  for (uint32_t k = 0; k < np; ++k) {
    uint32_t p = g.parent(n, k);
    if (walk != nullptr) {
      GN_TRY(walk->read(p));
    } else {
      GN_TRY(g.parse(p));
    }
    if (oid_eq(g.at(p).tree, g.at(n).tree)) return false;
    auto pe = probe.at(g.at(p).tree);
    if (!pe.ok()) return std::move(pe).error();
    if (pe->is_blob() && pe->same(*e)) return false;
  }
  return true;
}

namespace {

constexpr const char* kCreatedDateNotFound = "Failed to get created date for [";
constexpr const char* kCommitNotFound = "Failed to get commit for [";

GitError not_found_error(const char* prefix, std::string_view path) {
  std::string m(prefix);
  m += path;
  m += ']';
  return GitError{std::move(m), GitErrorCode::GenericError};
}

// The newest commit that changed the path: a single-parent commit whose
// tree differs from its parent's at or below the path, or a root commit that
// holds it. Merges never count.
Result<std::optional<uint32_t>> last_modifying_commit(RecordedWalk& w, PathProbe& probe) {
  Graph& g = w.g;
  for (size_t i = 0;; ++i) {
    auto next = w.at(i);
    if (!next.ok()) return std::move(next).error();
    if (!*next) return std::optional<uint32_t>();
    uint32_t n = **next;
    const Node& c = g.at(n);
    if (c.nparents == 1) {
      uint32_t p = g.parent(n, 0);
      GN_TRY(w.walk.read(p));
      git_oid tree = g.at(n).tree;
      auto changed = probe.changed(tree, g.at(p).tree);
      if (!changed.ok()) return std::move(changed).error();
      if (*changed) return std::optional<uint32_t>(n);
    } else if (c.nparents == 0) {
      auto e = probe.at(c.tree);
      if (!e.ok()) return std::move(e).error();
      if (e->present) return std::optional<uint32_t>(n);
    }
  }
}

// The newest commit that brought HEAD's blob (id and mode) to the path.
Result<std::optional<uint32_t>> blob_introduction(Graph& g, const git_oid& head, PathProbe& probe, const Entry& target) {
  NewestFirst walk(g);
  GN_TRY(walk.start(head));
  while (true) {
    auto next = walk.next();
    if (!next.ok()) return std::move(next).error();
    if (!*next) return std::optional<uint32_t>();
    auto hit = introduces_blob(g, &walk, **next, probe, target);
    if (!hit.ok()) return std::move(hit).error();
    if (*hit) return std::optional<uint32_t>(**next);
  }
}

// The first commit, oldest first (sorting 5), whose tree holds the path as a
// blob.
Result<std::optional<uint32_t>> created_commit(Graph& g, uint32_t head, PathProbe& probe) {
  GN_TRY(g.parse_all());
  std::vector<uint32_t> order = topological_order(g, head, false);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto e = probe.at(g.at(*it).tree);
    if (!e.ok()) return std::move(e).error();
    if (e->is_blob()) return std::optional<uint32_t>(*it);
  }
  return std::optional<uint32_t>();
}

Result<std::optional<LatestModification>> latest_modification(git_repository* repo, std::string_view path) {
  GN_TRY(check_path_status(path));
  auto head = head_commit(repo);
  if (!head.ok()) return std::move(head).error();
  RecordedWalk w(repo);
  Graph& g = w.g;
  GN_TRY(w.walk.start(*head));
  // The prescribed walk sorts the whole history before its first commit:
  // a commit that cannot be read fails the query even when the answer lies
  // before it.
  GN_TRY(g.parse_all());
  TreeStore trees(repo, false);
  PathProbe probe(trees, split_path(path));
  auto m = last_modifying_commit(w, probe);
  if (!m.ok()) return std::move(m).error();
  uint32_t h = g.intern(*head);
  GN_TRY(g.parse(h));
  auto at_head = probe.at(g.at(h).tree);
  if (!at_head.ok()) return std::move(at_head).error();

  std::optional<uint32_t> changing = *m;
  if (!changing) {
    if (!at_head->is_blob()) return std::optional<LatestModification>();
    auto f = blob_introduction(g, *head, probe, *at_head);
    if (!f.ok()) return std::move(f).error();
    if (!*f) return std::optional<LatestModification>();
    changing = *f;
  }
  LatestModification out;
  {
    auto d = g.describe(*changing);
    if (!d.ok()) return std::move(d).error();
    static_cast<FileModification&>(out) = std::move(d).value();
  }
  // A path that HEAD holds as a directory or submodule has no creating file.
  if (!at_head->present || at_head->is_blob()) {
    auto c = created_commit(g, h, probe);
    if (!c.ok()) return std::move(c).error();
    if (*c) {
      auto d = g.describe(**c);
      if (!d.ok()) return std::move(d).error();
      out.created = std::move(d).value();
    }
  }
  return std::optional<LatestModification>(std::move(out));
}

Result<std::optional<FileModification>> last_modification(git_repository* repo, std::string_view path) {
  GN_TRY(check_path_status(path));
  auto head = head_commit(repo);
  if (!head.ok()) return std::move(head).error();
  // A failed walk leaves the cache half-advanced; it is dropped.
  auto cache = take_walk_cache(repo, *head);
  if (!cache.ok()) return std::move(cache).error();
  std::unique_ptr<WalkCache> c = std::move(cache).value();
  // As in latest_modification.
  GN_TRY(c->g.parse_all());
  TreeStore trees(repo, false);
  PathProbe probe(trees, split_path(path));
  auto m = last_modifying_commit(*c, probe);
  if (!m.ok()) return std::move(m).error();
  Result<std::optional<FileModification>> out = std::optional<FileModification>();
  if (*m) {
    auto d = c->g.describe(**m);
    if (!d.ok()) return std::move(d).error();
    out = std::optional<FileModification>(std::move(d).value());
  }
  give_back_walk_cache(repo, std::move(c));
  return out;
}

}  // namespace

}  // namespace history

using namespace history;

Result<int64_t> file_created_date(git_repository* repo, std::string_view path) {
  GN_TRY(check_path_status(path));
  auto head_id = head_commit(repo);
  if (!head_id.ok()) return std::move(head_id).error();
  Graph g(repo);
  TreeStore trees(repo, false);
  uint32_t head = g.intern(*head_id);
  GN_TRY(g.parse_all());
  PathProbe probe(trees, split_path(path));
  std::vector<uint32_t> order = topological_order(g, head, true);
  // The prescribed newest-first walk converts the time of every commit that
  // holds the path, so one of them out of range fails the query even though
  // only the oldest one is answered.
  for (uint32_t n : order) {
    int64_t t = g.at(n).time;
    if (t >= kMinSeconds && t <= kMaxSeconds) continue;
    auto e = probe.at(g.at(n).tree);
    if (!e.ok()) return std::move(e).error();
    if (e->present) return commit_time_to_ms(t).error();
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto e = probe.at(g.at(*it).tree);
    if (!e.ok()) return std::move(e).error();
    if (e->present) return commit_time_to_ms(g.at(*it).time);
  }
  return not_found_error(kCreatedDateNotFound, path);
}

Result<std::optional<int64_t>> file_last_modified_date(git_repository* repo, std::string_view path) {
  auto m = last_modification(repo, path);
  if (!m.ok()) return std::move(m).error();
  if (!*m) return std::optional<int64_t>();
  return std::optional<int64_t>((*m)->committer_time_ms);
}

Result<int64_t> file_latest_modified_date(git_repository* repo, std::string_view path) {
  auto m = last_modification(repo, path);
  if (!m.ok()) return std::move(m).error();
  if (!*m) return not_found_error(kCommitNotFound, path);
  return (*m)->committer_time_ms;
}

Result<std::optional<LatestModification>> file_latest_modified(git_repository* repo, std::string_view path) {
  return latest_modification(repo, path);
}

}  // namespace gn
