// The bulk query's requested paths as a tree of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/paths.h"

namespace gn::history {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The requested paths as a tree of names, so that one descent serves every
// path below a directory and a subtree without requested paths is skipped.
// Below the point where a path leaves every other, the rest of it is not
// split into nodes: its segments are read from the path's text as a descent
// reaches them (a `Ref` into the path), so a huge path costs little.
class PathTrie {
 public:
  // A real node, or the segment of path `path` that begins at `start`.
  struct Ref {
    int32_t node = 0;
    int32_t path = -1;
    size_t start = 0;
  };

  explicit PathTrie(const std::vector<RepoPath>& paths) : paths_(paths) { nodes_.emplace_back(); }

  void add(int32_t index) {
    const std::string& text = paths_[index].text();
    uint32_t at = 0;
    size_t start = 0;
    while (true) {
      bool last;
      std::string_view seg = segment_at(text, start, last);
      uint32_t next = find_real(at, seg);
      if (next == kNone && nodes_[at].chain >= 0 && chain_segment(at) == seg) next = materialize(at);
      if (next == kNone) {
        next = new_node(at, seg);
        if (!last) {
          nodes_[next].chain = index;
          nodes_[next].chain_start = start + seg.size() + 1;
        }
      }
      at = next;
      if (last) {
        (paths_[index].dir_only() ? nodes_[at].dir : nodes_[at].exact) = index;
        break;
      }
      if (nodes_[at].chain == index) break;
      start += seg.size() + 1;
    }
    for (uint32_t k = at;; k = nodes_[k].up) {
      ++nodes_[k].active;
      if (k == 0) break;
    }
  }

  bool empty() const { return nodes_[0].active == 0; }
  static Ref root() { return Ref{}; }

  std::string_view name(const Ref& r) const {
    if (r.path < 0) return nodes_[r.node].name;
    bool last;
    return segment_at(paths_[r.path].text(), r.start, last);
  }
  bool is_last(const Ref& r) const {
    return paths_[r.path].text().find('/', r.start) == std::string::npos;
  }
  int32_t exact(const Ref& r) const {
    if (r.path < 0) return nodes_[r.node].exact;
    return is_last(r) && !paths_[r.path].dir_only() ? r.path : -1;
  }
  int32_t dir(const Ref& r) const {
    if (r.path < 0) return nodes_[r.node].dir;
    return is_last(r) && paths_[r.path].dir_only() ? r.path : -1;
  }
  uint32_t active(const Ref& r) const { return r.path < 0 ? nodes_[r.node].active : 1; }
  // Active paths strictly below.
  uint32_t below(const Ref& r) const {
    if (r.path >= 0) return is_last(r) ? 0 : 1;
    const Node& n = nodes_[r.node];
    return n.active - (n.exact >= 0 ? 1 : 0) - (n.dir >= 0 ? 1 : 0);
  }
  void kids(const Ref& r, std::vector<Ref>& out) const {
    out.clear();
    if (r.path >= 0) {
      if (!is_last(r)) out.push_back(Ref{-1, r.path, r.start + name(r).size() + 1});
      return;
    }
    const Node& n = nodes_[r.node];
    for (uint32_t k : n.kids) out.push_back(Ref{static_cast<int32_t>(k), -1, 0});
    if (n.chain >= 0) out.push_back(Ref{-1, n.chain, n.chain_start});
  }
  bool kid_named(const Ref& r, std::string_view seg, Ref& out) const {
    if (r.path >= 0) {
      if (is_last(r)) return false;
      out = Ref{-1, r.path, r.start + name(r).size() + 1};
      return name(out) == seg;
    }
    uint32_t k = find_real(static_cast<uint32_t>(r.node), seg);
    if (k != kNone) {
      out = Ref{static_cast<int32_t>(k), -1, 0};
      return true;
    }
    const Node& n = nodes_[r.node];
    if (n.chain < 0) return false;
    out = Ref{-1, n.chain, n.chain_start};
    return name(out) == seg;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Node {
    std::string name;
    std::vector<uint32_t> kids;
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> by_name;
    int32_t exact = -1;  // the path ending here
    int32_t dir = -1;    // the path ending here with a trailing '/'
    int32_t chain = -1;  // the one path continuing below without nodes
    size_t chain_start = 0;
    uint32_t active = 0;  // paths at or below
    uint32_t up = 0;
  };

  uint32_t find_real(uint32_t at, std::string_view seg) const {
    auto it = nodes_[at].by_name.find(seg);
    return it == nodes_[at].by_name.end() ? kNone : it->second;
  }
  std::string_view chain_segment(uint32_t at) const {
    bool last;
    return segment_at(paths_[nodes_[at].chain].text(), nodes_[at].chain_start, last);
  }
  uint32_t new_node(uint32_t at, std::string_view seg) {
    uint32_t k = static_cast<uint32_t>(nodes_.size());
    Node n;
    n.name = seg;
    n.up = at;
    nodes_.push_back(std::move(n));
    nodes_[at].kids.push_back(k);
    nodes_[at].by_name.emplace(std::string(seg), k);
    return k;
  }
  // Turns the first segment of the chain below `at` into a node.
  uint32_t materialize(uint32_t at) {
    int32_t p = nodes_[at].chain;
    size_t start = nodes_[at].chain_start;
    bool last;
    std::string_view seg = segment_at(paths_[p].text(), start, last);
    nodes_[at].chain = -1;
    uint32_t k = new_node(at, seg);
    Node& n = nodes_[k];
    n.active = 1;
    if (last) {
      (paths_[p].dir_only() ? n.dir : n.exact) = p;
    } else {
      n.chain = p;
      n.chain_start = start + seg.size() + 1;
    }
    return k;
  }

  const std::vector<RepoPath>& paths_;
  std::vector<Node> nodes_;
};

}  // namespace gn::history
