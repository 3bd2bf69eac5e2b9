// Commits read ahead into libgit2's object cache for long revision walks.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>

namespace gn::history {

// Puts every commit stored whole in the repository's packs into libgit2's
// object cache, parsed as a lookup parses it (raw while the repository has
// grafts), read and checked against its id by the module's own reader on
// several threads, so that a walk and the lookups after it find them there
// instead of inflating and parsing them one at a time on the calling
// thread. The cache then holds what a lookup would put there.
// Answers how many commits it handed over: 0 when the packs are not ours to
// read (see open_packs) or hold too many objects, and when the process may
// run on one processor only (see read_ahead_pays).
size_t prefetch_packed_commits(git_repository* repo);

// Whether reading ahead pays on the processors the process may run on.
bool read_ahead_pays(unsigned processors);
// The processors this process may run on.
unsigned usable_processors();

// Commits handed over by prefetch_packed_commits in this process, and the
// read-aheads it left out for want of processors.
uint64_t prefetched_commit_count();
uint64_t prefetch_skipped_count();

}  // namespace gn::history
