// Trees as the history queries read them: entries compared by mode and id,
// trees read once per query and kept within a budget.
#pragma once

#include <git2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.h"
#include "core/result.h"
#include "history/store/counters.h"
#include "history/store/oid.h"
#include "history/store/pack_reader.h"
#include "history/store/packed_trees.h"
#include "history/store/tree_cache.h"

namespace gn::history {

// The mode libgit2 reports for an entry (git_tree_entry_filemode): old
// group-writable blob modes folded.
inline git_filemode_t normal_mode(uint32_t mode) {
  if ((mode & 0170000) == 0100000) return (mode & 0111) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  return static_cast<git_filemode_t>(mode);
}

struct Entry {
  bool present = false;
  git_object_t type = GIT_OBJECT_INVALID;
  git_filemode_t mode = GIT_FILEMODE_UNREADABLE;  // as the tree stores it
  git_oid id{};

  bool is_tree() const { return present && type == GIT_OBJECT_TREE; }
  bool is_blob() const { return present && type == GIT_OBJECT_BLOB; }
  bool is_leaf() const { return present && type != GIT_OBJECT_TREE; }
  // The same for a tree-to-tree diff, which compares the modes as stored
  // (100644 and 100664 differ).
  bool same(const Entry& o) const {
    return present == o.present && (!present || (mode == o.mode && oid_eq(id, o.id)));
  }
  // The same entry as git_tree_entry_bypath reports it (modes folded).
  bool same_reported(const Entry& o) const {
    return present == o.present && (!present || (normal_mode(mode) == normal_mode(o.mode) && oid_eq(id, o.id)));
  }
  Entry tree_only() const { return is_tree() ? *this : Entry{}; }
};

// An object read straight from the object database's backends, in their
// order, without libgit2's object cache; its hash is checked here. Null when
// no backend gives it or it fails the check (the caller then asks libgit2,
// whose answer or error counts).
struct RawObject {
  git_odb_backend* backend = nullptr;
  void* data = nullptr;
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  RawObject() = default;
  RawObject(const RawObject&) = delete;
  RawObject& operator=(const RawObject&) = delete;
  ~RawObject();
};

// One tree's entries, in the tree's (git's) order. The names point into the
// object's bytes, which the tree keeps.
struct TreeData {
  struct Item {
    const char* name;
    uint32_t name_len;
    git_filemode_t mode;
    git_oid id;
  };
  std::unique_ptr<RawObject> raw;  // the object, when read from a backend
  TreeHandle tree;                 // or libgit2's tree, when read through it
  size_t bytes = 0;
  // The entries, for all but `tree`: they, and the bytes of a tree our own
  // pack reader read, lie in the record's own allocation (see TreeStore).
  const Item* entries = nullptr;
  size_t count = 0;
  // The object's bytes, which the names point into (all but `tree`).
  const char* data = nullptr;
  // Whether the record holds its object's bytes itself (read by our pack
  // reader, checked against its id): it needs nothing else to stay valid.
  bool own_bytes = false;
  // Whether the entries are in git's order (fsck rejects a tree that is not).
  bool sorted = true;

  size_t size() const { return tree ? git_tree_entrycount(tree.get()) : count; }
  Item item(size_t i) const {
    if (!tree) return entries[i];
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
    Item it;
    it.name = git_tree_entry_name(e);
    it.name_len = static_cast<uint32_t>(std::strlen(it.name));
    it.mode = git_tree_entry_filemode_raw(e);
    git_oid_cpy(&it.id, git_tree_entry_id(e));
    return it;
  }
};

using TreeRef = std::shared_ptr<const TreeData>;

inline git_object_t type_of_mode(git_filemode_t mode) {
  switch (mode & 0170000) {
    case 0040000: return GIT_OBJECT_TREE;
    case 0160000: return GIT_OBJECT_COMMIT;
    default: return GIT_OBJECT_BLOB;
  }
}

inline Entry entry_of(const TreeData::Item& it) {
  Entry r;
  r.present = true;
  r.mode = it.mode;
  r.type = type_of_mode(it.mode);
  r.id = it.id;
  return r;
}

// Git's order of entries: names compared bytewise, a directory's as if it
// ended in '/'.
inline int item_cmp(const char* a, size_t la, bool a_dir, const char* b, size_t lb, bool b_dir) {
  size_t n = std::min(la, lb);
  // Neighbouring names mostly differ within their first bytes.
  size_t i = 0;
  while (i < n && i < 8 && a[i] == b[i]) ++i;
  if (i < n && i < 8) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  int c = i < n ? std::memcmp(a + i, b + i, n - i) : 0;
  if (c != 0) return c;
  unsigned char ca = la > n ? static_cast<unsigned char>(a[n]) : (a_dir ? '/' : 0);
  unsigned char cb = lb > n ? static_cast<unsigned char>(b[n]) : (b_dir ? '/' : 0);
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

inline int item_cmp(const TreeData::Item& a, const TreeData::Item& b) {
  return item_cmp(a.name, a.name_len, type_of_mode(a.mode) == GIT_OBJECT_TREE, b.name, b.name_len,
                  type_of_mode(b.mode) == GIT_OBJECT_TREE);
}

// The entry of that name in the tree as libgit2 finds it (and so
// git_tree_entry_bypath), absent when that finds none.
Entry entry_named(const TreeData& t, std::string_view name);

// What a tree costs a cache: its bytes and its parsed entries.
inline size_t cache_cost(const TreeData& t) { return t.bytes + t.count * sizeof(TreeData::Item) + 128; }

// Trees that the threads of one pass read, for one another: a pass meets
// most versions of a tree twice (at the commit that holds it and at its
// child), often in blocks that different threads take, whose own caches
// then read, inflate and check it again. Kept within a budget, least
// recently used dropped first, in shards that lock apart. Only trees that
// our pack reader read are kept: they hold their own bytes, checked against
// their ids, and no handle of the thread that read them.
class PassTrees {
 public:
  explicit PassTrees(size_t budget) : shard_budget_(std::max<size_t>(budget / kShards, 1)) {}
  TreeRef find(const git_oid& id) {
    Shard& s = shard(id);
    std::lock_guard<std::mutex> lock(s.mu);
    const TreeRef* hit = s.cache.find(id);
    return hit == nullptr ? nullptr : *hit;
  }
  void offer(const git_oid& id, const TreeRef& t) {
    if (!t || !t->own_bytes) return;
    Shard& s = shard(id);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.cache.find(id) != nullptr) return;
    s.cache.insert(id, t, cache_cost(*t), shard_budget_);
  }

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    std::mutex mu;
    TreeCache cache;
  };
  // The cache places ids by their first bytes; shards by their last one.
  Shard& shard(const git_oid& id) { return shards_[id.id[GIT_OID_SHA1_SIZE - 1] % kShards]; }
  std::array<Shard, kShards> shards_;
  size_t shard_budget_;
};

