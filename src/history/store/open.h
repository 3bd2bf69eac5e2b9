// When the engine may read objects itself rather than through libgit2:
// every rule of it, and every store a query opens, is here.
//
// - Our pack reader and the backends read raw serve only the repository's
//   own objects directory: not when the environment names object
//   directories (GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES),
//   nor with alternates (objects elsewhere, which libgit2 finds and our
//   reader would miss). Then every read goes through libgit2.
// - Worker threads, each with a handle and a store of its own, only where
//   libgit2 is built with threads and a reopened handle finds the same
//   objects (none named by the environment).
// - Commits are parsed from their bytes only without grafts or a shallow
//   boundary: the parents libgit2 gives are then the ones a commit names.
// - Direct stores (our sources first, libgit2's object cache bypassed)
//   serve passes over many trees; a query answered from level two reads
//   its few trees through the handle's cache, which a Repository keeps
//   from one query to the next.
#pragma once

#include <git2.h>

#include <cstddef>
#include <memory>

#include "history/store/packed_trees.h"
#include "history/store/tree_store.h"

namespace gn::history {

// The repository's packs for our own reader; null when they may not be
// read so.
std::shared_ptr<const PackSet> open_packs(git_repository* repo);

// The path worker threads reopen the repository from; null when workers
// may not be used.
const char* worker_open_path(git_repository* repo);

// A handle of the calling thread's own on the repository at `path` (from
// worker_open_path), or null with libgit2's error cleared: a worker that
// cannot open one leaves its share to the others.
git_repository* open_worker_handle(const char* path);

// Whether passes may run on threads at all (libgit2 built with threads).
bool threads_supported();

// Whether commits may be parsed from their bytes.
bool commits_from_bytes(bool shallow, bool grafts);

// A direct store, reading the repository's packs when they may be read.
std::unique_ptr<TreeStore> open_direct_store(git_repository* repo, size_t budget = TreeStore::kBudget);
// A direct store on packs (and trees decoded from them) already open.
// `reader_budget`: that of its pack reader's delta bases (TreeStore).
std::unique_ptr<TreeStore> open_direct_store(git_repository* repo, size_t budget, std::shared_ptr<const PackSet> packs,
                                             std::shared_ptr<const PackedTrees> decoded = nullptr,
                                             size_t reader_budget = TreeStore::kHalfBudget);
// A store reading through libgit2's object cache only.
std::unique_ptr<TreeStore> open_cached_store(git_repository* repo);

}  // namespace gn::history
