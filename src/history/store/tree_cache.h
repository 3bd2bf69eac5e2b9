// The tree store's cache of parsed trees.
#pragma once

#include <git2/oid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "history/store/oid.h"

namespace gn::history {

struct TreeData;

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

}  // namespace gn::history
