#include "history/path_probe.h"

namespace gn::history {

// The entry named by the path's segment at `level` in the tree `tree_id`.
Result<Entry> PathProbe::read_named(const git_oid& tree_id, size_t level) {
  if (shared_ != nullptr) {
    if (TreeRef t = shared_->find(tree_id)) {
      ++shared_hits_.n;
      return entry_named(*t, path_.seg(level));
    }
  }
  GN_ASSIGN(t, trees_.get(tree_id));
  if (shared_ != nullptr) shared_->offer(tree_id, t);
  return entry_named(*t, path_.seg(level));
}

namespace {

// A libgit2 error as the call that gave it would have reported it with -1:
// the same text without its code.
GitError without_code(GitError e) {
  if (e.code == GitErrorCode::GenericError) return e;
  std::string suffix = std::string("; code=") + git_error_code_name(e.code) + " (";
  size_t at = e.message.rfind(suffix);
  if (at != std::string::npos && e.message.back() == ')') e.message.resize(at);
  e.code = GitErrorCode::GenericError;
  return e;
}

}  // namespace

// Level by level down from `tree_id`, then each level's answer memoised on
// the way back up.
Result<Entry> PathProbe::resolve(const git_oid& tree_id, size_t level, bool as_bypath) {
  if (!path_.matchable()) return Entry{};
  std::vector<git_oid> visited;
  git_oid at = tree_id;
  Entry value;
  size_t l = level;
  while (true) {
    if (const Entry* hit = memo(l).find(at)) {
      value = *hit;
      break;
    }
    auto named_entry = read_named(at, l);
    if (!named_entry.ok()) {
      if (as_bypath && l > 0) return without_code(std::move(named_entry).error());
      return named_entry;
    }
    const Entry e = *named_entry;
    visited.push_back(at);
    if (path_.last(l)) {
      value = path_.dir_only() ? e.tree_only() : e;
      break;
    }
    if (!e.is_tree()) {
      value = Entry{};
      break;
    }
    at = e.id;
    ++l;
  }
  for (size_t k = visited.size(); k-- > 0;) memo(level + k).store(visited[k], value);
  return value;
}

// The entry named by the path's segment at `level` in the tree `tree_id`.
// Walks compare each commit's tree with its parent's and then the
// parent's with its own parent's, so every tree comes twice in a row.
Result<Entry> PathProbe::named(const git_oid& tree_id, size_t level) {
  if (const Entry* hit = named_memo(level).find(tree_id)) return *hit;
  auto e = read_named(tree_id, level);
  if (!e.ok()) return e;
  named_memo(level).store(tree_id, *e);
  return e;
}

Result<bool> PathProbe::changed_at(const git_oid& a0, const git_oid& b0, size_t level) {
  git_oid a = a0, b = b0;
  for (;; ++level) {
    if (oid_eq(a, b)) return false;
    Entry ea, eb;
    {
      GN_ASSIGN(ra, named(a, level));
      ea = ra;
      GN_ASSIGN(rb, named(b, level));
      eb = rb;
    }
    if (path_.last(level)) {
      if (path_.dir_only()) return leaves_differ(trees_, ea.tree_only(), eb.tree_only());
      return leaves_differ(trees_, ea, eb);
    }
    if (ea.is_tree() && eb.is_tree()) {
      a = ea.id;
      b = eb.id;
      continue;
    }
    if (!ea.is_tree() && !eb.is_tree()) return false;
    GN_ASSIGN(rest, resolve(ea.is_tree() ? ea.id : eb.id, level + 1));
    return leaves_differ(trees_, rest, Entry{});
  }
}

}  // namespace gn::history
