#include "history/pack_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2/errors.h>
#include <git2/odb.h>
#include <git2/sys/errors.h>
#include <zlib.h>

#include "history/parallel.h"

namespace gn {

namespace {

constexpr size_t kIdLen = 20;
// Objects and delta chains beyond these are left to libgit2.
constexpr uint64_t kMaxObject = uint64_t{256} << 20;
constexpr size_t kMaxChain = 4096;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool map_file(const std::string& path, const unsigned char*& data, size_t& len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      data = static_cast<const unsigned char*>(m);
      len = static_cast<size_t>(st.st_size);
      ok = true;
    }
  }
  ::close(fd);
  return ok;
}

// The index (v2) and its pack, checked for shape and for naming each other.
bool check_pack(PackSet::Pack& p) {
  constexpr size_t kHead = 8 + 256 * 4;
  if (p.idx_len < kHead + 2 * kIdLen) return false;
  static const unsigned char kMagic[4] = {0xff, 't', 'O', 'c'};
  if (std::memcmp(p.idx, kMagic, 4) != 0 || be32(p.idx + 4) != 2) return false;
  const unsigned char* fan = p.idx + 8;
  uint32_t prev = 0;
  for (int i = 0; i < 256; ++i) {
    uint32_t v = be32(fan + 4 * i);
    if (v < prev) return false;
    prev = v;
  }
  uint64_t n = prev;
  uint64_t fixed = kHead + n * (kIdLen + 8) + 2 * kIdLen;
  if (fixed > p.idx_len || (p.idx_len - fixed) % 8 != 0) return false;
  p.count = static_cast<uint32_t>(n);
  p.ids = p.idx + kHead;
  p.offsets = p.ids + n * (kIdLen + 4);
  p.large = p.offsets + n * 4;
  p.large_count = static_cast<uint32_t>((p.idx_len - fixed) / 8);
  if (p.pack_len < 12 + kIdLen || std::memcmp(p.pack, "PACK", 4) != 0) return false;
  uint32_t version = be32(p.pack + 4);
  if ((version != 2 && version != 3) || be32(p.pack + 8) != n) return false;
  return std::memcmp(p.pack + p.pack_len - kIdLen, p.idx + p.idx_len - 2 * kIdLen, kIdLen) == 0;
}

}  // namespace

std::shared_ptr<const PackSet> PackSet::open(const std::string& objects_dir) {
  struct stat st;
  if (::stat((objects_dir + "/info/alternates").c_str(), &st) == 0) return nullptr;
  std::string dir = objects_dir + "/pack";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  std::shared_ptr<PackSet> set(new PackSet());
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".idx") != 0) continue;
    std::string base = dir + "/" + name.substr(0, name.size() - 4);
    Pack p;
    bool idx_ok = map_file(base + ".idx", p.idx, p.idx_len);
    bool pack_ok = idx_ok && map_file(base + ".pack", p.pack, p.pack_len);
    if (pack_ok && check_pack(p)) {
      set->packs_.push_back(p);
      continue;
    }
    if (idx_ok) munmap(const_cast<unsigned char*>(p.idx), p.idx_len);
    if (pack_ok) munmap(const_cast<unsigned char*>(p.pack), p.pack_len);
  }
  closedir(d);
  if (set->packs_.empty()) return nullptr;
  return set;
}

PackSet::~PackSet() {
  for (Pack& p : packs_) {
    munmap(const_cast<unsigned char*>(p.idx), p.idx_len);
    munmap(const_cast<unsigned char*>(p.pack), p.pack_len);
  }
}

namespace {

// The offset the index gives for its entry `i`.
bool offset_of(const PackSet::Pack& p, uint32_t i, uint64_t& offset) {
  uint32_t o = be32(p.offsets + size_t{i} * 4);
  uint64_t off = o;
  if (o & 0x80000000u) {
    uint32_t k = o & 0x7fffffffu;
    if (k >= p.large_count) return false;
    const unsigned char* q = p.large + size_t{k} * 8;
    off = (uint64_t{be32(q)} << 32) | be32(q + 4);
  }
  if (off < 12 || off >= p.pack_len - kIdLen) return false;
  offset = off;
  return true;
}

}  // namespace

