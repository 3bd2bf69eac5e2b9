// Memory of the large sets a decoding pass builds: mapped apart from the
// heap, zero-filled as first touched, and given back to the system when
// freed, whichever thread's heap would otherwise keep it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace gn::page_memory {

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

}  // namespace gn::page_memory
