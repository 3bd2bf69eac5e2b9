#include "history/store/packed_trees.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "history/store/bounds.h"
#include "history/store/codec.h"
#include "history/store/page_memory.h"
#include "history/store/threads.h"

namespace gn {

using pack_bounds::kIdLen;
using pack_file::Head;
using pack_file::offset_of;
using pack_file::ofs_base;
using pack_file::read_head;
using page_memory::Arena;
using page_memory::kNoEntry;
using page_memory::OffsetTable;
using page_memory::PageArray;

uint64_t PackedTrees::estimate(const PackSet& packs, size_t samples) {
  const auto& list = packs.packs();
  const size_t total = packs.entries();
  if (total == 0 || samples == 0) return 0;
  samples = std::min(samples, total);
  // Entries are numbered in id order within each pack, so a stride over
  // them is a sample unrelated to where or how the objects are stored.
  uint64_t sum = 0;
  size_t followed = 0;
  for (size_t s = 0; s < samples; ++s) {
    size_t e = s * total / samples;
    size_t k = packs.pack_of(e);
    uint64_t off = 0;
    if (!offset_of(list[k], static_cast<uint32_t>(e - packs.first(k)), off)) continue;
    Head h;
    bool whole = false;
    for (size_t depth = 0; depth <= pack_bounds::kMaxDeltaChain; ++depth) {
      if (!read_head(list[k], off, h)) break;
      if (h.type == GIT_OBJECT_OFS_DELTA) {
        if (!ofs_base(off, h, off)) break;
      } else if (h.type == GIT_OBJECT_REF_DELTA) {
        if (!packs.find(h.base_id, k, off)) break;
      } else {
        whole = true;
        break;
      }
    }
    if (!whole) continue;
    ++followed;
    if (h.type == GIT_OBJECT_TREE) sum += h.size;
  }
  if (followed == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(sum) * static_cast<double>(total) / static_cast<double>(followed));
}

std::shared_ptr<const PackedTrees> PackedTrees::decode(const std::shared_ptr<const PackSet>& packs, unsigned threads,
                                                       size_t budget) {
  if (!packs) return nullptr;
  const auto& list = packs->packs();
  if (list.size() >= (size_t{1} << 15)) return nullptr;
  std::shared_ptr<PackedTrees> out(new PackedTrees());
  out->packs_ = packs;
  const size_t total = packs->entries();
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
    size_t k = packs->pack_of(from);
    for (size_t e = from; e < to; ++e) {
      while (k + 1 < list.size() && e >= packs->first(k + 1)) ++k;
      const PackSet::Pack& p = list[k];
      uint32_t pos = static_cast<uint32_t>(e - packs->first(k));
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
        base[e] = static_cast<uint32_t>(packs->first(bk) + bpos);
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
      while (path.size() <= pack_bounds::kMaxDeltaChain) {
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
    std::memcpy(id.id, list[k].ids + size_t{e - packs->first(k)} * kIdLen, kIdLen);
    return id;
  };
  history::run_threads(threads, [&](unsigned t) {
    codec::Inflater codec;
    Arena& arena = arenas[t];
    std::vector<char> delta;
    std::vector<uint32_t> stack;
    auto keep = [&](uint32_t e, char* bytes, size_t len) {
      if (!codec::verify(id_of(e), GIT_OBJECT_TREE, bytes, len)) {
        arena.give_back(bytes, len);
        return false;
      }
      out->trees_[e] = Tree{bytes, len};
      return true;
    };
    while (true) {
      size_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= roots.size() || (r % 64 == 0 && history::stop_requested())) return;
      uint32_t root = roots[r];
      if (used.fetch_add(size[root], std::memory_order_relaxed) + size[root] > budget) continue;
      char* bytes = arena.take(static_cast<size_t>(size[root]));
      if (bytes == nullptr) continue;
      if (!codec.inflate_to(list[pack_of[root]], data[root], size[root], bytes) || !keep(root, bytes, size[root]))
        continue;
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
          if (!codec::delta_sizes(p, end, src, dst) || src != from.len) continue;
          if (used.fetch_add(dst, std::memory_order_relaxed) + dst > budget) continue;
          char* res = arena.take(static_cast<size_t>(dst));
          if (res == nullptr) continue;
          if (!codec::apply_delta(from.data, from.len, p, end, res, static_cast<size_t>(dst))) {
            arena.give_back(res, static_cast<size_t>(dst));
            continue;
          }
          if (keep(e, res, static_cast<size_t>(dst))) stack.push_back(e);
        }
      }
    }
  });
  if (history::stop_requested()) {
    // Stopped: the blocks go with the arenas.
    for (Arena& a : arenas) {
      for (auto& [p, n] : a.blocks()) munmap(p, n);
    }
    return nullptr;
  }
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
      const Tree& t = trees_[packs_->first(k) + pos];
      if (t.data == nullptr) return false;
      data = t.data;
      len = t.len;
      return true;
    }
  }
  return false;
}

}  // namespace gn