bool PackSet::entry(size_t k, uint32_t i, git_oid& id, uint64_t& offset, int& stored) const {
  const Pack& p = packs_[k];
  if (i >= p.count || !offset_of(p, i, offset)) return false;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.id, p.ids + size_t{i} * kIdLen, kIdLen);
  stored = (p.pack[offset] >> 4) & 7;
  return true;
}

void PackSet::drop_pages() const {
  for (const Pack& p : packs_) madvise(const_cast<unsigned char*>(p.pack), p.pack_len, MADV_DONTNEED);
}

bool PackSet::find(const unsigned char* id, size_t& pack, uint64_t& offset) const {
  uint32_t pos = 0;
  return locate(id, pack, pos) && offset_of(packs_[pack], pos, offset);
}

bool PackSet::locate(const unsigned char* id, size_t& pack, uint32_t& pos) const {
  for (size_t k = 0; k < packs_.size(); ++k) {
    const Pack& p = packs_[k];
    const unsigned char* fan = p.idx + 8;
    uint32_t lo = id[0] == 0 ? 0 : be32(fan + 4 * (id[0] - 1));
    uint32_t hi = be32(fan + 4 * id[0]);
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(p.ids + size_t{mid} * kIdLen, id, kIdLen);
      if (c == 0) {
        pack = k;
        pos = mid;
        return true;
      }
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  return false;
}

namespace {

// An entry's header: its type, inflated size and where its data starts
// (after a delta's base reference).
struct Head {
  int type = 0;
  uint64_t size = 0;
  uint64_t data = 0;
  uint64_t base_offset = 0;                // OFS_DELTA: how far back the base starts
  const unsigned char* base_id = nullptr;  // REF_DELTA
};

bool read_head(const PackSet::Pack& p, uint64_t off, Head& h) {
  const unsigned char* b = p.pack;
  uint64_t end = p.pack_len - kIdLen;
  if (off >= end) return false;
  unsigned c = b[off++];
  h.type = (c >> 4) & 7;
  h.size = c & 15;
  unsigned shift = 4;
  while (c & 0x80) {
    if (off >= end || shift > 57) return false;
    c = b[off++];
    h.size |= uint64_t{c & 0x7f} << shift;
    shift += 7;
  }
  if (h.size > kMaxObject) return false;
  if (h.type == GIT_OBJECT_OFS_DELTA) {
    uint64_t start = off;
    if (off >= end) return false;
    c = b[off++];
    uint64_t ofs = c & 0x7f;
    while (c & 0x80) {
      if (off >= end || off - start > 9) return false;
      c = b[off++];
      ofs = ((ofs + 1) << 7) | (c & 0x7f);
    }
    h.base_offset = ofs;
  } else if (h.type == GIT_OBJECT_REF_DELTA) {
    if (end - off < kIdLen) return false;
    h.base_id = b + off;
    off += kIdLen;
  } else if (h.type < GIT_OBJECT_COMMIT || h.type > GIT_OBJECT_TAG) {
    return false;
  }
  h.data = off;
  return true;
}

// Where an OFS_DELTA's base starts, checked.
bool ofs_base(uint64_t at, const Head& h, uint64_t& base) {
  if (h.base_offset == 0 || h.base_offset > at || at - h.base_offset < 12) return false;
  base = at - h.base_offset;
  return true;
}

// One thread's inflate state and hash.
struct Codec {
  z_stream zs{};
  bool z_ok = false;

  Codec() { z_ok = inflateInit(&zs) == Z_OK; }
  ~Codec() {
    if (z_ok) inflateEnd(&zs);
  }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Exactly `size` bytes inflated from `off` into `out`.
  bool inflate_to(const PackSet::Pack& p, uint64_t off, uint64_t size, char* out) {
    if (!z_ok) return false;
    uint64_t avail = p.pack_len - kIdLen - off;
    if (avail > 0xffffffffu) avail = 0xffffffffu;
    if (inflateReset(&zs) != Z_OK) return false;
    // One byte more room than expected, so that a longer stream shows.
    unsigned char spare;
    zs.next_in = const_cast<Bytef*>(p.pack + off);
    zs.avail_in = static_cast<uInt>(avail);
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(size);
    int rc = ::inflate(&zs, Z_FINISH);
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
      zs.next_out = &spare;
      zs.avail_out = 1;
      rc = ::inflate(&zs, Z_FINISH);
    }
    return rc == Z_STREAM_END && zs.total_out == size;
  }
  bool inflate_at(const PackSet::Pack& p, uint64_t off, uint64_t size, std::vector<char>& out) {
    out.resize(static_cast<size_t>(size));
    return inflate_to(p, off, size, out.data());
  }

  // libgit2's own check (collision-detecting SHA-1 in this build): an
  // object it would refuse is refused here too.
  bool verify(const git_oid& id, git_object_t type, const char* data, size_t len) {
    git_oid actual;
    if (git_odb_hash(&actual, data, len, type) < 0) {
      git_error_clear();
      return false;
    }
    return git_oid_equal(&actual, &id) != 0;
  }
};

bool varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  unsigned shift = 0;
  while (true) {
    if (p >= end || shift > 63) return false;
    unsigned c = *p++;
    v |= uint64_t{c & 0x7f} << shift;
    shift += 7;
    if (!(c & 0x80)) return true;
  }
}

