// The bounds our pack reader holds a pack to. Each one is also a bound of
// the libgit2 patches in scripts/patches/libgit2/, with the value stated
// here (test/pack-bounds.test.js compares them), so that a fault in a pack
// is refused alike by both readers: anything past a bound is left to
// libgit2, whose error then counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gn::pack_bounds {

// The length of an object id in a pack and its index (SHA-1).
constexpr size_t kIdLen = 20;
// A pack's header ("PACK", version, count): no entry starts inside it.
constexpr uint64_t kHeaderLen = 12;
// Entries start before the pack's trailing checksum; libgit2 refuses an
// offset at or past the pack's end ("offset beyond end of packfile",
// 0002-pack-offset-beyond-end.patch).
constexpr uint64_t kTrailerLen = kIdLen;
// Deltas followed from one object to its whole base, at most: git writes
// chains of at most 4095 deltas, and libgit2 fails a longer one ("delta
// chain too long", PACK_MAX_DELTA_CHAIN in 0004-delta-chain-bound.patch).
constexpr size_t kMaxDeltaChain = 4096;
// Objects (and delta results) our reader inflates, at most; larger ones
// are rare and left to libgit2, which streams them.
constexpr uint64_t kMaxObjectSize = uint64_t{256} << 20;

// Whether an entry may start at `offset` of a pack of `pack_len` bytes.
constexpr bool entry_offset_ok(uint64_t offset, uint64_t pack_len) {
  return pack_len >= kHeaderLen + kTrailerLen && offset >= kHeaderLen && offset < pack_len - kTrailerLen;
}

}  // namespace gn::pack_bounds
