// A repository's pack files as our reader reads them: each index (v2) and
// its pack mapped, checked for shape and for naming each other, and the
// entry headers read within the bounds of store/bounds.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <git2/oid.h>
#include <git2/types.h>

namespace gn {

// Maps a regular file whole and read-only (an empty or special file is not
// mapped). With `read_whole` its pages are read in at once, for a file that
// is read through anyway.
bool map_file(const std::string& path, const unsigned char*& data, size_t& len, bool read_whole = false);

// The mapped packs of one objects directory; immutable once open, so that
// readers on several threads may share it.
class PackSet {
 public:
  // Null when the directory has no usable pack or is not a plain local
  // one (alternates).
  static std::shared_ptr<const PackSet> open(const std::string& objects_dir);
  ~PackSet();
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  struct Pack {
    const unsigned char* idx = nullptr;
    size_t idx_len = 0;
    const unsigned char* pack = nullptr;
    size_t pack_len = 0;
    uint32_t count = 0;
    const unsigned char* ids = nullptr;
    const unsigned char* offsets = nullptr;
    const unsigned char* large = nullptr;
    uint32_t large_count = 0;
  };
  const std::vector<Pack>& packs() const { return packs_; }

  // Every pack's entries numbered end to end, in index order: entry `i` of
  // pack `k` is number first(k) + i.
  size_t entries() const { return entries_; }
  size_t first(size_t k) const { return first_[k]; }
  // The pack holding entry number `e` (below entries()).
  size_t pack_of(size_t e) const;

  // The pack and offset of an object, or false.
  bool find(const unsigned char* id, size_t& pack, uint64_t& offset) const;
  // Lets go of the packs' pages this process has read (they are read from
  // the files again when needed): a pass that decoded what it needs keeps
  // them out of its resident memory.
  void drop_pages() const;
  // The pack and index position of an object, or false.
  bool locate(const unsigned char* id, size_t& pack, uint32_t& pos) const;
  // Entry `i` (in index order) of pack `k`: its id, its offset and the type
  // it is stored as (a delta shows as one of the delta types); false when
  // the index names no sound offset for it.
  bool entry(size_t k, uint32_t i, git_oid& id, uint64_t& offset, int& stored) const;

 private:
  PackSet() = default;
  std::vector<Pack> packs_;
  std::vector<size_t> first_;
  size_t entries_ = 0;
};

namespace pack_file {

// An entry's header: its type, inflated size and where its data starts
// (after a delta's base reference).
struct Head {
  int type = 0;
  uint64_t size = 0;
  uint64_t data = 0;
  uint64_t base_offset = 0;                // OFS_DELTA: how far back the base starts
  const unsigned char* base_id = nullptr;  // REF_DELTA
};

// The header of the entry at `off`; false when it is damaged, of an unknown
// type or larger than our reader takes.
bool read_head(const PackSet::Pack& p, uint64_t off, Head& h);
// Where an OFS_DELTA's base starts, checked.
bool ofs_base(uint64_t at, const Head& h, uint64_t& base);
// The offset the index gives for its entry `i`, checked against the pack.
bool offset_of(const PackSet::Pack& p, uint32_t i, uint64_t& offset);

}  // namespace pack_file

}  // namespace gn