// A delta's header: the sizes of its base and of its result; `p` is left
// at its first instruction.
bool delta_sizes(const unsigned char*& p, const unsigned char* end, uint64_t& src, uint64_t& dst) {
  return varint(p, end, src) && varint(p, end, dst) && dst <= kMaxObject;
}

// The instructions from `p` applied to `base`, filling exactly `out_len`
// bytes at `out`.
bool apply_delta(const char* base, size_t base_len, const unsigned char* p, const unsigned char* end, char* out,
                 size_t out_len) {
  char* w = out;
  size_t left = out_len;
  while (p < end) {
    unsigned op = *p++;
    if (op & 0x80) {
      uint64_t off = 0, n = 0;
      for (int i = 0; i < 4; ++i) {
        if (op & (1u << i)) {
          if (p >= end) return false;
          off |= uint64_t{*p++} << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (op & (0x10u << i)) {
          if (p >= end) return false;
          n |= uint64_t{*p++} << (8 * i);
        }
      }
      if (n == 0) n = 0x10000;
      if (off > base_len || n > base_len - off || n > left) return false;
      std::memcpy(w, base + off, static_cast<size_t>(n));
      w += n;
      left -= static_cast<size_t>(n);
    } else if (op != 0) {
      if (op > static_cast<size_t>(end - p) || op > left) return false;
      std::memcpy(w, p, op);
      p += op;
      w += op;
      left -= op;
    } else {
      return false;
    }
  }
  return left == 0;
}

}  // namespace

struct PackReader::Impl {
  std::shared_ptr<const PackSet> set;
  Codec codec;

  // Delta bases (and objects read, which older versions are often deltas
  // of), direct-mapped by pack position, within a byte budget. Once the
  // budget is reached a clock hand passing over the slots drops those not
  // used since it last passed (new ones would otherwise find no room, and
  // the cache would keep whatever filled it first).
  struct Slot {
    size_t pack = SIZE_MAX;
    uint64_t offset = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    bool used = false;
    std::vector<char> data;
  };
  size_t budget = 0;
  std::vector<Slot> slots;
  size_t hand = 0;
  // Scratch of one read, kept between reads.
  struct Link {
    size_t pack;
    uint64_t offset;
    uint64_t data;
    uint64_t size;
  };
  std::vector<Link> chain;
  std::vector<char> cur, delta, next;
  size_t cached = 0;  // the capacity of the buffers in occupied slots

