#include "history/store/tree_store.h"

#include <git2/sys/errors.h>
#include <git2/sys/odb_backend.h>

namespace gn::history {

RawObject::~RawObject() {
  if (backend != nullptr) git_odb_backend_data_free(backend, data);
}

namespace {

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
      // A damaged or replaced object is left to libgit2, which reports the
      // mismatch as its own read does.
      git_oid actual;
      if (git_odb_hash(&actual, o->data, o->len, o->type) < 0 || !oid_eq(actual, id)) {
        git_error_clear();
        return nullptr;
      }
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

// The order of two neighbouring entries of one tree's bytes, as item_cmp
// gives it. Eight bytes of a name can always be read: each is followed by
// its NUL and a 20-byte id within the same bytes.
int raw_item_cmp(const TreeData::Item& a, const TreeData::Item& b) {
  size_t n = std::min(a.name_len, b.name_len);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.name + i, 8);
    std::memcpy(&y, b.name + i, 8);
    if (x == y) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    size_t k = i + static_cast<size_t>(__builtin_clzll(x ^ y)) / 8;
#else
    size_t k = i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
#endif
    if (k >= n) break;
    return static_cast<unsigned char>(a.name[k]) < static_cast<unsigned char>(b.name[k]) ? -1 : 1;
  }
  unsigned char ca = a.name_len > n ? static_cast<unsigned char>(a.name[n])
                                    : (type_of_mode(a.mode) == GIT_OBJECT_TREE ? '/' : 0);
  unsigned char cb = b.name_len > n ? static_cast<unsigned char>(b.name[n])
                                    : (type_of_mode(b.mode) == GIT_OBJECT_TREE ? '/' : 0);
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

// The mode at `p` and the space after it, for the modes git writes (a
// word compare each); null for anything else, which the digit loop reads.
const char* common_mode(const char* p, const char* end, uint32_t& mode) {
  if (end - p < 8) return nullptr;
  // Fixed-size compares, which compilers make word compares.
  if (std::memcmp(p, "100644 ", 7) == 0) {
    mode = 0100644;
    return p + 6;
  }
  if (std::memcmp(p, "40000 ", 6) == 0) {
    mode = 040000;
    return p + 5;
  }
  if (std::memcmp(p, "100755 ", 7) == 0) {
    mode = 0100755;
    return p + 6;
  }
  return nullptr;
}

// The raw form: "<octal mode> <name>\0<id>" per entry, its entries added to
// `out`. Anything unusual is left to libgit2.
bool parse(std::vector<TreeData::Item>& out, const char* data, size_t len, bool& sorted) {
  const char* p = data;
  const char* end = p + len;
  while (p < end) {
    uint32_t mode = 0;
    const char* q = common_mode(p, end, mode);
    if (q == nullptr) {
      q = p;
      while (q < end && *q >= '0' && *q <= '7') mode = mode * 8 + static_cast<uint32_t>(*q++ - '0');
      if (q == p || q >= end || *q != ' ' || mode > 0177777) return false;
    }
    const char* name = ++q;
    const char* nul = static_cast<const char*>(std::memchr(name, 0, static_cast<size_t>(end - name)));
    if (nul == nullptr || nul == name || end - (nul + 1) < GIT_OID_SHA1_SIZE) return false;
    TreeData::Item& it = out.emplace_back();
    it.name = name;
    it.name_len = static_cast<uint32_t>(nul - name);
    it.mode = static_cast<git_filemode_t>(mode);
    std::memset(&it.id, 0, sizeof it.id);
    std::memcpy(it.id.id, nul + 1, GIT_OID_SHA1_SIZE);
    if (out.size() > 1 && sorted && raw_item_cmp(out[out.size() - 2], it) >= 0) sorted = false;
    p = nul + 1 + GIT_OID_SHA1_SIZE;
  }
  return true;
}

// Gives the record and what follows it one allocation: a tree read costs
// one call to the allocator, not one for the record, its entries and its
// bytes each. `tail` receives where the `extra` bytes begin.
template <class T>
struct TailAllocator {
  using value_type = T;
  size_t extra;
  char** tail;
  TailAllocator(size_t e, char** t) : extra(e), tail(t) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& o) : extra(o.extra), tail(o.tail) {}
  static constexpr size_t kAlign = alignof(std::max_align_t);
  T* allocate(size_t n) {
    size_t head = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    char* p = static_cast<char*>(::operator new(head + extra));
    *tail = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const TailAllocator<U>& o) const {
    return extra == o.extra && tail == o.tail;
  }
};

}  // namespace

