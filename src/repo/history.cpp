// File-history queries over the commits reachable from HEAD.
//
// Every walk visits commits in the order libgit2's revision walker gives for
// the sorting the query prescribes (topological with time, newest first; or
// topological, oldest first). The walker itself prepares its order by reading
// the whole history first, so the single-path "newest change" queries run
// their own replica of its ordering that reads commits only as far as needed
// (see NewestFirst). Commits are compared with their parents entry by entry
// along the requested path, skipping every subtree whose id is unchanged.
#include "repo/history.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <queue>
#include <system_error>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>

#include <git2/sys/errors.h>
#include <git2/sys/odb_backend.h>

#include "binding/handle.h"
#include "repo/pack_reader.h"
#include "repo/repo_path.h"

namespace gn {

namespace {

// The first and the last representable second (262142-12-31T23:59:59Z).
constexpr int64_t kMinSeconds = -8334601315200LL;
constexpr int64_t kMaxSeconds = 8210266876799LL;

constexpr const char* kCreatedDateNotFound = "Failed to get created date for [";
constexpr const char* kCommitNotFound = "Failed to get commit for [";

GitError not_found_error(const char* prefix, std::string_view path) {
  std::string m(prefix);
  m += path;
  m += ']';
  return GitError{std::move(m), GitErrorCode::GenericError};
}

bool oid_eq(const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; }

struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return oid_eq(a, b); }
};

// ---------------------------------------------------------------- paths

// A requested path split at '/'. Paths are names, not patterns: each segment
// is looked up literally, level by level, as git_tree_entry_bypath does.
struct RepoPath {
  std::vector<std::string> segs;
  bool dir_only = false;  // written with a trailing '/': names a directory only
  bool matchable = true;  // an empty segment ("a//b") names no entry
};

RepoPath split_path(std::string_view p) {
  RepoPath r;
  if (!p.empty() && p.back() == '/') {
    r.dir_only = true;
    p.remove_suffix(1);
  }
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view s = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (s.empty()) r.matchable = false;
    r.segs.emplace_back(s);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return r;
}

// The repository-relative path check, before any walk.
Status check_path_status(std::string_view path) {
  auto r = repo_relative_path(path);
  if (!r.ok()) return std::move(r).error();
  return {};
}

// ---------------------------------------------------------------- trees

struct Entry {
  bool present = false;
  git_object_t type = GIT_OBJECT_INVALID;
  git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
  git_oid id{};

  bool is_tree() const { return present && type == GIT_OBJECT_TREE; }
  bool is_blob() const { return present && type == GIT_OBJECT_BLOB; }
  bool is_leaf() const { return present && type != GIT_OBJECT_TREE; }
  bool same(const Entry& o) const {
    return present == o.present && (!present || (mode == o.mode && oid_eq(id, o.id)));
  }
  Entry tree_only() const { return is_tree() ? *this : Entry{}; }
};

// An object read straight from the object database's backends, in their
// order, without libgit2's object cache and hash check; null when no backend
// gives it (the caller then asks libgit2, whose answer or error counts).
struct RawObject {
  git_odb_backend* backend = nullptr;
  void* data = nullptr;
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  RawObject() = default;
  RawObject(const RawObject&) = delete;
  RawObject& operator=(const RawObject&) = delete;
  ~RawObject() {
    if (backend != nullptr) git_odb_backend_data_free(backend, data);
  }
};

std::unique_ptr<RawObject> read_raw_object(git_odb* odb, const git_oid& id) {
  if (odb == nullptr) return nullptr;
  size_t n = git_odb_num_backends(odb);
  for (size_t i = 0; i < n; ++i) {
    git_odb_backend* b = nullptr;
    if (git_odb_get_backend(&b, odb, i) < 0 || b == nullptr || b->read == nullptr) continue;
    auto o = std::make_unique<RawObject>();
    int rc = b->read(&o->data, &o->len, &o->type, b, &id);
    if (rc == 0) {
      o->backend = b;
      return o;
    }
    git_error_clear();
    if (rc != GIT_ENOTFOUND && rc != GIT_PASSTHROUGH) return nullptr;
  }
  return nullptr;
}

git_odb* repository_odb(git_repository* repo) {
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) < 0) {
    (void)last_git_error(-1);
    return nullptr;
  }
  return odb;
}

using OdbHandle = Handle<git_odb, git_odb_free>;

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
  std::vector<char> packed;        // or from the packs by our own reader
  TreeHandle tree;                 // or libgit2's tree, when read through it
  size_t bytes = 0;
  std::vector<Item> items;  // for `raw` and `packed` only

  size_t size() const { return tree ? git_tree_entrycount(tree.get()) : items.size(); }
  Item item(size_t i) const {
    if (!tree) return items[i];
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
    Item it;
    it.name = git_tree_entry_name(e);
    it.name_len = static_cast<uint32_t>(std::strlen(it.name));
    it.mode = git_tree_entry_filemode(e);
    git_oid_cpy(&it.id, git_tree_entry_id(e));
    return it;
  }
};

git_object_t type_of_mode(git_filemode_t mode) {
  switch (mode & 0170000) {
    case 0040000: return GIT_OBJECT_TREE;
    case 0160000: return GIT_OBJECT_COMMIT;
    default: return GIT_OBJECT_BLOB;
  }
}

// The mode libgit2 reports for an entry (old group-writable modes folded).
git_filemode_t normal_mode(uint32_t mode) {
  if ((mode & 0170000) == 0100000) return (mode & 0111) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  return static_cast<git_filemode_t>(mode);
}

Entry entry_of(const TreeData::Item& it) {
  Entry r;
  r.present = true;
  r.mode = it.mode;
  r.type = type_of_mode(it.mode);
  r.id = it.id;
  return r;
}