  size_t slot_of(size_t pack, uint64_t offset) const {
    return static_cast<size_t>(((offset * 0x9E3779B97F4A7C15ull) ^ pack) >> 32) & (slots.size() - 1);
  }
  const Slot* lookup(size_t pack, uint64_t offset) {
    Slot& s = slots[slot_of(pack, offset)];
    if (s.pack != pack || s.offset != offset) return nullptr;
    s.used = true;
    return &s;
  }
  // Drops slots until `need` more bytes fit; false when they cannot.
  bool make_room(size_t need) {
    for (size_t steps = 0; cached + need > budget && steps < 2 * slots.size(); ++steps) {
      Slot& v = slots[hand];
      hand = (hand + 1) & (slots.size() - 1);
      if (v.pack == SIZE_MAX) continue;
      if (v.used) {
        v.used = false;
        continue;
      }
      cached -= v.data.capacity();
      v.pack = SIZE_MAX;
      std::vector<char>().swap(v.data);
    }
    return cached + need <= budget;
  }
  void put(size_t pack, uint64_t offset, git_object_t type, std::vector<char>&& data) {
    Slot& s = slots[slot_of(pack, offset)];
    if (s.pack != SIZE_MAX) cached -= s.data.capacity();
    s.pack = SIZE_MAX;
    if (data.capacity() > budget / 8 || !make_room(data.capacity())) {
      std::vector<char>().swap(s.data);
      return;
    }
    s.pack = pack;
    s.offset = offset;
    s.type = type;
    s.used = false;
    // The slot's old buffer goes back to the caller for its next object:
    // a pass of many reads then allocates almost nothing.
    s.data.swap(data);
    cached += s.data.capacity();
  }

  static bool apply(const std::vector<char>& base, const std::vector<char>& delta, std::vector<char>& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(delta.data());
    const unsigned char* end = p + delta.size();
    uint64_t src = 0, dst = 0;
    if (!delta_sizes(p, end, src, dst) || src != base.size()) return false;
    out.resize(static_cast<size_t>(dst));
    return apply_delta(base.data(), base.size(), p, end, out.data(), out.size());
  }

  bool read_whole(size_t pack, uint64_t off, const git_oid& id, std::vector<char>& data, git_object_t& type) {
    const PackSet::Pack& p = set->packs()[pack];
    Head h;
    if (!read_head(p, off, h) || h.type == GIT_OBJECT_OFS_DELTA || h.type == GIT_OBJECT_REF_DELTA) return false;
    git_object_t t = static_cast<git_object_t>(h.type);
    if (!codec.inflate_at(p, h.data, h.size, data) || !codec.verify(id, t, data.data(), data.size())) return false;
    type = t;
    return true;
  }

  bool read(const git_oid& id, std::vector<char>& data, git_object_t& type) {
    size_t pack = 0;
    uint64_t off = 0;
    if (!set->find(id.id, pack, off)) return false;
    chain.clear();
    const std::vector<char>* src = nullptr;
    bool src_cached = false;
    git_object_t t = GIT_OBJECT_INVALID;
    size_t at_pack = pack;
    uint64_t at = off;
    while (true) {
      if (const Slot* s = lookup(at_pack, at)) {
        src = &s->data;
        t = s->type;
        src_cached = true;
        break;
      }
      const PackSet::Pack& p = set->packs()[at_pack];
      Head h;
      if (!read_head(p, at, h)) return false;
      if (h.type != GIT_OBJECT_OFS_DELTA && h.type != GIT_OBJECT_REF_DELTA) {
        if (!codec.inflate_at(p, h.data, h.size, cur)) return false;
        src = &cur;
        t = static_cast<git_object_t>(h.type);
        break;
      }
      if (chain.size() >= kMaxChain) return false;
      chain.push_back(Link{at_pack, at, h.data, h.size});
      if (h.type == GIT_OBJECT_OFS_DELTA) {
        if (!ofs_base(at, h, at)) return false;
      } else if (!set->find(h.base_id, at_pack, at)) {
        return false;
      }
    }
    size_t src_pack = at_pack;
    uint64_t src_offset = at;
    for (size_t i = chain.size(); i-- > 0;) {
      const Link& l = chain[i];
      if (!codec.inflate_at(set->packs()[l.pack], l.data, l.size, delta)) return false;
      if (!apply(*src, delta, next)) return false;
      if (!src_cached) put(src_pack, src_offset, t, std::move(cur));
      cur.swap(next);
      src = &cur;
      src_cached = false;
      src_pack = l.pack;
      src_offset = l.offset;
    }
    if (!codec.verify(id, t, src->data(), src->size())) return false;
    if (src_cached) {
      data = *src;
    } else {
      data = cur;
      put(src_pack, src_offset, t, std::move(cur));
    }
    type = t;
    return true;
  }
};

