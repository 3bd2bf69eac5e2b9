// Commits described for JavaScript: with the caller's handle, or ahead on
// threads of their own.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "history/history.h"
#include "history/store/pack_file.h"

namespace gn::history {

// The index's commit for an id, described with the caller's handle.
Result<FileModification> describe_commit(git_repository* repo, const git_oid& id);

// Descriptions of the commits `ids`, made ahead on several threads: each
// commit read by our own pack reader (hash-checked), then parsed by libgit2
// in a repository of the thread's own that holds only what it is given, so
// that no lock of the repository's packs is taken. A commit that cannot be
// described so is left out: the caller describes it (or fails on it) in
// order with its own handle.
std::vector<std::optional<FileModification>> describe_ahead(const std::shared_ptr<const PackSet>& packs,
                                                            const std::vector<git_oid>& ids);

}  // namespace gn::history
