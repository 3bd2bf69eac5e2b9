// One piece of tree work per commit, spread over threads where that pays.
#pragma once

#include <git2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "binding/result.h"
#include "history/pack_reader.h"
#include "history/tree_store.h"

namespace gn::history {

// The repository's packs for our own reader, when its objects are only the
// local ones (no alternates, none named by the environment).
std::shared_ptr<const PackSet> repository_packs(git_repository* repo);

// Runs `fn(store, i)` for every i below `count`. The first ones run here on
// `trees`, to see whether threads pay; the rest may run on worker threads
// (no Node-API, handles and tree stores of their own). `fn` must start each
// item afresh: an item a worker fails on is redone here, in order, so that
// errors are the ones a sequential pass gives.
Status for_each_commit(TreeStore& trees, size_t count, const std::function<Status(TreeStore&, size_t)>& fn);

// The first i below `count` for which a checker answers true, as a
// sequential pass in order finds it (an error before it is the answer).
// `make(store)` gives the checker for one store; checkers run on worker
// threads with stores of their own, taking runs of i in order, and stop
// past the first hit; an i a worker fails on below the hit is redone here.
using Checker = std::function<Result<bool>(size_t)>;
Result<std::optional<size_t>> find_first_commit(TreeStore& trees, size_t count,
                                                const std::function<Checker(TreeStore&)>& make);

// Runs `fn(t)` for every t below `count`: t = 0 on the calling thread once
// the others are started on threads of their own; returns when every one
// has returned. A thread that cannot be started leaves its t (and those
// after it) undone: callers share work so that others, or a later pass, do
// it.
void run_threads(unsigned count, const std::function<void(unsigned)>& fn);

// Runs `fn(t, from, to)` over [0, total) in runs of `chunk`, on `threads`
// threads (see run_threads) that take runs as they come: the ones started
// first take more. `t` is the running thread's number.
void run_chunks(unsigned threads, size_t total, size_t chunk,
                const std::function<void(unsigned, size_t, size_t)>& fn);

// Hands the memory freed after a large pass back to the system where the
// allocator keeps it otherwise (glibc's per-thread arenas), soon after
// the call, on a thread of its own.
void release_free_memory();

// Lets go of `keep` on a thread of its own (freeing large mapped sets costs
// the caller otherwise), or here when no thread starts.
void release_later(std::shared_ptr<const void> keep);

// Readies the calling thread's share of the heap for about `bytes` of
// allocations (see parallel.cpp).
void prime_thread_heap(size_t bytes);

}  // namespace gn::history