namespace {

constexpr uint32_t kNoEntry = UINT32_MAX;

// An array in pages of its own: zero-filled by the system as it is first
// touched (so unused parts cost nothing) and given back to it when freed,
// whichever thread's heap would otherwise keep it.
template <class T>
class PageArray {
 public:
  explicit PageArray(size_t n) : len_(std::max<size_t>(n * sizeof(T), 1)) {
    void* m = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<T*>(m);
  }
  ~PageArray() { munmap(p_, len_); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  size_t len_;
};

// Entry numbers by (pack, offset), open-addressed; filled by several
// threads at once, read once they are done.
class OffsetTable {
 public:
  explicit OffsetTable(size_t n) : mask_(capacity(n) - 1), keys_(mask_ + 1), values_(mask_ + 1) {}
  void insert(size_t pack, uint64_t offset, uint32_t entry) {
    uint64_t k = key(pack, offset);
    for (size_t i = slot(k);; i = (i + 1) & mask_) {
      uint64_t seen = 0;
      if (__atomic_compare_exchange_n(&keys_[i], &seen, k, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) || seen == k) {
        values_[i] = entry;
        return;
      }
    }
  }
  uint32_t find(size_t pack, uint64_t offset) const {
    uint64_t k = key(pack, offset);
    for (size_t i = slot(k);; i = (i + 1) & mask_) {
      uint64_t seen = keys_[i];
      if (seen == k) return values_[i];
      if (seen == 0) return kNoEntry;
    }
  }

 private:
  static size_t capacity(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap *= 2;
    return cap;
  }
  // Offsets below 2^48 (checked by the caller) leave room for the pack; 0
  // marks an empty slot.
  static uint64_t key(size_t pack, uint64_t offset) { return ((uint64_t{pack} << 48) | offset) + 1; }
  size_t slot(uint64_t k) const { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> 20) & mask_; }
  size_t mask_;
  PageArray<uint64_t> keys_;
  PageArray<uint32_t> values_;
};

// One decoding thread's storage: results are bumped into large blocks
// mapped apart from the heap, so that they go back to the system as soon as
// the set is freed.
class Arena {
 public:
  using Block = std::pair<char*, size_t>;
  // Null when the system has no memory to give.
  char* take(size_t n) {
    if (n > kBlock / 4) return map(n);
    if (left_ < n) {
      at_ = map(kBlock);
      left_ = at_ == nullptr ? 0 : kBlock;
      if (at_ == nullptr) return nullptr;
    }
    char* r = at_;
    at_ += n;
    left_ -= n;
    return r;
  }
  // Gives back the last `n` bytes taken (a result that failed its check).
  void give_back(char* p, size_t n) {
    if (p + n == at_) {
      at_ = p;
      left_ += n;
    }
  }
  std::vector<Block>& blocks() { return blocks_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  char* map(size_t n) {
    size_t len = std::max<size_t>(n, 1);
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    try {
      blocks_.emplace_back(static_cast<char*>(m), len);
    } catch (const std::bad_alloc&) {
      munmap(m, len);
      return nullptr;
    }
    return static_cast<char*>(m);
  }
  std::vector<Block> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

std::shared_ptr<const PackedTrees> PackedTrees::decode(const std::shared_ptr<const PackSet>& packs, unsigned threads,
                                                       size_t budget) {
  if (!packs) return nullptr;
  const auto& list = packs->packs();
  if (list.size() >= (size_t{1} << 15)) return nullptr;
  std::shared_ptr<PackedTrees> out(new PackedTrees());
  out->packs_ = packs;
  size_t total = 0;
  for (const auto& p : list) {
    out->first_.push_back(total);
    total += p.count;
  }
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(total / 4096 + 1)));
  // Entry numbers stay below the markers of the walks over delta chains.
  if (total == 0 || total >= kNoEntry - 2 - threads) return nullptr;
  auto share = [&](unsigned t, size_t n) { return std::pair<size_t, size_t>(n * t / threads, n * (t + 1) / threads); };

