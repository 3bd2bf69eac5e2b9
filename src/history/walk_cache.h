// The newest-first walk of the single-path queries, kept by repository
// handle from one query to the next.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "binding/result.h"
#include "history/commit_graph.h"

namespace gn::history {

// A newest-first walk and the commits it has given so far, so that a later
// query can go over them again before reading further.
struct RecordedWalk {
  explicit RecordedWalk(git_repository* repo) : g(repo), walk(g) {}
  RecordedWalk(const RecordedWalk&) = delete;
  RecordedWalk& operator=(const RecordedWalk&) = delete;

  // The walk's `i`-th commit, extending the walk as far as needed; none past
  // the end of the history.
  Result<std::optional<uint32_t>> at(size_t i);

  Graph g;
  NewestFirst walk;
  std::vector<uint32_t> emitted;
  bool done = false;
};

// What a file's status says about its content, enough to see it replaced.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The walk from one HEAD: the order depends only on the commits, and
// commits never change, except for the parents that grafts and shallow
// boundaries give them, whose files are watched.
struct WalkCache : RecordedWalk {
  explicit WalkCache(git_repository* repo) : RecordedWalk(repo) {}
  git_oid head{};
  std::string gitdir;
  FileStamp shallow, grafts;
};

// Takes the repository's cache for this HEAD, or a new one; the caller
// owns it until it gives it back.
Result<std::unique_ptr<WalkCache>> take_walk_cache(git_repository* repo, const git_oid& head);
void give_back_walk_cache(git_repository* repo, std::unique_ptr<WalkCache> c);

}  // namespace gn::history
