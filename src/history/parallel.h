// One piece of tree work per commit, spread over threads where that pays;
// the answer and any error are those of the sequential pass.
#pragma once

#include <git2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "history/store/threads.h"
#include "history/store/tree_store.h"

namespace gn::history {

// Runs `fn(store, i)` for every i below `count`. The first ones run here on
// `trees`, to see whether threads pay; the rest may run on worker threads
// (no Node-API, handles and tree stores of their own). `fn` must start each
// item afresh: an item a worker fails on is redone here, in order, so that
// errors are the ones a sequential pass gives.
Status for_each_commit(TreeStore& trees, size_t count, const std::function<Status(TreeStore&, size_t)>& fn);
// The same in windows of `window` items: `done(from, to)` runs here once
// every item of [from, to) is done, before any item of the next window
// starts (its error ends the pass). The same workers serve every window.
Status for_each_commit_windows(TreeStore& trees, size_t count, size_t window,
                               const std::function<Status(TreeStore&, size_t)>& fn,
                               const std::function<Status(size_t, size_t)>& done);
// The same with windows of varying size: `window_at(from)` (at least 1) is
// the size of the window that starts at `from`.
Status for_each_commit_windows(TreeStore& trees, size_t count, const std::function<size_t(size_t)>& window_at,
                               const std::function<Status(TreeStore&, size_t)>& fn,
                               const std::function<Status(size_t, size_t)>& done);

// The first i below `count` for which a checker answers true, as a
// sequential pass in order finds it (an error before it is the answer).
// `make(store)` gives the checker for one store; checkers run on worker
// threads with stores of their own, taking runs of i in order, and stop
// past the first hit; an i a worker fails on below the hit is redone here.
using Checker = std::function<Result<bool>(size_t)>;
Result<std::optional<size_t>> find_first_commit(TreeStore& trees, size_t count,
                                                const std::function<Checker(TreeStore&)>& make);

}  // namespace gn::history