  // Every entry's header, on the threads: the type it is stored as (0 when
  // unusable), its pack, where its data starts, its size and its base (an
  // OFS_DELTA's by offset at first). Kept apart so that the walks over
  // types and bases below stay in the caches.
  PageArray<int8_t> type(total);
  PageArray<uint16_t> pack_of(total);
  PageArray<uint32_t> base(total);
  PageArray<uint64_t> data(total), size(total);
  auto base_offset = std::make_unique<PageArray<uint64_t>>(total);
  auto at = std::make_unique<OffsetTable>(total);
  history::run_threads(threads, [&](unsigned t) {
    auto [from, to] = share(t, total);
    size_t k = static_cast<size_t>(std::upper_bound(out->first_.begin(), out->first_.end(), from) - out->first_.begin() - 1);
    for (size_t e = from; e < to; ++e) {
      while (k + 1 < list.size() && e >= out->first_[k + 1]) ++k;
      const PackSet::Pack& p = list[k];
      uint32_t pos = static_cast<uint32_t>(e - out->first_[k]);
      pack_of[e] = static_cast<uint16_t>(k);
      base[e] = kNoEntry;
      uint64_t off = 0;
      Head h;
      if (!offset_of(p, pos, off) || (off >> 48) != 0 || !read_head(p, off, h)) continue;
      at->insert(k, off, static_cast<uint32_t>(e));
      data[e] = h.data;
      size[e] = h.size;
      if (h.type == GIT_OBJECT_OFS_DELTA) {
        if (!ofs_base(off, h, (*base_offset)[e])) continue;
      } else if (h.type == GIT_OBJECT_REF_DELTA) {
        size_t bk = 0;
        uint32_t bpos = 0;
        if (!packs->locate(h.base_id, bk, bpos)) continue;
        base[e] = static_cast<uint32_t>(out->first_[bk] + bpos);
      }
      type[e] = static_cast<int8_t>(h.type);
    }
  });
  history::run_threads(threads, [&](unsigned t) {
    auto [from, to] = share(t, total);
    for (size_t e = from; e < to; ++e) {
      if (type[e] == GIT_OBJECT_OFS_DELTA) base[e] = at->find(pack_of[e], (*base_offset)[e]);
    }
  });
  base_offset.reset();
  at.reset();

