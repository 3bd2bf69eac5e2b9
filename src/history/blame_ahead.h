// What a blame of one path will look up, read ahead into libgit2's object
// cache while the blame runs.
#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gn::history {

// Reads ahead, on a thread of its own, the commits a blame of `path` from
// `newest` goes through and the trees along the path in each of them, in
// the blame's order (newest commit first; a parent holding the same blob is
// the only one followed), read and checked against their ids by the
// module's own pack reader and handed to libgit2's object cache parsed as a
// lookup parses them, so that the blame on the calling thread finds them
// there: the cache holds what the blame's own lookups would put there, and
// no more once it nears its size (it would drop entries at random). The
// versions of the file the blame will read from parents are read on two
// more threads and held for those reads (libgit2 caches no blobs). Where a
// parent lacks the path, the walk waits until the blame has found the file
// it was renamed from and goes on along that path. It stops at `oldest`
// when one is given and when it is destroyed, which waits for its threads
// and lets go of the blobs still held. Nothing is read ahead on one
// processor (see read_ahead_pays), with grafts or a shallow boundary
// (parents other than the commits name), or where our reader may not read
// the packs.
class BlameReadAhead {
 public:
  BlameReadAhead(git_repository* repo, const git_oid& newest, const git_oid* oldest, const std::string& path,
                 bool first_parent);
  ~BlameReadAhead();
  BlameReadAhead(const BlameReadAhead&) = delete;
  BlameReadAhead& operator=(const BlameReadAhead&) = delete;

  // Waits until the walk has gone as far as it can without a rename it has
  // not been told of yet, and the blobs it met are held (for tests: the
  // walk then no longer races the blame).
  void wait_idle();

  struct State;

 private:
  void stop_and_join();

  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// What the read-aheads of this process did, for tests.
struct BlameReadAheadCounts {
  uint64_t started = 0;   // read-aheads that ran
  uint64_t skipped = 0;   // left out for want of processors
  uint64_t commits = 0;   // commits the walk went through
  uint64_t handed = 0;    // objects read and handed to the cache
  uint64_t in_cache = 0;  // objects the cache already held
  uint64_t blobs = 0;     // versions of the file held for the blame's reads
};
BlameReadAheadCounts blame_read_ahead_counts();

}  // namespace gn::history
