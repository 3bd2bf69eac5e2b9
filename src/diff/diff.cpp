// Diff, its Deltas iterator, DiffDelta and DiffFile, and the patch text.
#include <git2.h>

#include <string>

#include "binding/iterator.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// Iteration state; it lives on the Diff's finalize chain, so it never
// outlives the git_diff it reads. The count is taken once: after a merge the
// list may be shorter, and git_diff_get_delta then answers null.
struct DeltasState {
  git_diff* diff;
  size_t next = 0;
  size_t count = 0;
};
void deltas_state_free(DeltasState* s) { delete s; }

struct Deltas : HandleRecord<ClassId::Deltas, DeltasState, deltas_state_free> {
  using HandleRecord::HandleRecord;
};

// The low bits are the four DiffFlags; libgit2's own bits above them stay
// inside.
constexpr uint32_t kDiffFlagsMask = 0xf;

std::optional<napi_value> next_delta(napi_env env, Record& rec) {
  auto& d = static_cast<Deltas&>(rec);
  if (!d.is_alive_now()) return std::nullopt;
  DeltasState* s = d.handle.get();
  if (s == nullptr || s->next >= s->count) return std::nullopt;
  const git_diff_delta* delta = git_diff_get_delta(s->diff, s->next++);
  if (delta == nullptr) return std::nullopt;
  // The delta lies inside the diff: its object keeps the Diff alive.
  ParentRef keep = d.handle.parent()->copy();
  uint64_t merges = static_cast<const Diff*>(keep.owner())->merges;
  return new_instance(env, std::make_unique<DiffDelta>(DiffDelta::handle_type::borrowed(std::move(keep), delta),
                                                       d.alive, merges));
}

Result<Iterator> deltas(Parent<Diff> self) {
  return Iterator{self.shared<Deltas>(new DeltasState{self.handle, 0, git_diff_num_deltas(self)}), next_delta};
}

bool is_sorted_icase(Live<Diff> self) { return git_diff_is_sorted_icase(self) == 1; }

// The argument is borrowed first, so merging a diff into itself meets the
// exclusive borrow of `this`.
Status merge(LiveMut<Diff> self, Diff& from) {
  GN_ASSIGN(source, from.get());
  GN_GIT(git_diff_merge(self, source));
  ++self->merges;
  return {};
}

// Context and changed lines keep their origin character; headers, binary
// notes and end-of-file markers are complete text of their own.
int append_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_BINARY:
      break;
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
      out.push_back(line->origin);
      break;
    default:
      out.push_back(' ');
      break;
  }
  out.append(line->content, line->content_len);
  return 0;
}

Result<Bytes> to_patch(Live<Diff> self) {
  Bytes text;
  GN_GIT(git_diff_print(self, GIT_DIFF_FORMAT_PATCH, append_patch_line, &text.data));
  return text;
}

// ----- DiffDelta

Result<uint32_t> status(Live<DiffDelta> self) {
  auto s = static_cast<uint32_t>(self.handle->status);
  if (s > GIT_DELTA_CONFLICTED) return make_error(GitErrorCode::GenericError, "unknown diff status: " + std::to_string(s));
  return s;
}

uint32_t flags(Live<DiffDelta> self) { return self.handle->flags & kDiffFlagsMask; }

uint32_t num_files(Live<DiffDelta> self) { return self.handle->nfiles; }

std::unique_ptr<DiffFile> side(const Live<DiffDelta>& self, const git_diff_file* file) {
  return std::make_unique<DiffFile>(DiffFile::handle_type::borrowed(self->handle.parent()->copy(), file), self->alive,
                                    self->merges);
}
std::unique_ptr<DiffFile> old_file(Live<DiffDelta> self) { return side(self, &self.handle->old_file); }
std::unique_ptr<DiffFile> new_file(Live<DiffDelta> self) { return side(self, &self.handle->new_file); }

// ----- DiffFile

bool has_flag(const git_diff_file* f, uint32_t flag) { return (f->flags & flag) != 0; }
bool exists(Live<DiffFile> self) { return has_flag(self, GIT_DIFF_FLAG_EXISTS); }
bool is_binary(Live<DiffFile> self) { return has_flag(self, GIT_DIFF_FLAG_BINARY); }
bool is_not_binary(Live<DiffFile> self) { return has_flag(self, GIT_DIFF_FLAG_NOT_BINARY); }
bool is_valid_id(Live<DiffFile> self) { return has_flag(self, GIT_DIFF_FLAG_VALID_ID); }

std::string id(Live<DiffFile> self) { return oid_text(&self.handle->id); }

std::optional<std::string> path(Live<DiffFile> self) {
  if (self.handle->path == nullptr) return std::nullopt;
  return utf8_lossy(self.handle->path);
}

int64_t size(Live<DiffFile> self) { return static_cast<int64_t>(self.handle->size); }

// libgit2 names no constant for it, but reports it as it is stored.
constexpr uint16_t kBlobGroupWritable = 0100664;

// FileMode ordinals, not Git modes.
Result<uint32_t> mode(Live<DiffFile> self) {
  switch (self.handle->mode) {
    case GIT_FILEMODE_UNREADABLE: return 0u;
    case GIT_FILEMODE_TREE: return 1u;
    case GIT_FILEMODE_BLOB: return 2u;
    case kBlobGroupWritable: return 3u;
    case GIT_FILEMODE_BLOB_EXECUTABLE: return 4u;
    case GIT_FILEMODE_LINK: return 5u;
    case GIT_FILEMODE_COMMIT: return 6u;
    default: return make_error(GitErrorCode::GenericError, "unknown mode: " + std::to_string(self.handle->mode));
  }
}

}  // namespace

void register_diff_class() {
  register_class(ClassId::Diff, {
                                     method<deltas>("deltas"),
                                     method<is_sorted_icase>("isSortedIcase"),
                                     method<merge>("merge"),
                                     method<to_patch>("toPatch"),
                                 });
  register_class(ClassId::Deltas, {}, true);
  register_class(ClassId::DiffDelta, {
                                          method<flags>("flags"),
                                          method<new_file>("newFile"),
                                          method<num_files>("numFiles"),
                                          method<old_file>("oldFile"),
                                          method<status>("status"),
                                      });
  register_class(ClassId::DiffFile, {
                                         method<exists>("exists"),
                                         method<id>("id"),
                                         method<is_binary>("isBinary"),
                                         method<is_not_binary>("isNotBinary"),
                                         method<is_valid_id>("isValidId"),
                                         method<mode>("mode"),
                                         method<path>("path"),
                                         method<size>("size"),
                                     });
}

}  // namespace gn