  // The whole object each delta chain ends in (kNoRoot: none, or damaged),
  // on the threads: a chain met by two at once is followed by both, to the
  // same end. A thread marks the chain it follows with its own number, so
  // that a cycle of REF_DELTA bases ends the walk when it comes round.
  constexpr uint32_t kUnknown = kNoEntry, kNoRoot = kNoEntry - 1, kFollowing = kNoEntry - 2;
  std::vector<std::atomic<uint32_t>> root(total);
  for (auto& r : root) r.store(kUnknown, std::memory_order_relaxed);
  auto final_root = [&](uint32_t v) { return v == kNoRoot || v < total; };
  history::run_threads(threads, [&](unsigned t) {
    auto [from, to] = share(t, total);
    const uint32_t mine = kFollowing - t;
    std::vector<uint32_t> path;
    for (size_t e = from; e < to; ++e) {
      if (root[e].load(std::memory_order_relaxed) != kUnknown) continue;
      path.clear();
      uint32_t x = static_cast<uint32_t>(e);
      uint32_t found = kNoRoot;
      while (path.size() <= kMaxChain) {
        uint32_t known = root[x].load(std::memory_order_relaxed);
        if (known == mine) break;
        if (final_root(known)) {
          found = known;
          break;
        }
        int8_t ty = type[x];
        if (ty >= GIT_OBJECT_COMMIT && ty <= GIT_OBJECT_TAG) {
          found = x;
          break;
        }
        if (ty == 0 || base[x] == kNoEntry) break;
        root[x].store(mine, std::memory_order_relaxed);
        path.push_back(x);
        x = base[x];
      }
      root[x].store(found, std::memory_order_relaxed);
      for (uint32_t y : path) root[y].store(found, std::memory_order_relaxed);
    }
  });
  auto is_tree = [&](size_t e) {
    uint32_t r = root[e].load(std::memory_order_relaxed);
    return r < total && type[r] == GIT_OBJECT_TREE;
  };

  // The trees' delta forest: each base's children, and the roots. A delta
  // is about as large as the tree it is built on, so a set whose estimate
  // passes the budget is not begun: its pass reads its trees as they come.
  PageArray<uint32_t> child_start(total + 1);
  std::vector<uint32_t> roots;
  size_t estimate = 0;
  for (size_t e = 0; e < total; ++e) {
    if (!is_tree(e)) continue;
    estimate += size[root[e].load(std::memory_order_relaxed)];
    if (type[e] == GIT_OBJECT_TREE) {
      roots.push_back(static_cast<uint32_t>(e));
    } else {
      ++child_start[base[e] + 1];
    }
  }
  if (roots.empty() || estimate > budget) return nullptr;
  for (size_t e = 0; e < total; ++e) child_start[e + 1] += child_start[e];
  PageArray<uint32_t> children(child_start[total]);
  {
    PageArray<uint32_t> fill(total);
    for (size_t e = 0; e < total; ++e) fill[e] = child_start[e];
    for (size_t e = 0; e < total; ++e) {
      if (is_tree(e) && type[e] != GIT_OBJECT_TREE) children[fill[base[e]]++] = static_cast<uint32_t>(e);
    }
  }
  std::vector<std::atomic<uint32_t>>().swap(root);

