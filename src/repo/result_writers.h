// Result records of status and blame: plain values, built wherever the work
// runs (also on a worker), written to JavaScript on the JavaScript thread.
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/binding_error.h"
#include "object/ids.h"

namespace gn {

// Status bits libgit2 defines; every boolean of an entry is one of them.
constexpr uint32_t kStatusMask = 0xdf9f;

struct StatusEntry {
  std::optional<std::string> path;  // valid UTF-8 when present
  uint32_t bits = 0;                // masked with kStatusMask
};

// Walks a status list in libgit2's order.
struct StatusCursor {
  git_status_list* list;
  size_t next = 0;
  size_t count = 0;
  explicit StatusCursor(git_status_list* l) : list(l), count(git_status_list_entrycount(l)) {}
};
// The next entry, or nothing at the end of the list (or where libgit2 has
// no entry).
std::optional<StatusEntry> status_entry_next(StatusCursor& cursor);

struct BlameHunk {
  uint32_t lines_in_hunk = 0;
  std::string final_commit_id;
  uint32_t final_start_line = 0;
  int64_t final_time_ms = 0;
  std::string orig_commit_id;
  uint32_t orig_start_line = 0;
  bool is_boundary = false;
  std::optional<std::string> final_author_name;
  std::optional<std::string> final_author_email;
  std::optional<std::string> orig_path;
};

// Writers (JavaScript thread; throw BindingException). Found by the frame's
// result conversion for single values, optionals and arrays.
napi_value status_entry_to_napi(napi_env env, StatusEntry entry);
napi_value blame_hunk_to_napi(napi_env env, BlameHunk hunk);
inline napi_value to_js(napi_env env, StatusEntry entry) { return status_entry_to_napi(env, std::move(entry)); }
inline napi_value to_js(napi_env env, BlameHunk hunk) { return blame_hunk_to_napi(env, std::move(hunk)); }

}  // namespace gn
