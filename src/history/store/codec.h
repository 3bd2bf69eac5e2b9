// The codec layer under our pack reader: inflating an entry, checking an
// object against its id, applying a delta. Nothing here reads an index.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <git2/oid.h>
#include <git2/types.h>

#include "history/store/pack_file.h"

namespace gn::codec {

// Bytes about to be written over whole (an inflated entry, a delta's
// result): growing them leaves them unset rather than zeroing each first.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<char, UnsetAllocator<char>>;

// One thread's inflate state. An entry's size is always known here, so it
// is inflated in one call by libdeflate (1.4-1.8 times zlib's rate on a
// pack's trees and deltas, more on large blobs); a stream libdeflate
// refuses is given to zlib, as libgit2 reads it, so a damaged entry gets
// exactly zlib's answer. What libdeflate gives on a stream zlib refuses
// (codes zlib calls invalid) is still held to the object's id.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Exactly `size` bytes inflated from `off` of the pack into `out`; false
  // when the stream is damaged or of another length.
  bool inflate_to(const PackSet::Pack& p, uint64_t off, uint64_t size, char* out);
  template <class Out>
  bool inflate_at(const PackSet::Pack& p, uint64_t off, uint64_t size, Out& out) {
    out.resize(static_cast<size_t>(size));
    return inflate_to(p, off, size, out.data());
  }

  // The same on a zlib stream of `len` bytes at `in` (what follows it is
  // not read); `inflate_to` is this on the rest of the pack.
  bool inflate_buffer(const unsigned char* in, size_t len, uint64_t size, char* out);
  // zlib's way alone, as libgit2 inflates (for comparisons).
  bool inflate_zlib(const unsigned char* in, size_t len, uint64_t size, char* out);

 private:
  libdeflate_decompressor* whole_ = nullptr;
  z_stream zs_{};
  int zs_state_ = 0;  // 0 not set up yet, 1 ready, -1 failed to set up
};

// Whether the object's bytes hash to `id`, checked with libgit2's own
// check (git_odb_hash: collision-detecting SHA-1 in this build), so that
// an object libgit2 would refuse is refused here too.
bool verify(const git_oid& id, git_object_t type, const char* data, size_t len);

// A delta's header: the sizes of its base and of its result; `p` is left
// at its first instruction. False past the object size bound.
bool delta_sizes(const unsigned char*& p, const unsigned char* end, uint64_t& src, uint64_t& dst);

// The instructions from `p` applied to `base`, filling exactly `out_len`
// bytes at `out`.
bool apply_delta(const char* base, size_t base_len, const unsigned char* p, const unsigned char* end, char* out,
                 size_t out_len);

// A whole delta onto `base`, into `out`.
template <class In, class Out>
bool apply(const In& base, const In& delta, Out& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(delta.data());
  const unsigned char* end = p + delta.size();
  uint64_t src = 0, dst = 0;
  if (!delta_sizes(p, end, src, dst) || src != base.size()) return false;
  out.resize(static_cast<size_t>(dst));
  return apply_delta(base.data(), base.size(), p, end, out.data(), out.size());
}

}  // namespace gn::codec