  // Each root and everything built on it, depth first, on the threads.
  out->trees_.assign(total, Tree{});
  std::atomic<size_t> next{0};
  std::atomic<size_t> used{0};
  std::vector<Arena> arenas(threads);
  auto id_of = [&](uint32_t e) {
    git_oid id;
    std::memset(&id, 0, sizeof id);
    size_t k = pack_of[e];
    std::memcpy(id.id, list[k].ids + size_t{e - out->first_[k]} * kIdLen, kIdLen);
    return id;
  };
  history::run_threads(threads, [&](unsigned t) {
    Codec codec;
    Arena& arena = arenas[t];
    std::vector<char> delta;
    std::vector<uint32_t> stack;
    auto keep = [&](uint32_t e, char* bytes, size_t len) {
      if (!codec.verify(id_of(e), GIT_OBJECT_TREE, bytes, len)) {
        arena.give_back(bytes, len);
        return false;
      }
      out->trees_[e] = Tree{bytes, len};
      return true;
    };
    while (true) {
      size_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= roots.size()) return;
      uint32_t root = roots[r];
      if (used.fetch_add(size[root], std::memory_order_relaxed) + size[root] > budget) continue;
      char* bytes = arena.take(static_cast<size_t>(size[root]));
      if (bytes == nullptr) continue;
      if (!codec.inflate_to(list[pack_of[root]], data[root], size[root], bytes) || !keep(root, bytes, size[root])) continue;
      stack.assign(1, root);
      while (!stack.empty()) {
        uint32_t b = stack.back();
        stack.pop_back();
        const Tree from = out->trees_[b];
        for (uint32_t c = child_start[b]; c < child_start[b + 1]; ++c) {
          uint32_t e = children[c];
          if (!codec.inflate_at(list[pack_of[e]], data[e], size[e], delta)) continue;
          const unsigned char* p = reinterpret_cast<const unsigned char*>(delta.data());
          const unsigned char* end = p + delta.size();
          uint64_t src = 0, dst = 0;
          if (!delta_sizes(p, end, src, dst) || src != from.len) continue;
          if (used.fetch_add(dst, std::memory_order_relaxed) + dst > budget) continue;
          char* res = arena.take(static_cast<size_t>(dst));
          if (res == nullptr) continue;
          if (!apply_delta(from.data, from.len, p, end, res, static_cast<size_t>(dst))) {
            arena.give_back(res, static_cast<size_t>(dst));
            continue;
          }
          if (keep(e, res, static_cast<size_t>(dst))) stack.push_back(e);
        }
      }
    }
  });
  for (Arena& a : arenas) {
    for (auto& b : a.blocks()) out->blocks_.push_back(std::move(b));
  }
  for (const auto& p : list) {
    std::vector<uint32_t> fan(65537, p.count);
    uint32_t prefix = 0;
    for (uint32_t pos = 0; pos < p.count; ++pos) {
      const unsigned char* id = p.ids + size_t{pos} * kIdLen;
      uint32_t v = (uint32_t{id[0]} << 8) | id[1];
      while (prefix <= v) fan[prefix++] = pos;
    }
    out->fan_.push_back(std::move(fan));
  }
  out->bytes_ = used.load() + total * sizeof(Tree) + list.size() * 65537 * sizeof(uint32_t);
  packs->drop_pages();
  return out;
}

PackedTrees::~PackedTrees() {
  for (auto& [p, n] : blocks_) munmap(p, n);
}

bool PackedTrees::find(const git_oid& id, const char*& data, size_t& len) const {
  const auto& list = packs_->packs();
  uint32_t v = (uint32_t{id.id[0]} << 8) | id.id[1];
  for (size_t k = 0; k < list.size(); ++k) {
    const unsigned char* ids = list[k].ids;
    for (uint32_t pos = fan_[k][v], end = fan_[k][v + 1]; pos < end; ++pos) {
      int c = std::memcmp(ids + size_t{pos} * kIdLen, id.id, kIdLen);
      if (c < 0) continue;
      if (c > 0) break;
      const Tree& t = trees_[first_[k] + pos];
      if (t.data == nullptr) return false;
      data = t.data;
      len = t.len;
      return true;
    }
  }
  return false;
}

PackReader::PackReader(std::shared_ptr<const PackSet> packs, size_t cache_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->set = std::move(packs);
  impl_->budget = cache_bytes;
  // A slot per half kilobyte of the budget, within bounds: a table larger
  // than a few hundred kilobytes costs more to clear than it saves.
  size_t n = 1024;
  while (n < 16384 && n * 512 < cache_bytes) n *= 2;
  impl_->slots.resize(n);
}

PackReader::~PackReader() = default;

bool PackReader::read(const git_oid& id, std::vector<char>& data, git_object_t& type) {
  if (!impl_->set) return false;
  return impl_->read(id, data, type);
}

bool PackReader::read_whole(size_t pack, uint64_t offset, const git_oid& id, std::vector<char>& data,
                            git_object_t& type) {
  if (!impl_->set || pack >= impl_->set->packs().size()) return false;
  return impl_->read_whole(pack, offset, id, data, type);
}

}  // namespace gn