// libgit2's search (tree_key_search): a binary search on the common prefix
// of the names, then a scan forward and back while the prefix matches. In a
// tree out of git's order it can miss an entry that is there; its answer is
// the one that counts.
Entry entry_named(const TreeData& t, std::string_view name) {
  if (t.tree) {
    const git_tree_entry* e = git_tree_entry_byname(t.tree.get(), std::string(name).c_str());
    if (e == nullptr) return Entry{};
    Entry r;
    r.present = true;
    r.mode = git_tree_entry_filemode_raw(e);
    r.type = git_tree_entry_type(e);
    git_oid_cpy(&r.id, git_tree_entry_id(e));
    return r;
  }
  if (name.size() > 0xffff) return Entry{};  // a name libgit2 refuses to look up
  const TreeData::Item* items = t.entries;
  const size_t count = t.count;
  auto prefix_cmp = [&name](const TreeData::Item& it) {
    return std::memcmp(name.data(), it.name, std::min<size_t>(name.size(), it.name_len));
  };
  auto is_named = [&name](const TreeData::Item& it) {
    return it.name_len == name.size() && std::memcmp(it.name, name.data(), name.size()) == 0;
  };
  size_t base = 0;
  int c = -1;
  for (size_t lim = count; lim != 0; lim >>= 1) {
    size_t part = base + (lim >> 1);
    c = prefix_cmp(items[part]);
    if (c == 0) {
      base = part;
      break;
    }
    if (c > 0) {
      base = part + 1;
      --lim;
    }
  }
  if (c != 0) return Entry{};
  for (size_t i = base; i < count && prefix_cmp(items[i]) >= 0; ++i) {
    if (is_named(items[i])) return entry_of(items[i]);
  }
  for (size_t i = base; i-- > 0 && prefix_cmp(items[i]) <= 0;) {
    if (is_named(items[i])) return entry_of(items[i]);
  }
  return Entry{};
}

TreeStore::TreeStore(git_repository* repo, bool direct, size_t budget, std::shared_ptr<const PackSet> packs,
                     size_t reader_budget)
    : repo_(repo), odb_(direct ? repository_odb(repo) : nullptr), budget_(budget) {
  if (odb_ != nullptr && packs != nullptr) {
    packs_ = std::move(packs);
    reader_ = std::make_unique<PackReader>(packs_, reader_budget == kHalfBudget ? budget / 2 : reader_budget);
  }
}

TreeStore::~TreeStore() {
  for (size_t s = 0; s < kSources; ++s) count_objects(static_cast<Source>(s), served_[s]);
  if (pass_hits_ != 0) count_pass_shared_trees(pass_hits_);
}

Result<TreeRef> TreeStore::get(const git_oid& id) {
  if (odb_ == nullptr) {
    GN_ASSIGN(r, from_libgit2(id));
    ++served_[static_cast<size_t>(Source::kLibgit2)];
    return std::shared_ptr<const TreeData>(std::move(r));
  }
  if (const std::shared_ptr<const TreeData>* hit = cache_.find(id)) return *hit;
  if (pass_) {
    if (TreeRef t = pass_->find(id)) {
      ++pass_hits_;
      cache_.insert(id, t, cache_cost(*t), budget_);
      return t;
    }
  }
  Source from = Source::kLibgit2;
  std::shared_ptr<TreeData> t = read_raw(id, from);
  if (t) {
    ++raw_reads_;
    raw_bytes_ += t->bytes;
  } else {
    GN_ASSIGN(r, from_libgit2(id));
    t = std::move(r);
  }
  ++served_[static_cast<size_t>(from)];
  cache_.insert(id, t, cache_cost(*t), budget_);
  if (pass_ && from == Source::kPack) pass_->offer(id, t);
  return std::shared_ptr<const TreeData>(std::move(t));
}

bool TreeStore::read_object(const git_oid& id, std::vector<char>& data, git_object_t& type) {
  if (odb_ == nullptr) return false;
  if (reader_ && reader_->read(id, data, type)) {
    ++served_[static_cast<size_t>(Source::kPack)];
    return true;
  }
  auto o = read_raw_object(odb_.get(), id);
  if (!o) return false;
  const char* p = static_cast<const char*>(o->data);
  data.assign(p, p + o->len);
  type = o->type;
  ++served_[static_cast<size_t>(Source::kOdb)];
  return true;
}

std::shared_ptr<TreeData> TreeStore::parsed(const char* data, size_t len, bool copy) {
  scratch_.clear();
  bool sorted = true;
  if (!parse(scratch_, data, len, sorted)) return nullptr;
  const size_t n = scratch_.size();
  char* tail = nullptr;
  auto t = std::allocate_shared<TreeData>(TailAllocator<TreeData>(n * sizeof(TreeData::Item) + (copy ? len : 0), &tail));
  auto* items = reinterpret_cast<TreeData::Item*>(tail);
  if (copy && len != 0) {
    // The names then point into the record's own copy of the bytes.
    char* own = tail + n * sizeof(TreeData::Item);
    std::memcpy(own, data, len);
    for (size_t i = 0; i < n; ++i) {
      items[i] = scratch_[i];
      items[i].name = own + (scratch_[i].name - data);
    }
  } else if (n != 0) {
    std::memcpy(static_cast<void*>(items), scratch_.data(), n * sizeof(TreeData::Item));
  }
  t->entries = items;
  t->count = n;
  t->data = copy ? tail + n * sizeof(TreeData::Item) : data;
  t->bytes = len;
  t->own_bytes = copy;
  t->sorted = sorted;
  return t;
}

