// Single-path queries, and what the bulk query shares with them.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "history/walk_order.h"
#include "history/path_probe.h"
#include "history/store/tree_store.h"

namespace gn::history {

// Whether commit `n` of a fully parsed graph brought the blob `target` to
// the path: it holds it there and none of its parents does.
Result<bool> introduces_blob(const Graph& g, uint32_t n, PathProbe& probe, const Entry& target);

}  // namespace gn::history
