// Repository handles kept between tasks: opening one reads the config
// files, maps the pack indexes and stats a dozen files, which costs more
// than a history query answered from its index. A task of the same
// repository takes an idle handle when nothing it reads at open has
// changed since that handle was opened.
#pragma once

#include <cstdint>
#include <string>

#include "core/handle.h"

namespace gn {

// What a handle read at open, as the files stand (git directory, its
// config, the pack directory, info/grafts). Taken before opening.
struct OpenStamp {
  bool poolable = false;  // a plain repository (no commondir, no grafts) whose
                          // files could be stated
  uint64_t parts[10] = {};
  bool operator==(const OpenStamp& o) const;
};
OpenStamp open_stamp_of(const std::string& gitdir);

// An idle handle opened under `key` with the stamp `now`; null when none.
RepoHandle take_pooled_repository(const std::string& key, const OpenStamp& now);
// Keeps `repo` (opened under `key` with `stamp`) for a later task; a full
// pool drops its oldest.
void give_back_repository(std::string key, const OpenStamp& stamp, RepoHandle repo);
// Frees every idle handle.
void drop_pooled_repositories();

struct HandlePoolCounts {
  uint64_t reused = 0;  // tasks that ran on an idle handle
  uint64_t opened = 0;  // poolable tasks that opened a handle (none fit)
};
HandlePoolCounts handle_pool_counts();

}  // namespace gn
