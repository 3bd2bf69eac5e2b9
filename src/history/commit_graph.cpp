#include "history/commit_graph.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2/sys/errors.h>
#include <openssl/evp.h>

#include "history/store/pack_file.h"
#include "history/store/threads.h"


namespace gn::history {

namespace {

constexpr size_t kIdLen = 20;
constexpr size_t kHeaderLen = 8;
constexpr size_t kTocEntry = 12;
constexpr size_t kDataWidth = kIdLen + 16;
constexpr uint32_t kNoParent = 0x70000000;
constexpr uint32_t kEdgeFlag = 0x80000000;
// A chain longer than this is not one git writes (it merges layers).
constexpr size_t kMaxLayers = 512;
// More hash functions than git has ever used make a filter cost more to
// ask than the trees it saves.
constexpr uint32_t kMaxHashes = 64;
constexpr size_t kBloomHeader = 12;

constexpr uint32_t chunk_id(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kOidFanout = chunk_id("OIDF");
constexpr uint32_t kOidLookup = chunk_id("OIDL");
constexpr uint32_t kCommitData = chunk_id("CDAT");
constexpr uint32_t kExtraEdges = chunk_id("EDGE");
constexpr uint32_t kBloomIndex = chunk_id("BIDX");
constexpr uint32_t kBloomData = chunk_id("BDAT");
constexpr uint32_t kBaseGraphs = chunk_id("BASE");

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file's trailing checksum: SHA-1 over everything before it. It guards
// against damage, not against an author: plain SHA-1 is enough here.
bool checksum_ok(const unsigned char* data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(data, len - kIdLen, md, &md_len, EVP_sha1(), nullptr) != 1 || md_len != kIdLen) return false;
  return std::memcmp(md, data + len - kIdLen, kIdLen) == 0;
}

uint32_t rotl(uint32_t v, int r) { return (v << r) | (v >> (32 - r)); }

// murmur3 (32 bits), bytes taken unsigned.
uint32_t murmur3(uint32_t seed, const unsigned char* data, size_t len) {
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  size_t blocks = len / 4;
  for (size_t i = 0; i < blocks; ++i) {
    const unsigned char* b = data + 4 * i;
    uint32_t k = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13) * 5 + 0xe6546b64;
  }
  const unsigned char* tail = data + blocks * 4;
  uint32_t k = 0;
  switch (len & 3) {
    case 3: k ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

BloomKeys::BloomKeys(std::string_view path) {
  constexpr uint32_t kSeed0 = 0x293ae76f, kSeed1 = 0x7e646e2c;
  // The path, then each directory above it, as git adds them.
  size_t len = path.size();
  while (len > 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    Key k;
    k.high_bit = false;
    for (size_t i = 0; i < len; ++i) k.high_bit |= (p[i] & 0x80) != 0;
    // Version 1 hashed signed chars where char is signed: a byte >= 0x80
    // gives another hash there than where it is not, and a file does not
    // say where it was written, so such keys are only asked of version 2.
    k.h0 = murmur3(kSeed0, p, len);
    k.h1 = murmur3(kSeed1, p, len);
    keys_.push_back(k);
    size_t slash = path.rfind('/', len - 1);
    if (slash == std::string_view::npos || slash == 0) break;
    len = slash;
  }
}

struct CommitGraph::Layer {
  const unsigned char* data = nullptr;
  size_t len = 0;
  uint32_t count = 0;
  uint32_t first = 0;  // global position of its first commit
  const unsigned char* fanout = nullptr;
  const unsigned char* ids = nullptr;
  const unsigned char* commits = nullptr;
  const unsigned char* edges = nullptr;
  size_t edge_count = 0;
  const unsigned char* bloom_index = nullptr;
  const unsigned char* bloom_data = nullptr;
  size_t bloom_len = 0;  // after the header
  uint32_t hash_version = 0;
  uint32_t hashes = 0;
  const unsigned char* bases = nullptr;
  uint32_t base_count = 0;
  bool libgit2_chunks = true;

  ~Layer() {
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), len);
  }
};

CommitGraph::~CommitGraph() = default;

// Shape, bounds and checksum of one file; `index` is its place in a chain
// (0 for the single file), `name` the checksum its name gives, if any.
bool CommitGraph::check_layer(Layer& l, size_t index, const unsigned char* name) {
  const unsigned char* d = l.data;
  size_t len = l.len;
  if (len < kHeaderLen + kTocEntry + kIdLen) return false;
  if (std::memcmp(d, "CGPH", 4) != 0 || d[4] != 1 || d[5] != 1) return false;
  uint32_t chunks = d[6];
  l.base_count = d[7];
  if (l.base_count != index) return false;
  size_t trailer = len - kIdLen;
  size_t toc_end = kHeaderLen + (size_t{chunks} + 1) * kTocEntry;
  if (toc_end > trailer) return false;
  struct Span {
    uint64_t at = 0, len = 0;
    bool seen = false;
  } fan, ids, cdat, edge, bidx, bdat, base;
  for (uint32_t i = 0; i < chunks; ++i) {
    const unsigned char* e = d + kHeaderLen + size_t{i} * kTocEntry;
    uint32_t id = be32(e);
    uint64_t at = be64(e + 4), next = be64(e + 4 + kTocEntry);
    if (id == 0 || at < toc_end || next < at || next > trailer) return false;
    Span* s = nullptr;
    switch (id) {
      case kOidFanout: s = &fan; break;
      case kOidLookup: s = &ids; break;
      case kCommitData: s = &cdat; break;
      case kExtraEdges: s = &edge; break;
      case kBloomIndex: s = &bidx; break;
      case kBloomData: s = &bdat; break;
      case kBaseGraphs: s = &base; break;
      default: break;  // others (generation data) are not read here
    }
    // libgit2 refuses chunks it does not know and one starting at the end.
    if (s == nullptr || s == &base || at >= trailer) l.libgit2_chunks = false;
    if (s == nullptr) continue;
    if (s->seen) return false;
    *s = Span{at, next - at, true};
  }
  if (be32(d + kHeaderLen + size_t{chunks} * kTocEntry) != 0) return false;
  if (!fan.seen || fan.len != 256 * 4 || !ids.seen || !cdat.seen) return false;
  l.fanout = d + fan.at;
  uint32_t prev = 0;
  for (int b = 0; b < 256; ++b) {
    uint32_t v = be32(l.fanout + 4 * b);
    if (v < prev) return false;
    prev = v;
  }
  l.count = prev;
  if (ids.len != uint64_t{l.count} * kIdLen || cdat.len != uint64_t{l.count} * kDataWidth) return false;
  l.ids = d + ids.at;
  l.commits = d + cdat.at;
  // Ids strictly ascending, each within its fan-out bucket: lookups are
  // then binary searches that cannot miss.
  for (uint32_t i = 0; i < l.count; ++i) {
    const unsigned char* id = l.ids + size_t{i} * kIdLen;
    if (i > 0 && std::memcmp(id - kIdLen, id, kIdLen) >= 0) return false;
    uint32_t lo = id[0] == 0 ? 0 : be32(l.fanout + 4 * (id[0] - 1));
    if (i < lo || i >= be32(l.fanout + 4 * id[0])) return false;
  }
  if (edge.seen) {
    if (edge.len % 4 != 0) return false;
    l.edges = d + edge.at;
    l.edge_count = edge.len / 4;
  }
  if (l.base_count > 0) {
    if (!base.seen || base.len != uint64_t{l.base_count} * kIdLen) return false;
    l.bases = d + base.at;
  }
  // Filters are optional: unusable ones are not read, the rest stands.
  if (bidx.seen && bdat.seen && bidx.len == uint64_t{l.count} * 4 && bdat.len >= kBloomHeader) {
    uint32_t version = be32(d + bdat.at), hashes = be32(d + bdat.at + 4);
    if ((version == 1 || version == 2) && hashes >= 1 && hashes <= kMaxHashes) {
      l.bloom_index = d + bidx.at;
      l.bloom_data = d + bdat.at + kBloomHeader;
      l.bloom_len = bdat.len - kBloomHeader;
      l.hash_version = version;
      l.hashes = hashes;
    }
  }
  return name == nullptr || std::memcmp(name, d + trailer, kIdLen) == 0;
}

namespace {

bool hex_to_raw(const std::string& hex, unsigned char* out) {
  if (hex.size() != 2 * kIdLen) return false;
  for (size_t i = 0; i < kIdLen; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[2 * i + k];
      int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (x < 0) return false;
      v = v * 16 + x;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

std::shared_ptr<const CommitGraph> CommitGraph::open(const std::string& objects_dir, const PackSet& packs, git_odb* odb,
                                                     bool& ignored) {
  ignored = false;
  std::shared_ptr<CommitGraph> g(new CommitGraph());
  std::string single = objects_dir + "info/commit-graph";
  std::string chain = objects_dir + "info/commit-graphs/commit-graph-chain";
  // git reads the single file when there is one, else the chain.
  if (exists(single)) {
    auto l = std::make_unique<Layer>();
    if (!map_file(single, l->data, l->len, true) || !g->check_layer(*l, 0, nullptr)) {
      ignored = true;
      return nullptr;
    }
    g->read_by_libgit2_ = l->libgit2_chunks;
    g->layers_.push_back(std::move(l));
  } else if (exists(chain)) {
    std::ifstream in(chain);
    std::vector<std::array<unsigned char, kIdLen>> names;
    std::string line;
    while (std::getline(in, line)) {
      std::array<unsigned char, kIdLen> raw;
      if (names.size() >= kMaxLayers || !hex_to_raw(line, raw.data())) {
        ignored = true;
        return nullptr;
      }
      std::string file = objects_dir + "info/commit-graphs/graph-" + line + ".graph";
      auto l = std::make_unique<Layer>();
      if (!map_file(file, l->data, l->len, true) || !g->check_layer(*l, names.size(), raw.data())) {
        ignored = true;
        return nullptr;
      }
      // Each layer names the layers below it, in order.
      for (size_t k = 0; k < names.size(); ++k) {
        if (std::memcmp(l->bases + k * kIdLen, names[k].data(), kIdLen) != 0) {
          ignored = true;
          return nullptr;
        }
      }
      names.push_back(raw);
      g->layers_.push_back(std::move(l));
    }
    if (names.empty()) {
      ignored = true;
      return nullptr;
    }
  } else {
    return nullptr;
  }
  uint64_t total = 0;
  for (auto& l : g->layers_) {
    l->first = static_cast<uint32_t>(total);
    total += l->count;
    g->has_filters_ |= l->bloom_index != nullptr;
  }
  // Positions must stay clear of the parent markers' bits.
  if (total >= kNoParent) {
    ignored = true;
    return nullptr;
  }
  g->total_ = static_cast<uint32_t>(total);
  if (!g->all_present(packs, odb)) {
    ignored = true;
    return nullptr;
  }
  return g;
}

// Every commit the graph names is in a pack's index or the object
// database (a graph left behind by objects since pruned is not used), its
// parents are within the graph, and every file's checksum holds: on
// threads, the checksums on the first.
bool CommitGraph::all_present(const PackSet& packs, git_odb* odb) {
  constexpr size_t kChunk = 4096;
  std::atomic<bool> ok{true};
  std::atomic<bool> levels_ok{true};
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<git_oid> elsewhere;  // not in a pack: asked of the object database below
  unsigned threads = threads_for(total_, 2 * kChunk, 8);
  run_threads(std::max(threads, 2u), [&](unsigned t) {
    if (t == 0) {
      for (const auto& l : layers_) {
        if (!checksum_ok(l->data, l->len)) ok = false;
      }
    }
    std::vector<git_oid> missed;
    Commit row;
    while (ok.load(std::memory_order_relaxed)) {
      size_t from = next.fetch_add(kChunk);
      if (from >= total_) break;
      size_t to = std::min<size_t>(total_, from + kChunk);
      for (size_t p = from; p < to; ++p) {
        if (!read(static_cast<uint32_t>(p), row)) {
          ok = false;
          break;
        }
        for (uint32_t q : row.parents) {
          if (row.level == 0 || level_at(q) >= row.level) levels_ok = false;
        }
        uint32_t local = static_cast<uint32_t>(p);
        const Layer* l = layer_of(local);
        const unsigned char* id = l->ids + size_t{local} * kIdLen;
        size_t pack = 0;
        uint32_t pos = 0;
        if (packs.locate(id, pack, pos)) continue;
        git_oid oid;
        std::memcpy(oid.id, id, kIdLen);
        missed.push_back(oid);
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    elsewhere.insert(elsewhere.end(), missed.begin(), missed.end());
  });
  if (!ok) return false;
  levels_ok_ = levels_ok;
  for (const git_oid& oid : elsewhere) {
    if (odb == nullptr || git_odb_exists(odb, &oid) != 1) {
      git_error_clear();
      return false;
    }
  }
  return true;
}

const CommitGraph::Layer* CommitGraph::layer_of(uint32_t& pos) const {
  for (const auto& l : layers_) {
    if (pos < l->first + l->count) {
      pos -= l->first;
      return l.get();
    }
  }
  return nullptr;
}

uint32_t CommitGraph::find(const git_oid& id) const {
  for (const auto& l : layers_) {
    uint32_t lo = id.id[0] == 0 ? 0 : be32(l->fanout + 4 * (id.id[0] - 1));
    uint32_t hi = be32(l->fanout + 4 * id.id[0]);
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(l->ids + size_t{mid} * kIdLen, id.id, kIdLen);
      if (c == 0) return l->first + mid;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  return kNone;
}

void CommitGraph::id_at(uint32_t pos, git_oid& out) const {
  const Layer* l = layer_of(pos);
  std::memcpy(out.id, l->ids + size_t{pos} * kIdLen, kIdLen);
}

uint32_t CommitGraph::level_at(uint32_t pos) const {
  const Layer* l = layer_of(pos);
  return be32(l->commits + size_t{pos} * kDataWidth + kIdLen + 8) >> 2;
}

bool CommitGraph::read(uint32_t pos, Commit& out) const {
  const Layer* l = layer_of(pos);
  if (l == nullptr) return false;
  const unsigned char* row = l->commits + size_t{pos} * kDataWidth;
  std::memcpy(out.tree.id, row, kIdLen);
  uint32_t p1 = be32(row + kIdLen), p2 = be32(row + kIdLen + 4);
  uint32_t high = be32(row + kIdLen + 8), low = be32(row + kIdLen + 12);
  out.time = (uint64_t{high & 3} << 32) | low;
  out.level = high >> 2;
  out.parents.clear();
  if (p1 == kNoParent) return p2 == kNoParent;
  if (p1 >= total_) return false;
  out.parents.push_back(p1);
  if (p2 == kNoParent) return true;
  if ((p2 & kEdgeFlag) == 0) {
    if (p2 >= total_) return false;
    out.parents.push_back(p2);
    return true;
  }
  // Octopus: the rest in the extra-edge list, the last one flagged.
  for (size_t e = p2 & ~kEdgeFlag; e < l->edge_count; ++e) {
    uint32_t v = be32(l->edges + 4 * e);
    uint32_t p = v & ~kEdgeFlag;
    if (p >= total_) return false;
    out.parents.push_back(p);
    if (v & kEdgeFlag) return true;
  }
  return false;
}

CommitGraph::Filter CommitGraph::filter(uint32_t pos) const {
  Filter f;
  const Layer* l = layer_of(pos);
  if (l == nullptr || l->bloom_index == nullptr) return f;
  uint32_t end = be32(l->bloom_index + 4 * size_t{pos});
  uint32_t start = pos == 0 ? 0 : be32(l->bloom_index + 4 * size_t{pos - 1});
  // git's own rule: offsets past the data or decreasing give no filter.
  if (end > l->bloom_len || start > end) return f;
  f.data = l->bloom_data + start;
  f.bits = uint64_t{end - start} * 8;
  f.hashes = l->hashes;
  f.version = l->hash_version;
  return f;
}

bool CommitGraph::rules_out(const Filter& f, const BloomKeys& keys) {
  if (f.bits == 0) return false;
  // (a hash is 32 bits: below a filter of more bits it is the bit itself)
  const bool narrow = f.bits <= UINT32_MAX;
  const uint32_t bits32 = static_cast<uint32_t>(f.bits);
  for (const BloomKeys::Key& k : keys.keys_) {
    if (f.version == 1 && k.high_bit) continue;
    for (uint32_t i = 0; i < f.hashes; ++i) {
      uint32_t h = k.h0 + i * k.h1;
      uint64_t bit = narrow ? h % bits32 : h;
      if ((f.data[bit / 8] & (1u << (bit % 8))) == 0) return true;
    }
  }
  return false;
}

bool CommitGraph::unchanged(uint32_t pos, const BloomKeys& keys) const { return rules_out(filter(pos), keys); }

}  // namespace gn::history