// Reads trees for one query and keeps the recently used ones within a
// budget until the query ends. Read directly from the object database's
// backends and parsed here, a tree bypasses libgit2's object cache, which
// would otherwise keep every version of a large directory (and verify each
// one's hash as it is read). Whatever is not read that way goes through
// git_tree_lookup, whose answer (or error) then counts.
class TreeStore {
 public:
  static constexpr size_t kBudget = size_t{32} << 20;

  // `direct`: read from the backends (queries over many paths, which meet
  // every version of every directory once); otherwise through libgit2's
  // object cache, which a Repository keeps from one query to the next.
  // `packs`: read what they hold with a reader of this store's own, which
  // takes no lock that other threads' stores take; its cache of delta bases
  // holds `reader_budget` bytes (by default half the budget).
  static constexpr size_t kHalfBudget = SIZE_MAX;
  TreeStore(git_repository* repo, bool direct, size_t budget = kBudget,
            std::shared_ptr<const PackSet> packs = nullptr, size_t reader_budget = kHalfBudget);
  ~TreeStore();
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  git_repository* repo() const { return repo_; }
  // The mean size of the trees read so far from the backends.
  size_t mean_read_bytes() const { return raw_reads_ == 0 ? 0 : raw_bytes_ / raw_reads_; }
  const std::shared_ptr<const PackSet>& packs() const { return packs_; }
  // Trees from `decoded` where it holds them; it must outlive every tree
  // this store hands out.
  void use_decoded(std::shared_ptr<const PackedTrees> decoded) { decoded_ = std::move(decoded); }
  const std::shared_ptr<const PackedTrees>& decoded() const { return decoded_; }
  // Whether our own pack reader gave nearly every tree read so far.
  bool mostly_packed() const { return raw_reads_ > 0 && packed_reads_ * 10 >= raw_reads_ * 9; }

  // Trees shared with the other threads of a pass (none: this store's
  // own only), asked after this store's cache.
  void share(std::shared_ptr<PassTrees> pass) { pass_ = std::move(pass); }
  const std::shared_ptr<PassTrees>& pass_trees() const { return pass_; }

  Result<TreeRef> get(const git_oid& id);
  // Any object's bytes, read and hash-checked here; false when neither our
  // pack reader nor a backend gives it cleanly (ask libgit2 then).
  bool read_object(const git_oid& id, std::vector<char>& data, git_object_t& type);

 private:
  std::shared_ptr<TreeData> read_raw(const git_oid& id, Source& from);
  // A record of the tree `data` holds, with its entries (and, with `copy`,
  // those bytes) in the record's allocation; null when it does not parse.
  std::shared_ptr<TreeData> parsed(const char* data, size_t len, bool copy);
  Result<std::shared_ptr<TreeData>> from_libgit2(const git_oid& id);

  git_repository* repo_;
  OdbHandle odb_;
  size_t budget_;
  std::shared_ptr<const PackSet> packs_;
  std::unique_ptr<PackReader> reader_;
  std::shared_ptr<const PackedTrees> decoded_;
  size_t packed_reads_ = 0;
  size_t raw_reads_ = 0;
  size_t raw_bytes_ = 0;
  uint64_t served_[kSources] = {};  // added to the process's counts at the end
  uint64_t pass_hits_ = 0;          // likewise
  TreeCache cache_;
  std::shared_ptr<PassTrees> pass_;
  std::vector<TreeData::Item> scratch_;  // one tree's entries while parsing
};

// The comparisons below keep their own stack on the heap: trees may nest
// deeper than a thread's stack allows.

// Whether a tree holds a non-tree entry at any depth (a diff against nothing
// would list it).
Result<bool> tree_has_leaf(TreeStore& trees, const git_oid& id);

// Whether a tree-to-tree diff would list a delta at or below an entry that
// is `a` on one side and `b` on the other.
Result<bool> leaves_differ(TreeStore& trees, const Entry& a, const Entry& b);

// Whether a tree-to-tree diff between the trees `a` and `b` lists anything.
Result<bool> trees_differ(TreeStore& trees, const git_oid& a, const git_oid& b);

}  // namespace gn::history
