// File-history queries: when a path appeared, which commit last changed it,
// for one path or for many, over the history reachable from HEAD.
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace gn {

// One commit, described for JavaScript. Times are milliseconds since the
// epoch; a text that is not valid UTF-8 is absent.
struct FileModification {
  std::string commit_id;
  int64_t author_time_ms = 0;
  int64_t committer_time_ms = 0;
  std::optional<std::string> summary;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> committer_name;
  std::optional<std::string> committer_email;
};

// The newest commit that changed a path, and the commit that introduced it
// as a file.
struct LatestModification : FileModification {
  std::optional<FileModification> created;
};

// Every distinct requested path once, in the order first requested.
using FilesLatestModified = std::vector<std::pair<std::string, std::optional<LatestModification>>>;

// Seconds since the epoch to milliseconds, within the years -262143..262142.
Result<int64_t> commit_time_to_ms(int64_t seconds);

Result<FileModification> file_modification_from_commit(git_commit* commit);

// Each query first refuses a path that could leave the tree (see
// repo_relative_path); paths are names matched literally, and a directory
// stands for everything below it.

// getFileCreatedDate: the commit time of the oldest commit holding the path.
Result<int64_t> file_created_date(git_repository* repo, std::string_view path);
// getFileLastModifiedDate: the committer time of the newest changing commit.
Result<std::optional<int64_t>> file_last_modified_date(git_repository* repo, std::string_view path);
// getFileLatestModifiedDate: as above; nothing found is an error.
Result<int64_t> file_latest_modified_date(git_repository* repo, std::string_view path);
// getFileLatestModified.
Result<std::optional<LatestModification>> file_latest_modified(git_repository* repo, std::string_view path);
// getFilesLatestModified.
Result<FilesLatestModified> files_latest_modified(git_repository* repo, const std::vector<std::string>& paths);

}  // namespace gn