std::shared_ptr<TreeData> TreeStore::read_raw(const git_oid& id, Source& from) {
  const char* decoded = nullptr;
  size_t len = 0;
  if (decoded_ && decoded_->find(id, decoded, len)) {
    if (auto t = parsed(decoded, len, false)) {
      ++packed_reads_;
      from = Source::kDecoded;
      return t;
    }
  }
  if (reader_) {
    git_object_t type = GIT_OBJECT_INVALID;
    // Parsed where the reader holds the checked bytes, then copied once.
    const char* bytes = nullptr;
    size_t n = 0;
    if (reader_->view(id, type, bytes, n) && type == GIT_OBJECT_TREE) {
      if (auto t = parsed(bytes, n, true)) {
        ++packed_reads_;
        from = Source::kPack;
        return t;
      }
    }
  }
  auto o = read_raw_object(odb_.get(), id);
  if (!o || o->type != GIT_OBJECT_TREE) return nullptr;
  auto t = parsed(static_cast<const char*>(o->data), o->len, false);
  if (!t) return nullptr;
  t->raw = std::move(o);
  from = Source::kOdb;
  return t;
}

Result<std::shared_ptr<TreeData>> TreeStore::from_libgit2(const git_oid& id) {
  git_tree* tree = nullptr;
  GN_GIT(git_tree_lookup(&tree, repo_, &id));
  auto t = std::make_shared<TreeData>();
  t->tree.reset(tree);
  t->bytes = 0;
  for (size_t i = 1; i < t->size() && t->sorted; ++i) t->sorted = item_cmp(t->item(i - 1), t->item(i)) < 0;
  return t;
}

Result<bool> tree_has_leaf(TreeStore& trees, const git_oid& id) {
  // Depth first, each tree's own entries before its subtrees.
  struct Frame {
    TreeRef tree;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const git_oid& tid) -> Result<bool> {
    GN_ASSIGN(t, trees.get(tid));
    TreeRef tree = t;
    for (size_t i = 0; i < tree->size(); ++i) {
      if (type_of_mode(tree->item(i).mode) != GIT_OBJECT_TREE) return true;
    }
    stack.push_back(Frame{std::move(tree), 0});
    return false;
  };
  auto r = enter(id);
  if (!r.ok() || *r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.tree->size()) {
      stack.pop_back();
      continue;
    }
    TreeData::Item it = f.tree->item(f.next++);
    if (type_of_mode(it.mode) != GIT_OBJECT_TREE) continue;
    auto sub = enter(it.id);
    if (!sub.ok() || *sub) return sub;
  }
  return false;
}

namespace {

// One pair of entries: false when they cannot differ for a diff, true when
// they surely do; `descend` when both are trees to compare entry by entry.
Result<bool> entries_differ(TreeStore& trees, const Entry& a, const Entry& b, bool& descend) {
  descend = false;
  if (a.same(b)) return false;
  if (a.is_tree() && b.is_tree()) {
    descend = true;
    return false;
  }
  if (a.is_leaf() || b.is_leaf()) return true;
  const Entry& t = a.is_tree() ? a : b;
  if (!t.present) return false;
  return tree_has_leaf(trees, t.id);
}

}  // namespace

Result<bool> leaves_differ(TreeStore& trees, const Entry& a, const Entry& b) {
  bool descend = false;
  auto r = entries_differ(trees, a, b, descend);
  if (!r.ok() || *r || !descend) return r;
  return trees_differ(trees, a.id, b.id);
}

// Trees with different ids nearly always differ in a file; only empty
// subtrees or unusual encodings make them equal for a diff.
Result<bool> trees_differ(TreeStore& trees, const git_oid& a, const git_oid& b) {
  struct Frame {
    TreeRef ta, tb;
    size_t i = 0, j = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const git_oid& x, const git_oid& y) -> Status {
    GN_ASSIGN(ra, trees.get(x));
    GN_ASSIGN(rb, trees.get(y));
    stack.push_back(Frame{ra, rb, 0, 0});
    return {};
  };
  if (oid_eq(a, b)) return false;
  GN_TRY(enter(a, b));
  while (!stack.empty()) {
    Frame& f = stack.back();
    size_t na = f.ta->size(), nb = f.tb->size();
    if (f.i == na && f.j == nb) {
      stack.pop_back();
      continue;
    }
    int cmp = f.i == na ? 1 : f.j == nb ? -1 : item_cmp(f.ta->item(f.i), f.tb->item(f.j));
    Entry ea, eb;
    if (cmp <= 0) ea = entry_of(f.ta->item(f.i++));
    if (cmp >= 0) eb = entry_of(f.tb->item(f.j++));
    bool descend = false;
    auto r = entries_differ(trees, ea, eb, descend);
    if (!r.ok() || *r) return r;
    if (descend) GN_TRY(enter(ea.id, eb.id));
  }
  return false;
}

}  // namespace gn::history