// Git's order of entries: names compared bytewise, a directory's as if it
// ended in '/'.
int item_cmp(const char* a, size_t la, bool a_dir, const char* b, size_t lb, bool b_dir) {
  size_t n = std::min(la, lb);
  int c = std::memcmp(a, b, n);
  if (c != 0) return c;
  unsigned char ca = la > n ? static_cast<unsigned char>(a[n]) : (a_dir ? '/' : 0);
  unsigned char cb = lb > n ? static_cast<unsigned char>(b[n]) : (b_dir ? '/' : 0);
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

int item_cmp(const TreeData::Item& a, const TreeData::Item& b) {
  return item_cmp(a.name, a.name_len, type_of_mode(a.mode) == GIT_OBJECT_TREE, b.name, b.name_len,
                  type_of_mode(b.mode) == GIT_OBJECT_TREE);
}

Entry entry_named(const TreeData& t, const std::string& name) {
  if (t.tree) {
    const git_tree_entry* e = git_tree_entry_byname(t.tree.get(), name.c_str());
    if (e == nullptr) return Entry{};
    Entry r;
    r.present = true;
    r.mode = git_tree_entry_filemode(e);
    r.type = git_tree_entry_type(e);
    git_oid_cpy(&r.id, git_tree_entry_id(e));
    return r;
  }
  // The name is where a file or a directory of that name would sort.
  for (bool dir : {false, true}) {
    size_t lo = 0, hi = t.items.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      const TreeData::Item& it = t.items[mid];
      int c = item_cmp(it.name, it.name_len, type_of_mode(it.mode) == GIT_OBJECT_TREE, name.data(), name.size(), dir);
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    if (lo < t.items.size()) {
      const TreeData::Item& it = t.items[lo];
      if (it.name_len == name.size() && std::memcmp(it.name, name.data(), name.size()) == 0) return entry_of(it);
    }
  }
  return Entry{};
}

// Trees by id, the least recently used dropped beyond a budget. An open
// addressing table over the ids' first bytes (ids are uniformly spread) and
// an LRU list threaded through one slot array: no allocation per lookup.
class TreeCache {
 public:
  TreeCache() : table_(kInitial, kNone) {}

  const std::shared_ptr<const TreeData>* find(const git_oid& id) {
    size_t mask = table_.size() - 1;
    for (size_t i = home(id) & mask;; i = (i + 1) & mask) {
      uint32_t s = table_[i];
      if (s == kNone) return nullptr;
      if (oid_eq(slots_[s].id, id)) {
        touch(s);
        return &slots_[s].tree;
      }
    }
  }

  // Adds a tree not held yet, then drops the oldest beyond `budget` (never
  // the one just added).
  void insert(const git_oid& id, std::shared_ptr<const TreeData> tree, size_t cost, size_t budget) {
    if ((count_ + 1) * 2 > table_.size()) grow();
    uint32_t s;
    if (!free_.empty()) {
      s = free_.back();
      free_.pop_back();
    } else {
      s = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[s];
    git_oid_cpy(&slot.id, &id);
    slot.tree = std::move(tree);
    slot.cost = cost;
    link_front(s);
    place(s);
    ++count_;
    used_ += cost;
    while (used_ > budget && count_ > 1) evict(tail_);
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  static constexpr size_t kInitial = 1024;
  struct Slot {
    git_oid id{};
    std::shared_ptr<const TreeData> tree;
    size_t cost = 0;
    uint32_t prev = kNone, next = kNone;
  };

  static size_t home(const git_oid& id) {
    uint64_t h;
    std::memcpy(&h, id.id, sizeof h);
    return static_cast<size_t>(h);
  }

  void place(uint32_t s) {
    size_t mask = table_.size() - 1;
    size_t i = home(slots_[s].id) & mask;
    while (table_[i] != kNone) i = (i + 1) & mask;
    table_[i] = s;
  }

  void grow() {
    std::vector<uint32_t> old(table_.size() * 2, kNone);
    table_.swap(old);
    for (uint32_t s : old) {
      if (s != kNone) place(s);
    }
  }

  // Removes slot `s` from the table, shifting later entries of its probe
  // run back so that no lookup stops early.
  void unplace(uint32_t s) {
    size_t mask = table_.size() - 1;
    size_t i = home(slots_[s].id) & mask;
    while (table_[i] != s) i = (i + 1) & mask;
    table_[i] = kNone;
    for (size_t j = (i + 1) & mask; table_[j] != kNone; j = (j + 1) & mask) {
      size_t k = home(slots_[table_[j]].id) & mask;
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      table_[i] = table_[j];
      table_[j] = kNone;
      i = j;
    }
  }

  void unlink(uint32_t s) {
    Slot& x = slots_[s];
    if (x.prev != kNone) slots_[x.prev].next = x.next;
    else head_ = x.next;
    if (x.next != kNone) slots_[x.next].prev = x.prev;
    else tail_ = x.prev;
    x.prev = x.next = kNone;
  }

  void link_front(uint32_t s) {
    Slot& x = slots_[s];
    x.prev = kNone;
    x.next = head_;
    if (head_ != kNone) slots_[head_].prev = s;
    head_ = s;
    if (tail_ == kNone) tail_ = s;
  }

  void touch(uint32_t s) {
    if (head_ == s) return;
    unlink(s);
    link_front(s);
  }

  void evict(uint32_t s) {
    unplace(s);
    unlink(s);
    used_ -= slots_[s].cost;
    slots_[s].tree.reset();
    free_.push_back(s);
    --count_;
  }

  std::vector<uint32_t> table_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint32_t head_ = kNone, tail_ = kNone;
  size_t count_ = 0;
  size_t used_ = 0;
};

// Reads trees for one query and keeps the recently used ones within a
// budget until the query ends. Read directly from the object database's
// backends and parsed here, a tree bypasses libgit2's object cache, which
// would otherwise keep every version of a large directory (and verify each
// one's hash as it is read). Whatever is not read that way goes through
// git_tree_lookup, whose answer (or error) then counts.
class TreeStore {
 public:
  // `direct`: read from the backends (queries over many paths, which meet
  // every version of every directory once); otherwise through libgit2's
  // object cache, which a Repository keeps from one query to the next.
  // `packs`: read what they hold with a reader of this store's own, which
  // takes no lock that other threads' stores take.
  TreeStore(git_repository* repo, bool direct, size_t budget = kBudget,
            std::shared_ptr<const PackSet> packs = nullptr)
      : repo_(repo), odb_(direct ? repository_odb(repo) : nullptr), budget_(budget) {
    if (odb_ != nullptr && packs != nullptr) {
      packs_ = std::move(packs);
      reader_ = std::make_unique<PackReader>(packs_, budget / 2);
    }
  }
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  git_repository* repo() const { return repo_; }
  // The mean size of the trees read so far from the backends.
  size_t mean_read_bytes() const { return raw_reads_ == 0 ? 0 : raw_bytes_ / raw_reads_; }
  const std::shared_ptr<const PackSet>& packs() const { return packs_; }
  void stop_own_reads() {
    reader_.reset();
    packs_.reset();
  }
  // Whether our own pack reader gave nearly every tree read so far.
  bool mostly_packed() const { return raw_reads_ > 0 && packed_reads_ * 10 >= raw_reads_ * 9; }

  Result<std::shared_ptr<const TreeData>> get(const git_oid& id) {
    if (odb_ == nullptr) {
      auto r = from_libgit2(id);
      if (!r.ok()) return std::move(r).error();
      return std::shared_ptr<const TreeData>(std::move(r).value());
    }
    if (const std::shared_ptr<const TreeData>* hit = cache_.find(id)) return *hit;
    std::shared_ptr<TreeData> t = read_raw(id);
    if (t) {
      ++raw_reads_;
      raw_bytes_ += t->bytes;
      // Our reader's small delta-base cache loses to libgit2's on the long
      // delta chains of large trees, which the first reads show.
      if (reader_ && raw_reads_ == 64 && mean_read_bytes() >= kOwnReadsMaxMean) stop_own_reads();
    } else {
      auto r = from_libgit2(id);
      if (!r.ok()) return std::move(r).error();
      t = std::move(r).value();
    }
    size_t cost = t->bytes + t->items.size() * sizeof(TreeData::Item) + 128;
    cache_.insert(id, t, cost, budget_);
    return std::shared_ptr<const TreeData>(std::move(t));
  }

 public:
  static constexpr size_t kBudget = size_t{32} << 20;
  static constexpr size_t kOwnReadsMaxMean = size_t{4} << 10;

 private:

  std::shared_ptr<TreeData> read_raw(const git_oid& id) {
    if (reader_) {
      auto t = std::make_shared<TreeData>();
      git_object_t type = GIT_OBJECT_INVALID;
      if (reader_->read(id, t->packed, type) && type == GIT_OBJECT_TREE) {
        t->bytes = t->packed.size();
        if (parse(*t, t->packed.data(), t->bytes)) {
          ++packed_reads_;
          return t;
        }
      }
    }
    auto o = read_raw_object(odb_.get(), id);
    if (!o || o->type != GIT_OBJECT_TREE) return nullptr;
    auto t = std::make_shared<TreeData>();
    t->bytes = o->len;
    const char* data = static_cast<const char*>(o->data);
    t->raw = std::move(o);
    if (!parse(*t, data, t->bytes)) return nullptr;
    return t;
  }

  // The raw form: "<octal mode> <name>\0<id>" per entry. Anything unusual is
  // left to libgit2.
  static bool parse(TreeData& t, const char* data, size_t len) {
    t.items.reserve(len / 28 + 1);
    const char* p = data;
    const char* end = p + len;
    while (p < end) {
      uint32_t mode = 0;
      const char* q = p;
      while (q < end && *q >= '0' && *q <= '7') mode = mode * 8 + static_cast<uint32_t>(*q++ - '0');
      if (q == p || q >= end || *q != ' ' || mode > 0177777) return false;
      const char* name = ++q;
      const char* nul = static_cast<const char*>(std::memchr(name, 0, static_cast<size_t>(end - name)));
      if (nul == nullptr || nul == name || end - (nul + 1) < GIT_OID_SHA1_SIZE) return false;
      TreeData::Item it;
      it.name = name;
      it.name_len = static_cast<uint32_t>(nul - name);
      it.mode = normal_mode(mode);
      std::memset(&it.id, 0, sizeof it.id);
      std::memcpy(it.id.id, nul + 1, GIT_OID_SHA1_SIZE);
      t.items.push_back(it);
      p = nul + 1 + GIT_OID_SHA1_SIZE;
    }
    return true;
  }

  Result<std::shared_ptr<TreeData>> from_libgit2(const git_oid& id) {
    git_tree* tree = nullptr;
    GN_GIT(git_tree_lookup(&tree, repo_, &id));
    auto t = std::make_shared<TreeData>();
    t->tree.reset(tree);
    t->bytes = 0;
    return t;
  }

  git_repository* repo_;
  OdbHandle odb_;
  size_t budget_;
  std::shared_ptr<const PackSet> packs_;
  std::unique_ptr<PackReader> reader_;
  size_t packed_reads_ = 0;
  size_t raw_reads_ = 0;
  size_t raw_bytes_ = 0;
  TreeCache cache_;
};

using TreeRef = std::shared_ptr<const TreeData>;

// Whether a tree holds a non-tree entry at any depth (a diff against nothing
// would list it).
Result<bool> tree_has_leaf(TreeStore& trees, const git_oid& id) {
  auto t = trees.get(id);
  if (!t.ok()) return std::move(t).error();
  TreeRef tree = *t;
  for (size_t i = 0; i < tree->size(); ++i) {
    if (type_of_mode(tree->item(i).mode) != GIT_OBJECT_TREE) return true;
  }
  for (size_t i = 0; i < tree->size(); ++i) {
    TreeData::Item it = tree->item(i);
    if (type_of_mode(it.mode) != GIT_OBJECT_TREE) continue;
    auto r = tree_has_leaf(trees, it.id);
    if (!r.ok() || *r) return r;
  }
  return false;
}

Result<bool> trees_differ(TreeStore& trees, const git_oid& a, const git_oid& b);

// Whether a tree-to-tree diff would list a delta at or below an entry that
// is `a` on one side and `b` on the other.
Result<bool> leaves_differ(TreeStore& trees, const Entry& a, const Entry& b) {
  if (a.same(b)) return false;
  if (a.is_tree() && b.is_tree()) return trees_differ(trees, a.id, b.id);
  if (a.is_leaf() || b.is_leaf()) return true;
  const Entry& t = a.is_tree() ? a : b;
  if (!t.present) return false;
  return tree_has_leaf(trees, t.id);
}

// Trees with different ids nearly always differ in a file; only empty
// subtrees or unusual encodings make them equal for a diff.
Result<bool> trees_differ(TreeStore& trees, const git_oid& a, const git_oid& b) {
  if (oid_eq(a, b)) return false;
  auto ra = trees.get(a);
  if (!ra.ok()) return std::move(ra).error();
  auto rb = trees.get(b);
  if (!rb.ok()) return std::move(rb).error();
  TreeRef ta = *ra, tb = *rb;
  size_t na = ta->size(), nb = tb->size();
  size_t i = 0, j = 0;
  while (i < na || j < nb) {
    int cmp = i == na ? 1 : j == nb ? -1 : item_cmp(ta->item(i), tb->item(j));
    Result<bool> r = false;
    if (cmp == 0) {
      r = leaves_differ(trees, entry_of(ta->item(i)), entry_of(tb->item(j)));
      ++i;
      ++j;
    } else if (cmp < 0) {
      r = leaves_differ(trees, entry_of(ta->item(i)), Entry{});
      ++i;
    } else {
      r = leaves_differ(trees, Entry{}, entry_of(tb->item(j)));
      ++j;
    }
    if (!r.ok() || *r) return r;
  }
  return false;
}

// Resolves one path in many trees. Consecutive commits share most subtrees,
// so the last few answers per level are kept by tree id.
class PathProbe {
 public:
  PathProbe(TreeStore& trees, RepoPath path)
      : trees_(trees), path_(std::move(path)), memo_(path_.segs.size()), named_(path_.segs.size()) {}

  const RepoPath& path() const { return path_; }

  // The entry at the path in the tree `root`, absent when the tree does not
  // hold it (an intermediate segment that is not a directory holds nothing).
  Result<Entry> at(const git_oid& root) { return resolve(root, 0); }

  // Whether a diff between the trees `a` and `b` has a delta at the path or
  // below it.
  Result<bool> changed(const git_oid& a, const git_oid& b) {
    if (!path_.matchable) return false;
    return changed_at(a, b, 0);
  }

 private:
  static constexpr size_t kWays = 4;
  struct Slot {
    git_oid tree{};
    Entry value;
    bool used = false;
  };
  struct Level {
    std::array<Slot, kWays> slots;
    size_t next = 0;
    const Entry* find(const git_oid& tree) const {
      for (const Slot& s : slots) {
        if (s.used && oid_eq(s.tree, tree)) return &s.value;
      }
      return nullptr;
    }
    void store(const git_oid& tree, const Entry& value) {
      Slot& s = slots[next];
      next = (next + 1) % kWays;
      s.tree = tree;
      s.value = value;
      s.used = true;
    }
  };

  // The entry named by the path's segment at `level` in the tree `tree_id`.
  Result<Entry> read_named(const git_oid& tree_id, size_t level) {
    auto t = trees_.get(tree_id);
    if (!t.ok()) return std::move(t).error();
    return entry_named(**t, path_.segs[level]);
  }

  Result<Entry> resolve(const git_oid& tree_id, size_t level) {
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
  Result<Entry> named(const git_oid& tree_id, size_t level) {
    if (const Entry* hit = named_[level].find(tree_id)) return *hit;
    auto e = read_named(tree_id, level);
    if (!e.ok()) return e;
    named_[level].store(tree_id, *e);
    return e;
  }

  Result<bool> changed_at(const git_oid& a, const git_oid& b, size_t level) {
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

  TreeStore& trees_;
  RepoPath path_;
  std::vector<Level> memo_;
  std::vector<Level> named_;
};

// ---------------------------------------------------------------- commits

struct Node {
  git_oid id{};
  git_oid tree{};
  int64_t time = 0;
  uint32_t parents_at = 0;
  uint32_t nparents = 0;
  bool parsed = false;
};

// The commits met so far, each with its parents (as libgit2 parses them,
// grafts and shallow boundaries included), tree and committer time.
class Graph {
 public:
  explicit Graph(git_repository* repo) : repo_(repo) {}

  git_repository* repo() const { return repo_; }
  size_t size() const { return nodes_.size(); }
  size_t unparsed() const { return nodes_.size() - parsed_; }
  const Node& at(uint32_t i) const { return nodes_[i]; }
  uint32_t parent(uint32_t i, uint32_t k) const { return parents_[nodes_[i].parents_at + k]; }

  uint32_t intern(const git_oid& id) {
    auto it = index_.find(id);
    if (it != index_.end()) return it->second;
    uint32_t i = static_cast<uint32_t>(nodes_.size());
    Node n;
    git_oid_cpy(&n.id, &id);
    nodes_.push_back(n);
    index_.emplace(id, i);
    return i;
  }

  Status parse(uint32_t i) {
    if (nodes_[i].parsed) return {};
    Node n = nodes_[i];
    scratch_.clear();
    {
      git_commit* c = nullptr;
      GN_GIT(git_commit_lookup(&c, repo_, &n.id));
      CommitHandle owner(c);
      git_oid_cpy(&n.tree, git_commit_tree_id(c));
      n.time = git_commit_time(c);
      for (uint32_t k = 0; k < git_commit_parentcount(c); ++k) scratch_.push_back(*git_commit_parent_id(c, k));
    }
    n.nparents = static_cast<uint32_t>(scratch_.size());
    n.parents_at = static_cast<uint32_t>(parents_.size());
    for (const git_oid& p : scratch_) {
      uint32_t pi = intern(p);
      parents_.push_back(pi);
    }
    n.parsed = true;
    nodes_[i] = n;
    ++parsed_;
    return {};
  }

  // Reads every commit reachable from the ones met so far.
  Status parse_all() {
    for (uint32_t i = 0; i < nodes_.size(); ++i) GN_TRY(parse(i));
    return {};
  }

  Result<FileModification> describe(uint32_t i) {
    git_commit* c = nullptr;
    GN_GIT(git_commit_lookup(&c, repo_, &nodes_[i].id));
    CommitHandle owner(c);
    return file_modification_from_commit(c);
  }

 private:
  git_repository* repo_;
  std::vector<git_oid> scratch_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> parents_;
  std::unordered_map<git_oid, uint32_t, OidHash, OidEq> index_;
  size_t parsed_ = 0;
};

// The commit HEAD names. The revision walker is asked first so that an
// unborn or broken HEAD fails exactly as the walk would.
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

// libgit2's priority queue (a binary heap over a vector, newest commit time
// first), reproduced step for step: which of two commits with equal times
// comes out first depends on the heap's shape, and the orders must match.
// Without a comparison it is a stack, as libgit2's is.
class CommitQueue {
 public:
  CommitQueue(const Graph& g, bool by_time) : g_(g), by_time_(by_time) {}
  bool empty() const { return v_.empty(); }

  void insert(uint32_t x) {
    v_.push_back(x);
    if (by_time_) up(v_.size() - 1);
  }

  uint32_t pop() {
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

 private:
  int cmp(uint32_t a, uint32_t b) const {
    int64_t ta = g_.at(a).time, tb = g_.at(b).time;
    if (ta < tb) return 1;
    if (ta > tb) return -1;
    return 0;
  }
  void up(size_t el) {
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
  void down(size_t el) {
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

  const Graph& g_;
  bool by_time_;
  std::vector<uint32_t> v_;
};

// The topological order of the whole (parsed) history from `head`, children
// before parents: with `by_time`, the order of sorting 3 (topological and
// time); without, the order that sorting 5 (topological, reverse) reverses.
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

// Newest first in the order of sorting 3, reading commits lazily.
//
// libgit2 emits a commit once all its children are emitted, taking the
// newest of the ready ones. A commit's children are known for certain only
// when no unread commit can be one of them: when every commit is read, or
// when a single commit is left unread and no root commit has been read (then
// every read commit descends from the unread one, and an unread child would
// make a cycle). Until then the walk reads further ahead, newest first.
class NewestFirst {
 public:
  explicit NewestFirst(Graph& g) : g_(g), queue_(g, true) {}

  Status start(const git_oid& head) {
    uint32_t h = g_.intern(head);
    grow();
    refer(h, std::numeric_limits<int64_t>::max());
    state_[h] = kQueued;
    queue_.insert(h);
    return {};
  }

  // The next commit, read; none at the end of the history.
  Result<std::optional<uint32_t>> next() {
    if (last_) {
      uint32_t n = *last_;
      last_.reset();
      GN_TRY(release_parents(n));
    }
    if (queue_.empty()) return std::optional<uint32_t>();
    uint32_t n = queue_.pop();
    GN_TRY(read(n));
    state_[n] = kEmitted;
    last_ = n;
    return std::optional<uint32_t>(n);
  }

  // Reads a commit met as a parent, possibly ahead of its turn.
  Status read(uint32_t i) {
    if (seen_[i] == kRead) return {};
    GN_TRY(g_.parse(i));
    grow();
    seen_[i] = kRead;
    --unread_;
    const Node& n = g_.at(i);
    if (n.nparents == 0) root_read_ = true;
    int64_t t = n.time;
    for (uint32_t k = 0; k < g_.at(i).nparents; ++k) {
      uint32_t p = g_.parent(i, k);
      ++waiting_[p];
      refer(p, t);
    }
    return {};
  }

 private:
  enum : uint8_t { kUnready = 0, kQueued = 1, kEmitted = 2 };
  enum : uint8_t { kUnseen = 0, kReferred = 1, kRead = 2 };

  void grow() {
    waiting_.resize(g_.size(), 0);
    state_.resize(g_.size(), kUnready);
    seen_.resize(g_.size(), kUnseen);
  }

  void refer(uint32_t p, int64_t key) {
    if (seen_[p] == kRead) return;
    if (seen_[p] == kUnseen) {
      seen_[p] = kReferred;
      ++unread_;
    }
    frontier_.push({key, p});
  }

  bool children_known() const { return unread_ == 0 || (!root_read_ && unread_ == 1); }

  // Reads the unread commit with the newest known child; false when none is
  // left.
  Result<bool> read_ahead() {
    while (!frontier_.empty()) {
      uint32_t i = frontier_.top().second;
      frontier_.pop();
      if (seen_[i] == kRead) continue;
      GN_TRY(read(i));
      return true;
    }
    return false;
  }

  Status release_parents(uint32_t n) {
    for (uint32_t k = 0; k < g_.at(n).nparents; ++k) {
      uint32_t p = g_.parent(n, k);
      if (state_[p] == kEmitted) continue;
      if (--waiting_[p] != 0) continue;
      // All known children are out; make sure there is no unknown one.
      while (waiting_[p] == 0 && !children_known()) {
        auto more = read_ahead();
        if (!more.ok()) return std::move(more).error();
        if (!*more) break;
      }
      if (waiting_[p] == 0) {
        state_[p] = kQueued;
        queue_.insert(p);
      }
    }
    return {};
  }

  Graph& g_;
  CommitQueue queue_;
  std::vector<uint32_t> waiting_;  // known children not yet emitted
  std::vector<uint8_t> state_;
  std::vector<uint8_t> seen_;
  size_t unread_ = 0;  // commits referred to but not read
  std::priority_queue<std::pair<int64_t, uint32_t>> frontier_;  // unread commits, by their newest child
  bool root_read_ = false;
  std::optional<uint32_t> last_;
};

// ---------------------------------------------------------------- single path

// The newest commit that changed the path: a single-parent commit whose
// tree differs from its parent's at or below the path, or a root commit that
// holds it. Merges never count.
Result<std::optional<uint32_t>> last_modifying_commit(Graph& g, const git_oid& head, PathProbe& probe) {
  NewestFirst walk(g);
  GN_TRY(walk.start(head));
  while (true) {
    auto next = walk.next();
    if (!next.ok()) return std::move(next).error();
    if (!*next) return std::optional<uint32_t>();
    uint32_t n = **next;
    const Node& c = g.at(n);
    if (c.nparents == 1) {
      uint32_t p = g.parent(n, 0);
      GN_TRY(walk.read(p));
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

// Whether commit `n` brought the blob `target` to the path: it holds it
// there and none of its parents does.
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
  Graph g(repo);
  TreeStore trees(repo, false);
  PathProbe probe(trees, split_path(path));
  auto m = last_modifying_commit(g, *head, probe);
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

// ---------------------------------------------------------------- walk cache

// What a file's status says about its content, enough to see it replaced.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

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

// The newest-first walk from one HEAD, kept by repository handle from one
// single-path query to the next: the order depends only on the commits, and
// commits never change, except for the parents that grafts and shallow
// boundaries give them, whose files are watched.
struct WalkCache {
  explicit WalkCache(git_repository* repo) : g(repo), walk(g) {}
  git_oid head{};
  std::string gitdir;
  FileStamp shallow, grafts;
  Graph g;
  NewestFirst walk;
  std::vector<uint32_t> emitted;
  bool done = false;
};

// A cache beyond this many commits is not kept.
constexpr size_t kWalkCacheMaxCommits = size_t{1} << 19;
constexpr size_t kWalkCacheMaxRepos = 4;

std::mutex walk_caches_mu;
std::vector<std::pair<git_repository*, std::unique_ptr<WalkCache>>>& walk_caches() {
  static auto* caches = new std::vector<std::pair<git_repository*, std::unique_ptr<WalkCache>>>();
  return *caches;
}

struct Stamps {
  std::string gitdir;
  FileStamp shallow, grafts;
};

Stamps stamps_of(git_repository* repo) {
  Stamps s;
  const char* path = git_repository_path(repo);
  const char* common = git_repository_commondir(repo);
  if (path != nullptr) {
    s.gitdir = path;
    s.shallow = stamp_of(s.gitdir + "shallow");
  }
  if (common != nullptr) s.grafts = stamp_of(std::string(common) + "info/grafts");
  return s;
}

// Takes the repository's cache for this HEAD, or a new one; the caller
// owns it until it gives it back.
Result<std::unique_ptr<WalkCache>> take_walk_cache(git_repository* repo, const git_oid& head) {
  Stamps now = stamps_of(repo);
  std::unique_ptr<WalkCache> c;
  {
    std::lock_guard<std::mutex> lock(walk_caches_mu);
    auto& all = walk_caches();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->first != repo) continue;
      c = std::move(it->second);
      all.erase(it);
      break;
    }
  }
  if (c && oid_eq(c->head, head) && c->gitdir == now.gitdir && c->shallow == now.shallow && c->grafts == now.grafts) {
    return c;
  }
  c = std::make_unique<WalkCache>(repo);
  git_oid_cpy(&c->head, &head);
  c->gitdir = std::move(now.gitdir);
  c->shallow = now.shallow;
  c->grafts = now.grafts;
  GN_TRY(c->walk.start(head));
  return c;
}

void give_back_walk_cache(git_repository* repo, std::unique_ptr<WalkCache> c) {
  if (c->g.size() > kWalkCacheMaxCommits) return;
  std::lock_guard<std::mutex> lock(walk_caches_mu);
  auto& all = walk_caches();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->first == repo) {
      all.erase(it);
      break;
    }
  }
  if (all.size() >= kWalkCacheMaxRepos) all.erase(all.begin());
  all.emplace_back(repo, std::move(c));
}

// last_modifying_commit over the cached walk, extending it as far as needed.
Result<std::optional<uint32_t>> last_modifying_commit(WalkCache& c, PathProbe& probe) {
  Graph& g = c.g;
  for (size_t i = 0;; ++i) {
    if (i == c.emitted.size()) {
      if (c.done) return std::optional<uint32_t>();
      auto next = c.walk.next();
      if (!next.ok()) return std::move(next).error();
      if (!*next) {
        c.done = true;
        return std::optional<uint32_t>();
      }
      c.emitted.push_back(**next);
    }
    uint32_t n = c.emitted[i];
    const Node& node = g.at(n);
    if (node.nparents == 1) {
      uint32_t p = g.parent(n, 0);
      GN_TRY(c.walk.read(p));
      git_oid tree = g.at(n).tree;
      auto changed = probe.changed(tree, g.at(p).tree);
      if (!changed.ok()) return std::move(changed).error();
      if (*changed) return std::optional<uint32_t>(n);
    } else if (node.nparents == 0) {
      auto e = probe.at(node.tree);
      if (!e.ok()) return std::move(e).error();
      if (e->present) return std::optional<uint32_t>(n);
    }
  }
}

Result<std::optional<FileModification>> last_modification(git_repository* repo, std::string_view path) {
  GN_TRY(check_path_status(path));
  auto head = head_commit(repo);
  if (!head.ok()) return std::move(head).error();
  // A failed walk leaves the cache half-advanced; it is dropped.
  auto cache = take_walk_cache(repo, *head);
  if (!cache.ok()) return std::move(cache).error();
  std::unique_ptr<WalkCache> c = std::move(cache).value();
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

// ---------------------------------------------------------------- many paths

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The requested paths as a tree of names, so that one descent serves every
// path below a directory and a subtree without requested paths is skipped.
class PathTrie {
 public:
  struct Node {
    std::string name;
    std::vector<uint32_t> kids;
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> by_name;
    int32_t exact = -1;  // the path ending here
    int32_t dir = -1;    // the path ending here with a trailing '/'
    uint32_t active = 0;  // active paths at or below
    uint32_t up = 0;
  };

  PathTrie() { nodes_.emplace_back(); }

  void add(const RepoPath& p, int32_t index) {
    uint32_t at = 0;
    for (const std::string& s : p.segs) {
      auto it = nodes_[at].by_name.find(s);
      if (it == nodes_[at].by_name.end()) {
        uint32_t k = static_cast<uint32_t>(nodes_.size());
        Node n;
        n.name = s;
        n.up = at;
        nodes_.push_back(std::move(n));
        nodes_[at].kids.push_back(k);
        nodes_[at].by_name.emplace(s, k);
        at = k;
      } else {
        at = it->second;
      }
    }
    (p.dir_only ? nodes_[at].dir : nodes_[at].exact) = index;
    leaf_.resize(std::max(leaf_.size(), static_cast<size_t>(index) + 1), 0);
    leaf_[index] = at;
    for (uint32_t k = at;; k = nodes_[k].up) {
      ++nodes_[k].active;
      if (k == 0) break;
    }
  }

  void remove(int32_t index) {
    uint32_t at = leaf_[index];
    Node& n = nodes_[at];
    if (n.exact == index) n.exact = -1;
    if (n.dir == index) n.dir = -1;
    for (uint32_t k = at;; k = nodes_[k].up) {
      --nodes_[k].active;
      if (k == 0) break;
    }
  }

  bool empty() const { return nodes_[0].active == 0; }
  const Node& at(uint32_t i) const { return nodes_[i]; }
  uint32_t below(uint32_t i) const {
    const Node& n = nodes_[i];
    return n.active - (n.exact >= 0 ? 1 : 0) - (n.dir >= 0 ? 1 : 0);
  }

 private:
  std::vector<Node> nodes_;
  std::vector<uint32_t> leaf_;
};

// The children of trie node `node` whose entries differ between the trees
// `a` and `b`: looked up one by one when they are few, else found by walking
// both sorted entry lists side by side.
std::vector<uint32_t> differing_kids(const PathTrie& trie, uint32_t node, const TreeData& a, const TreeData& b) {
  const PathTrie::Node& n = trie.at(node);
  std::vector<uint32_t> out;
  size_t na = a.size(), nb = b.size();
  if (n.kids.size() * 8 < na + nb) {
    for (uint32_t k : n.kids) {
      if (trie.at(k).active == 0) continue;
      if (!entry_named(a, trie.at(k).name).same(entry_named(b, trie.at(k).name))) out.push_back(k);
    }
    return out;
  }
  auto consider = [&](const TreeData::Item& e) {
    auto it = n.by_name.find(std::string_view(e.name, e.name_len));
    if (it == n.by_name.end() || trie.at(it->second).active == 0) return;
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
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
  return out;
}

using PathSink = std::vector<int32_t>;

// Active paths below `node` that the tree `tree_id` holds; with `blobs_only`
// only those held as blobs, else any entry (a trailing-'/' path as a
// directory), and with `leafy` only those a diff against nothing would list.
Status held_paths(TreeStore& trees, const PathTrie& trie, uint32_t node, const git_oid& tree_id, bool blobs_only,
                  bool leafy, PathSink& out) {
  auto t = trees.get(tree_id);
  if (!t.ok()) return std::move(t).error();
  TreeRef tree = *t;
  for (uint32_t k : trie.at(node).kids) {
    const PathTrie::Node& kid = trie.at(k);
    if (kid.active == 0) continue;
    Entry e = entry_named(*tree, kid.name);
    if (!e.present) continue;
    if (kid.exact >= 0) {
      bool held = blobs_only ? e.is_blob() : true;
      if (held && leafy) {
        auto r = leaves_differ(trees, e, Entry{});
        if (!r.ok()) return std::move(r).error();
        held = *r;
      }
      if (held) out.push_back(kid.exact);
    }
    if (kid.dir >= 0 && e.is_tree() && !blobs_only) {
      bool held = true;
      if (leafy) {
        auto r = tree_has_leaf(trees, e.id);
        if (!r.ok()) return std::move(r).error();
        held = *r;
      }
      if (held) out.push_back(kid.dir);
    }
    if (e.is_tree() && trie.below(k) > 0) GN_TRY(held_paths(trees, trie, k, e.id, blobs_only, leafy, out));
  }
  return {};
}

// Active paths below `node` that tree `a` holds as a blob and tree `b` does
// not hold as a blob (`fresh`), and, when `changed` is given, those with a
// delta at or below them between the two trees. One descent serves both.
Status compare_trees(TreeStore& trees, const PathTrie& trie, uint32_t node, const git_oid& a, const git_oid& b,
                     PathSink* changed, PathSink& fresh) {
  if (oid_eq(a, b)) return {};
  auto ra = trees.get(a);
  if (!ra.ok()) return std::move(ra).error();
  auto rb = trees.get(b);
  if (!rb.ok()) return std::move(rb).error();
  TreeRef ta = *ra, tb = *rb;
  for (uint32_t k : differing_kids(trie, node, *ta, *tb)) {
    const PathTrie::Node& kid = trie.at(k);
    Entry ea = entry_named(*ta, kid.name), eb = entry_named(*tb, kid.name);
    if (kid.exact >= 0 && ea.is_blob() && !eb.is_blob()) fresh.push_back(kid.exact);
    if (changed != nullptr) {
      if (kid.exact >= 0) {
        auto r = leaves_differ(trees, ea, eb);
        if (!r.ok()) return std::move(r).error();
        if (*r) changed->push_back(kid.exact);
      }
      if (kid.dir >= 0) {
        auto r = leaves_differ(trees, ea.tree_only(), eb.tree_only());
        if (!r.ok()) return std::move(r).error();
        if (*r) changed->push_back(kid.dir);
      }
    }
    if (trie.below(k) == 0) continue;
    if (ea.is_tree() && eb.is_tree()) {
      GN_TRY(compare_trees(trees, trie, k, ea.id, eb.id, changed, fresh));
      continue;
    }
    if (ea.is_tree()) GN_TRY(held_paths(trees, trie, k, ea.id, true, false, fresh));
    if (changed != nullptr && (ea.is_tree() || eb.is_tree())) {
      GN_TRY(held_paths(trees, trie, k, ea.is_tree() ? ea.id : eb.id, false, true, *changed));
    }
  }
  return {};
}

class Descriptions {
 public:
  explicit Descriptions(Graph& g) : g_(g) {}
  Result<FileModification> of(uint32_t n) {
    auto it = memo_.find(n);
    if (it != memo_.end()) return it->second;
    auto d = g_.describe(n);
    if (!d.ok()) return d;
    memo_.emplace(n, *d);
    return d;
  }

 private:
  Graph& g_;
  std::unordered_map<uint32_t, FileModification> memo_;
};

// What one commit does to the requested paths: which it changes (a
// single-parent commit against its parent, or a root commit holding them)
// and which it holds as a blob that its first parent does not.
struct CommitEvents {
  PathSink changed;
  PathSink fresh;
};

Status commit_events(TreeStore& trees, const Graph& g, const PathTrie& trie, uint32_t n, CommitEvents& out) {
  const Node& c = g.at(n);
  if (c.nparents == 0) {
    GN_TRY(held_paths(trees, trie, 0, c.tree, false, false, out.changed));
    return held_paths(trees, trie, 0, c.tree, true, false, out.fresh);
  }
  const git_oid& first = g.at(g.parent(n, 0)).tree;
  return compare_trees(trees, trie, 0, c.tree, first, c.nparents == 1 ? &out.changed : nullptr, out.fresh);
}

// Below this many commits extra repository handles cost more than they save.
constexpr size_t kParallelMinCommits = 500;
// libgit2 shares one pack-file object, and its locks, among all handles of a
// repository in the process: workers gain only while inflating large trees
// dominates, and lose to the locks on many small ones. The first commits
// are compared here to see which kind the history holds.
constexpr unsigned kMaxWorkers = 8;
constexpr size_t kSampleCommits = 256;
constexpr size_t kParallelMinTreeBytes = size_t{4} << 10;
// Commits a worker takes at a time: neighbours in the walk share most trees,
// so a run of them keeps a worker's tree cache useful.
constexpr size_t kBlock = 64;

bool objects_from_environment() {
  return std::getenv("GIT_OBJECT_DIRECTORY") != nullptr || std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES") != nullptr;
}

// The repository's packs for our own reader, when its objects are only the
// local ones (no alternates, none named by the environment).
std::shared_ptr<const PackSet> repository_packs(git_repository* repo) {
  if (objects_from_environment()) return nullptr;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return nullptr;
  std::string dir(common);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return PackSet::open(dir + "objects");
}

// Handles of the same repository for worker threads; none when the
// repository cannot be reopened as it stands.
std::vector<RepoHandle> worker_repositories(git_repository* repo, unsigned count) {
  std::vector<RepoHandle> out;
  if ((git_libgit2_features() & GIT_FEATURE_THREADS) == 0) return out;
  // Objects found through the environment would not be found by a reopened
  // handle.
  if (objects_from_environment()) return out;
  const char* path = git_repository_path(repo);
  if (path == nullptr) return out;
  for (unsigned i = 0; i < count; ++i) {
    git_repository* r = nullptr;
    if (git_repository_open_ext(&r, path, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
      git_error_clear();
      out.clear();
      return out;
    }
    out.emplace_back(r);
  }
  return out;
}

// The events of every commit in `order`, as the sequential pass computes
// them. Worker threads (no Node-API, handles of their own) may read the
// trees; a commit a worker fails on is redone here with the caller's handle,
// in walk order, so that errors are the ones the sequential pass gives.
Status all_commit_events(TreeStore& trees, const Graph& g, const PathTrie& trie, const std::vector<uint32_t>& order,
                         std::vector<CommitEvents>& events) {
  size_t lead = std::min(order.size(), kSampleCommits);
  for (size_t i = 0; i < lead; ++i) GN_TRY(commit_events(trees, g, trie, order[i], events[order[i]]));
  unsigned hw = std::thread::hardware_concurrency();
  unsigned workers = std::min(hw == 0 ? 1u : hw, kMaxWorkers);
  std::vector<RepoHandle> repos;
  // Through libgit2, threads wait on its process-wide pack locks, which pays
  // only on large trees; our own reader takes none, but is not used for them
  // (see TreeStore::get).
  bool large = trees.mean_read_bytes() >= kParallelMinTreeBytes;
  if (large) trees.stop_own_reads();
  bool parallel_pays = large || trees.mostly_packed();
  if (order.size() - lead >= kParallelMinCommits && workers > 1 && parallel_pays) {
    repos = worker_repositories(trees.repo(), workers - 1);
  }
  if (repos.empty()) {
    for (size_t i = lead; i < order.size(); ++i) GN_TRY(commit_events(trees, g, trie, order[i], events[order[i]]));
    return {};
  }
  std::vector<uint8_t> failed(order.size(), 0);
  std::atomic<size_t> next{lead};
  auto work = [&](TreeStore& store) {
    while (true) {
      size_t from = next.fetch_add(kBlock, std::memory_order_relaxed);
      if (from >= order.size()) return;
      size_t to = std::min(order.size(), from + kBlock);
      for (size_t i = from; i < to; ++i) {
        if (!commit_events(store, g, trie, order[i], events[order[i]]).ok()) {
          git_error_clear();
          failed[i] = 1;
        }
      }
    }
  };
  // The workers' caches share the sequential pass's budget.
  size_t budget = std::max(TreeStore::kBudget / (repos.size() + 1), size_t{4} << 20);
  {
    std::vector<std::thread> threads;
    threads.reserve(repos.size());
    for (RepoHandle& r : repos) {
      // Workers that cannot start leave their share to the others.
      try {
        threads.emplace_back([&work, &r, budget, &trees] {
          TreeStore store(r.get(), true, budget, trees.packs());
          work(store);
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    work(trees);
    for (std::thread& t : threads) t.join();
  }
  for (size_t i = lead; i < order.size(); ++i) {
    if (failed[i] == 0) continue;
    CommitEvents& e = events[order[i]];
    e.changed.clear();
    e.fresh.clear();
    GN_TRY(commit_events(trees, g, trie, order[i], e));
  }
  return {};
}

Result<FilesLatestModified> bulk_latest_modified(git_repository* repo, const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  {
    std::unordered_map<std::string_view, size_t> seen;
    for (const std::string& p : paths) {
      if (seen.emplace(p, keys.size()).second) keys.push_back(p);
    }
  }
  for (const std::string& p : keys) GN_TRY(check_path_status(p));
  FilesLatestModified result;
  if (keys.empty()) return result;

  std::vector<RepoPath> split;
  split.reserve(keys.size());
  for (const std::string& p : keys) split.push_back(split_path(p));

  auto head_id = head_commit(repo);
  if (!head_id.ok()) return std::move(head_id).error();
  Graph g(repo);
  TreeStore trees(repo, true, TreeStore::kBudget, repository_packs(repo));
  uint32_t head = g.intern(*head_id);
  GN_TRY(g.parse_all());
  Descriptions describe(g);

  PathTrie trie;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (split[i].matchable) trie.add(split[i], static_cast<int32_t>(i));
  }
  std::vector<uint32_t> newest_first = topological_order(g, head, true);
  // One pass over every commit for both questions below: nearly all the work
  // is reading trees, and both need most of the history.
  std::vector<CommitEvents> events(g.size());
  GN_TRY(all_commit_events(trees, g, trie, newest_first, events));

  // Changing commits: the first in newest-first order.
  std::vector<std::optional<LatestModification>> latest(keys.size());
  size_t pending = keys.size();
  for (uint32_t n : newest_first) {
    if (pending == 0) break;
    for (int32_t i : events[n].changed) {
      if (latest[i]) continue;
      auto d = describe.of(n);
      if (!d.ok()) return std::move(d).error();
      LatestModification m;
      static_cast<FileModification&>(m) = std::move(d).value();
      latest[i] = std::move(m);
      --pending;
    }
  }

  // Introducing commits: the first commit, oldest first, that holds a path as
  // a blob is one whose parents do not, so only such commits are candidates.
  // A path that HEAD holds as a directory or submodule gets none.
  const git_oid head_tree = g.at(head).tree;
  std::vector<Entry> at_head(keys.size());
  std::vector<bool> need(keys.size(), false);
  size_t needed = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    PathProbe probe(trees, split[i]);
    auto e = probe.at(head_tree);
    if (!e.ok()) return std::move(e).error();
    at_head[i] = *e;
    if (e->present && !e->is_blob()) continue;
    if (split[i].matchable && !split[i].dir_only) {
      need[i] = true;
      ++needed;
    }
  }
  std::vector<std::optional<FileModification>> created(keys.size());
  if (needed > 0) {
    std::vector<uint32_t> oldest_first = topological_order(g, head, false);
    std::reverse(oldest_first.begin(), oldest_first.end());
    for (uint32_t n : oldest_first) {
      if (needed == 0) break;
      const Node& c = g.at(n);
      for (int32_t i : events[n].fresh) {
        if (!need[i]) continue;
        bool first = true;
        PathProbe probe(trees, split[i]);
        for (uint32_t k = 1; k < c.nparents && first; ++k) {
          auto e = probe.at(g.at(g.parent(n, k)).tree);
          if (!e.ok()) return std::move(e).error();
          if (e->is_blob()) first = false;
        }
        if (!first) continue;
        auto d = describe.of(n);
        if (!d.ok()) return std::move(d).error();
        created[i] = std::move(d).value();
        need[i] = false;
        --needed;
      }
    }
  }
  events.clear();
  events.shrink_to_fit();

  // Paths that no single-parent commit changed but that HEAD holds as a
  // blob: one shared newest-first walk for the commit that brought it.
  std::vector<size_t> fallback;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!latest[i] && created[i] && at_head[i].is_blob()) fallback.push_back(i);
  }
  if (!fallback.empty()) {
    std::vector<PathProbe> probes;
    for (size_t i : fallback) probes.emplace_back(trees, split[i]);
    std::vector<bool> done(fallback.size(), false);
    size_t left = fallback.size();
    for (uint32_t n : newest_first) {
      if (left == 0) break;
      for (size_t f = 0; f < fallback.size(); ++f) {
        if (done[f]) continue;
        auto hit = introduces_blob(g, nullptr, n, probes[f], at_head[fallback[f]]);
        if (!hit.ok()) return std::move(hit).error();
        if (!*hit) continue;
        auto d = describe.of(n);
        if (!d.ok()) return std::move(d).error();
        LatestModification m;
        static_cast<FileModification&>(m) = std::move(d).value();
        latest[fallback[f]] = std::move(m);
        done[f] = true;
        --left;
      }
    }
  }

  result.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (latest[i]) latest[i]->created = std::move(created[i]);
    result.emplace_back(std::move(keys[i]), std::move(latest[i]));
  }
  return result;
}

}  // namespace

void history_cache_drop(git_repository* repo) {
  std::unique_ptr<WalkCache> dropped;
  std::lock_guard<std::mutex> lock(walk_caches_mu);
  auto& all = walk_caches();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->first != repo) continue;
    dropped = std::move(it->second);
    all.erase(it);
    break;
  }
}

Result<int64_t> commit_time_to_ms(int64_t seconds) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    return to_git_error(error_from_message("Invalid commit timestamp: " + std::to_string(seconds)));
  }
  return seconds * 1000;
}

Result<FileModification> file_modification_from_commit(git_commit* commit) {
  FileModification m;
  auto committed = commit_time_to_ms(git_commit_time(commit));
  if (!committed.ok()) return std::move(committed).error();
  const git_signature* author = git_commit_author(commit);
  const git_signature* committer = git_commit_committer(commit);
  auto authored = commit_time_to_ms(author->when.time);
  if (!authored.ok()) return std::move(authored).error();
  m.committer_time_ms = *committed;
  m.author_time_ms = *authored;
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

Result<FilesLatestModified> files_latest_modified(git_repository* repo, const std::vector<std::string>& paths) {
  return bulk_latest_modified(repo, paths);
}

}  // namespace gn
