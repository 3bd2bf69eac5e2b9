// Our reader of a repository's packs (index v2), for queries that read a
// great many small objects: libgit2 serialises every pack read of a process
// on shared locks, so threads gain nothing from it on small objects. Every
// object it gives has had its id checked (store/codec.h), except bytes a
// caller asks for unchecked only to find its way; anything it cannot give
// (not packed, unusual format, damage, past a bound of store/bounds.h) is
// left to the next source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <git2/oid.h>
#include <git2/types.h>

#include "history/store/pack_file.h"

namespace gn {

// One thread's reader: its own inflate state and delta-base cache (of up to
// `cache_bytes`).
class PackReader {
 public:
  PackReader(std::shared_ptr<const PackSet> packs, size_t cache_bytes);
  ~PackReader();
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  // The object's bytes and type, checked against `id`; false when it is not
  // found here or anything is unusual. Unless `check`: then the bytes only
  // show a reader its way (never handed on as the object).
  bool read(const git_oid& id, std::vector<char>& data, git_object_t& type, bool check = true);
  // The same without a copy: the checked bytes where the reader holds them,
  // valid until its next read.
  bool view(const git_oid& id, git_object_t& type, const char*& data, size_t& len);
  // The same for an entry stored whole at a known place (see
  // PackSet::entry), without the delta-base cache.
  bool read_whole(size_t pack, uint64_t offset, const git_oid& id, std::vector<char>& data, git_object_t& type);
  // Reads whose bytes came from this reader's cache, already checked
  // against the same id, so not checked again.
  uint64_t checks_spared() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gn
