// The module's classes: one list from which the class ids, their names and
// their count are made.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gn {

// Every class of the module, in the order in which they are defined and
// exported: the one list from which the class ids, names and count are made.
// X(name, iterable)
#define GN_CLASS_LIST(X)             \
  X(RepoBuilder, false)              \
  X(TreeBuilder, false)              \
  X(Tag, false)                      \
  X(Blob, false)                     \
  X(Diff, false)                     \
  X(Repository, false)               \
  X(GitBlameTask, false)             \
  X(GitCloneTask, false)             \
  X(GitCommitTask, false)            \
  X(GitStatusTask, false)            \
  X(GitCreatedDateTask, false)       \
  X(GitModificationTask, false)      \
  X(GitBulkModificationTask, false)  \
  X(GitLastModifiedDateTask, false)  \
  X(GitLatestModifiedDateTask, false) \
  X(Tree, false)                     \
  X(TreeIter, true)                  \
  X(TreeEntry, false)                \
  X(Index, false)                    \
  X(Branch, false)                   \
  X(Commit, false)                   \
  X(Config, false)                   \
  X(Deltas, true)                    \
  X(DiffFile, false)                 \
  X(DiffDelta, false)                \
  X(GitObject, false)                \
  X(Cred, false)                     \
  X(Remote, false)                   \
  X(PushOptions, false)              \
  X(FetchOptions, false)             \
  X(ProxyOptions, false)             \
  X(RemoteCallbacks, false)          \
  X(RemotePushTask, false)           \
  X(RemoteFetchTask, false)          \
  X(RevWalk, true)                   \
  X(Reference, false)                \
  X(Signature, false)

enum class ClassId : uint8_t {
#define GN_CLASS_ID(name, iterable) name,
  GN_CLASS_LIST(GN_CLASS_ID)
#undef GN_CLASS_ID
};

#define GN_CLASS_COUNT(name, iterable) +1
constexpr size_t kClassCount = 0 GN_CLASS_LIST(GN_CLASS_COUNT);
#undef GN_CLASS_COUNT
static_assert(kClassCount == 37, "the module exports 37 classes");

}  // namespace gn
