#include "history/store/pack_file.h"

#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/store/bounds.h"

namespace gn {

using pack_bounds::kIdLen;

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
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
  // As libgit2 opens an index: at most n - 1 large offsets (it refuses a
  // longer one, and so the whole pack).
  if (fixed > p.idx_len || (p.idx_len - fixed) % 8 != 0) return false;
  if ((p.idx_len - fixed) / 8 > (n == 0 ? 0 : n - 1)) return false;
  p.count = static_cast<uint32_t>(n);
  p.ids = p.idx + kHead;
  p.offsets = p.ids + n * (kIdLen + 4);
  p.large = p.offsets + n * 4;
  p.large_count = static_cast<uint32_t>((p.idx_len - fixed) / 8);
  if (p.pack_len < pack_bounds::kHeaderLen + pack_bounds::kTrailerLen || std::memcmp(p.pack, "PACK", 4) != 0)
    return false;
  uint32_t version = be32(p.pack + 4);
  if ((version != 2 && version != 3) || be32(p.pack + 8) != n) return false;
  return std::memcmp(p.pack + p.pack_len - kIdLen, p.idx + p.idx_len - 2 * kIdLen, kIdLen) == 0;
}

}  // namespace

bool map_file(const std::string& path, const unsigned char*& data, size_t& len, bool read_whole) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
    if (read_whole) flags |= MAP_POPULATE;
#elif defined(MAP_PREFAULT_READ)
    if (read_whole) flags |= MAP_PREFAULT_READ;
#endif
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, flags, fd, 0);
    if (m != MAP_FAILED) {
      data = static_cast<const unsigned char*>(m);
      len = static_cast<size_t>(st.st_size);
      ok = true;
    }
  }
  ::close(fd);
  return ok;
}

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
  for (const Pack& p : set->packs_) {
    set->first_.push_back(set->entries_);
    set->entries_ += p.count;
  }
  return set;
}

PackSet::~PackSet() {
  for (Pack& p : packs_) {
    munmap(const_cast<unsigned char*>(p.idx), p.idx_len);
    munmap(const_cast<unsigned char*>(p.pack), p.pack_len);
  }
}

namespace pack_file {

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
  if (!pack_bounds::entry_offset_ok(off, p.pack_len)) return false;
  offset = off;
  return true;
}

bool read_head(const PackSet::Pack& p, uint64_t off, Head& h) {
  const unsigned char* b = p.pack;
  uint64_t end = p.pack_len - pack_bounds::kTrailerLen;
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
  if (h.size > pack_bounds::kMaxObjectSize) return false;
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
  if (h.base_offset == 0 || h.base_offset > at || at - h.base_offset < pack_bounds::kHeaderLen) return false;
  base = at - h.base_offset;
  return true;
}

}  // namespace pack_file

using pack_file::offset_of;

bool PackSet::entry(size_t k, uint32_t i, git_oid& id, uint64_t& offset, int& stored) const {
  const Pack& p = packs_[k];
  if (i >= p.count || !offset_of(p, i, offset)) return false;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.id, p.ids + size_t{i} * kIdLen, kIdLen);
  stored = (p.pack[offset] >> 4) & 7;
  return true;
}

size_t PackSet::pack_of(size_t e) const {
  return static_cast<size_t>(std::upper_bound(first_.begin(), first_.end(), e) - first_.begin() - 1);
}

void PackSet::drop_pages() const {
  for (const Pack& p : packs_) madvise(const_cast<unsigned char*>(p.pack), p.pack_len, MADV_DONTNEED);
}

bool PackSet::find(const unsigned char* id, size_t& pack, uint64_t& offset) const {
  uint32_t pos = 0;
  return locate(id, pack, pos) && offset_of(packs_[pack], pos, offset);
}

namespace {

uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// memcmp's sign over two ids, their first eight bytes compared as one
// number (a lookup's compares mostly end there).
int id_cmp(const unsigned char* a, const unsigned char* b, uint64_t b_head) {
  uint64_t x = be64(a);
  if (x != b_head) return x < b_head ? -1 : 1;
  return std::memcmp(a + 8, b + 8, kIdLen - 8);
}

}  // namespace

bool PackSet::locate(const unsigned char* id, size_t& pack, uint32_t& pos) const {
  const uint64_t head = be64(id);
  for (size_t k = 0; k < packs_.size(); ++k) {
    const Pack& p = packs_[k];
    const unsigned char* fan = p.idx + 8;
    uint32_t lo = id[0] == 0 ? 0 : be32(fan + 4 * (id[0] - 1));
    uint32_t hi = be32(fan + 4 * id[0]);
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      // Both places the next probe may fall on, fetched while this one is
      // compared: a large index's probes are mostly cache misses.
      __builtin_prefetch(p.ids + (size_t{lo} + mid) / 2 * kIdLen);
      __builtin_prefetch(p.ids + (size_t{mid} + 1 + hi) / 2 * kIdLen);
      int c = id_cmp(p.ids + size_t{mid} * kIdLen, id, head);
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

}  // namespace gn
