#include "history/path_probe.h"

namespace gn::history {

// The entry named by the path's segment at `level` in the tree `tree_id`.
Result<Entry> PathProbe::read_named(const git_oid& tree_id, size_t level) {
  auto t = trees_.get(tree_id);
  if (!t.ok()) return std::move(t).error();
  return entry_named(**t, path_.segs[level]);
}

Result<Entry> PathProbe::resolve(const git_oid& tree_id, size_t level) {
  if (!path_.matchable) return Entry{};
  if (const Entry* hit = memo_[level].find(tree_id)) return *hit;
  auto named_entry = read_named(tree_id, level);
  if (!named_entry.ok()) return named_entry;
  Entry e = *named_entry;
  Entry value;
  if (level + 1 == path_.segs.size()) {
    value = path_.dir_only ? e.tree_only() : e;
  } else if (e.is_tree()) {
    auto r = resolve(e.id, level + 1);
    if (!r.ok()) return r;
    value = *r;
  }
  memo_[level].store(tree_id, value);
  return value;
}

// The entry named by the path's segment at `level` in the tree `tree_id`.
// Walks compare each commit's tree with its parent's and then the
// parent's with its own parent's, so every tree comes twice in a row.
Result<Entry> PathProbe::named(const git_oid& tree_id, size_t level) {
  if (const Entry* hit = named_[level].find(tree_id)) return *hit;
  auto e = read_named(tree_id, level);
  if (!e.ok()) return e;
  named_[level].store(tree_id, *e);
  return e;
}

Result<bool> PathProbe::changed_at(const git_oid& a, const git_oid& b, size_t level) {
  if (oid_eq(a, b)) return false;
  Entry ea, eb;
  {
    auto ra = named(a, level);
    if (!ra.ok()) return std::move(ra).error();
    ea = *ra;
    auto rb = named(b, level);
    if (!rb.ok()) return std::move(rb).error();
    eb = *rb;
  }
  if (level + 1 == path_.segs.size()) {
    if (path_.dir_only) return leaves_differ(trees_, ea.tree_only(), eb.tree_only());
    return leaves_differ(trees_, ea, eb);
  }
  if (ea.is_tree() && eb.is_tree()) return changed_at(ea.id, eb.id, level + 1);
  if (!ea.is_tree() && !eb.is_tree()) return false;
  auto rest = resolve(ea.is_tree() ? ea.id : eb.id, level + 1);
  if (!rest.ok()) return std::move(rest).error();
  return leaves_differ(trees_, *rest, Entry{});
}

}  // namespace gn::history
