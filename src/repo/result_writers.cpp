/*
 * Turns status entries and blame hunks into JavaScript objects, and steps through a libgit2 status
 * list to make the plain entries. Reading and writing are separate: `status_entry_next` makes no
 * JavaScript calls and so can run on a worker, while the two writers need an `env` and so the
 * JavaScript thread. The two halves share nothing but the `StatusEntry` passed between them, and
 * its `bits` give both the number and the booleans of the object.
 */
#include "repo/result_writers.h"

#include <iterator>

#include "binding/convert.h"
#include "binding/glue.h"

namespace gn {

namespace {

// Pairs a JavaScript property name with the status bit that makes it true.
struct StatusFlag {
  const char* name;
  uint32_t bit;
};
// One boolean property per row; the writer sizes its array from this table, so a new row needs no
// other change. A bit without a row still reaches JavaScript in `bits`.
constexpr StatusFlag kStatusFlags[] = {
    {"isIndexNew", GIT_STATUS_INDEX_NEW},
    {"isIndexModified", GIT_STATUS_INDEX_MODIFIED},
    {"isIndexDeleted", GIT_STATUS_INDEX_DELETED},
    {"isIndexRenamed", GIT_STATUS_INDEX_RENAMED},
    {"isIndexTypechange", GIT_STATUS_INDEX_TYPECHANGE},
    {"isWtNew", GIT_STATUS_WT_NEW},
    {"isWtModified", GIT_STATUS_WT_MODIFIED},
    {"isWtDeleted", GIT_STATUS_WT_DELETED},
    {"isWtTypechange", GIT_STATUS_WT_TYPECHANGE},
    {"isWtRenamed", GIT_STATUS_WT_RENAMED},
    {"isIgnored", GIT_STATUS_IGNORED},
    {"isConflicted", GIT_STATUS_CONFLICTED},
};

}  // namespace

std::optional<StatusEntry> status_entry_next(StatusCursor& cursor) {
  if (cursor.next >= cursor.count) return std::nullopt;
  const git_status_entry* e = git_status_byindex(cursor.list, cursor.next++);
  if (e == nullptr) return std::nullopt;
  // The staged side wins when both exist. `old_file` gives a renamed entry the path it had before
  // the rename; with neither delta the path stays absent.
  const git_diff_delta* delta = e->head_to_index ? e->head_to_index : e->index_to_workdir;
  StatusEntry out;
  if (delta) out.path = utf8_text(delta->old_file.path);
  out.bits = static_cast<uint32_t>(e->status) & kStatusMask;
  return out;
}

napi_value status_entry_to_napi(napi_env env, StatusEntry entry) {
  napi_property_descriptor props[1 + std::size(kStatusFlags)];
  props[0] = data_property("bits", u32_to_napi(env, entry.bits));
  for (size_t i = 0; i < std::size(kStatusFlags); ++i) {
    // Slot 0 holds `bits`, hence the shift by one. Bits 0x101, a new staged file edited again,
    // make `isIndexNew` and `isWtModified` true and the other ten false.
    props[i + 1] = data_property(kStatusFlags[i].name, bool_to_napi(env, (entry.bits & kStatusFlags[i].bit) != 0));
  }
  napi_value obj = create_object_with_properties(env, props, std::size(props));
  set_optional_string(env, obj, "path", entry.path);
  return obj;
}

napi_value blame_hunk_to_napi(napi_env env, BlameHunk hunk) {
  const napi_property_descriptor props[] = {
      data_property("linesInHunk", u32_to_napi(env, hunk.lines_in_hunk)),
      data_property("finalCommitId", string_to_napi(env, hunk.final_commit_id)),
      data_property("finalStartLine", u32_to_napi(env, hunk.final_start_line)),
      data_property("finalTime", date_to_napi(env, static_cast<double>(hunk.final_time_ms))),
      data_property("origCommitId", string_to_napi(env, hunk.orig_commit_id)),
      data_property("origStartLine", u32_to_napi(env, hunk.orig_start_line)),
      data_property("isBoundary", bool_to_napi(env, hunk.is_boundary)),
  };
  napi_value obj = create_object_with_properties(env, props, std::size(props));
  set_optional_string(env, obj, "finalAuthorName", hunk.final_author_name);
  set_optional_string(env, obj, "finalAuthorEmail", hunk.final_author_email);
  set_optional_string(env, obj, "origPath", hunk.orig_path);
  return obj;
}

}  // namespace gn
