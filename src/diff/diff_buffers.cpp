// diffBuffers: the patch between two byte buffers, as text, hunks with their
// lines, and line counts. No repository is involved.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.h"
#include "binding/method.h"
#include "repo/options.h"

namespace gn {

namespace {

constexpr const char* kPathNul = "path contains an interior NUL byte";
// Origins passed on as they are; any other becomes a space.
constexpr std::string_view kKeptOrigins = "+-<=>BFH";

// One line of a hunk. The content stays raw bytes, since file text may be in any encoding; only
// the hunk header is turned into UTF-8.
struct PatchLine {
  char origin;
  // Absent when the line does not exist on that side: an added line has no old number, a deleted
  // line no new one.
  std::optional<uint32_t> old_lineno;
  std::optional<uint32_t> new_lineno;
  std::string content;
};

struct PatchHunk {
  std::string header;
  uint32_t old_start;
  uint32_t old_lines;
  uint32_t new_start;
  uint32_t new_lines;
  std::vector<PatchLine> lines;
};

// Everything is copied out of libgit2 before any JavaScript value is made.
struct DiffBuffersResult {
  std::string patch;
  std::vector<PatchHunk> hunks;
  uint32_t additions;
  uint32_t deletions;
  // 0 or 1, as a single pair of buffers is compared.
  uint32_t files_changed;
};

// libgit2 gives -1 for a side that lacks the line, so -1 becomes nullopt and in the end null,
// while 12 stays 12.
std::optional<uint32_t> line_number(int n) {
  if (n < 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// An absent path stays absent. A NUL inside a path is refused because libgit2 reads C strings:
// "a", NUL, "b" would reach it as just "a".
Result<std::optional<std::string>> path_copy(const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>();
  if (path->find('\0') != std::string::npos) return make_error(GitErrorCode::InvalidArg, kPathNul);
  return path;
}

// The pointer belongs to `s`, so the string must outlive the libgit2 call that reads it.
const char* c_str_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// An absent side is NULL for libgit2; a present one, even empty, never is.
const char* side_data(const BufferArg* b) { return b ? reinterpret_cast<const char*>(b->data) : nullptr; }
size_t side_size(const BufferArg* b) { return b ? b->size : 0; }

// Copies one hunk and its lines out of the patch. The hunk, header and line pointers belong to
// libgit2, so nothing in the result may refer to them.
Result<PatchHunk> read_hunk(git_patch* patch, size_t index) {
  const git_diff_hunk* hunk = nullptr;
  size_t count = 0;
  GN_GIT(git_patch_get_hunk(&hunk, &count, patch, index));
  PatchHunk out{utf8_lossy(std::string_view(hunk->header, hunk->header_len)),
                static_cast<uint32_t>(hunk->old_start),
                static_cast<uint32_t>(hunk->old_lines),
                static_cast<uint32_t>(hunk->new_start),
                static_cast<uint32_t>(hunk->new_lines),
                {}};
  out.lines.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    const git_diff_line* line = nullptr;
    GN_GIT(git_patch_get_line_in_hunk(&line, patch, index, j));
    // A context line's own origin is already a space, so the fallback leaves it as it is.
    char origin = kKeptOrigins.find(line->origin) != std::string_view::npos ? line->origin : ' ';
    out.lines.push_back(PatchLine{origin, line_number(line->old_lineno), line_number(line->new_lineno),
                                  std::string(line->content, line->content_len)});
  }
  return out;
}

// Builds one libgit2 patch and reads it three ways: whole text, hunks, line counts. A failure at
// any step returns the error and drops what was gathered so far.
Result<DiffBuffersResult> diff_buffers(BufferArg* old_buf, std::optional<std::string> old_path, BufferArg* new_buf,
                                       std::optional<std::string> new_path, std::optional<DiffOptions> options) {
  GN_ASSIGN(opts, diff_options_to_libgit2(options));
  GN_ASSIGN(old_c, path_copy(old_path));
  GN_ASSIGN(new_c, path_copy(new_path));
  // The options' getters ran after the buffers were read and may have
  // detached or resized them: take their data again, with no JavaScript
  // running until libgit2 is done with it.
  if (old_buf) old_buf->refresh();
  if (new_buf) new_buf->refresh();
  git_patch* raw = nullptr;
  GN_GIT(git_patch_from_buffers(&raw, side_data(old_buf), side_size(old_buf), c_str_or_null(old_c), side_data(new_buf),
                                side_size(new_buf), c_str_or_null(new_c), &opts));
  // Owned from here on, so that the early returns below release the patch too.
  PatchHandle patch(raw);

  DiffBuffersResult out;
  {
    GitBuf text;
    GN_GIT(git_patch_to_buf(&text, patch.get()));
    out.patch = std::string(text.view());
  }
  size_t n = git_patch_num_hunks(patch.get());
  out.hunks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    GN_ASSIGN(hunk, read_hunk(patch.get(), i));
    out.hunks.push_back(std::move(hunk));
  }
  // The context count is read but not passed on.
  size_t context = 0, additions = 0, deletions = 0;
  GN_GIT(git_patch_line_stats(&context, &additions, &deletions, patch.get()));
  out.additions = static_cast<uint32_t>(additions);
  out.deletions = static_cast<uint32_t>(deletions);
  // A difference can have text but no hunks, as with binary content, and still counts as one file.
  // With no hunks and no text the result is 0.
  out.files_changed = (n != 0 || !out.patch.empty()) ? 1 : 0;
  return out;
}

// A missing number is an explicit null, so the property is there on every line object.
napi_value optional_u32(napi_env env, const std::optional<uint32_t>& n) {
  return n ? u32_to_napi(env, *n) : null_value(env);
}

// The origin is a lone char without a terminator, hence the view of length 1.
napi_value to_js(napi_env env, const PatchLine& l) {
  const napi_property_descriptor props[] = {
      data_property("origin", string_to_napi(env, std::string_view(&l.origin, 1))),
      data_property("oldLineno", optional_u32(env, l.old_lineno)),
      data_property("newLineno", optional_u32(env, l.new_lineno)),
      data_property("content", buffer_to_napi(env, l.content)),
  };
  return create_object_with_properties(env, props, std::size(props));
}

// Taken by value so that the lines can be moved on. The `gn::` is needed because the overloads in
// this unnamed namespace hide those of the enclosing one.
napi_value to_js(napi_env env, PatchHunk h) {
  const napi_property_descriptor props[] = {
      data_property("header", string_to_napi(env, h.header)),
      data_property("oldStart", u32_to_napi(env, h.old_start)),
      data_property("oldLines", u32_to_napi(env, h.old_lines)),
      data_property("newStart", u32_to_napi(env, h.new_start)),
      data_property("newLines", u32_to_napi(env, h.new_lines)),
      data_property("lines", gn::to_js(env, std::move(h.lines))),
  };
  return create_object_with_properties(env, props, std::size(props));
}

// The patch goes out as a buffer, like line content, so bytes that are not UTF-8 survive. The
// three counts are nested in their own `stats` object.
napi_value to_js(napi_env env, DiffBuffersResult r) {
  const napi_property_descriptor stats[] = {
      data_property("additions", u32_to_napi(env, r.additions)),
      data_property("deletions", u32_to_napi(env, r.deletions)),
      data_property("filesChanged", u32_to_napi(env, r.files_changed)),
  };
  const napi_property_descriptor props[] = {
      data_property("patch", buffer_to_napi(env, r.patch)),
      data_property("hunks", gn::to_js(env, std::move(r.hunks))),
      data_property("stats", create_object_with_properties(env, stats, std::size(stats))),
  };
  return create_object_with_properties(env, props, std::size(props));
}

}  // namespace

// The one function here with external linkage, through which other code reaches diff_buffers.
napi_value diff_buffers_cb(napi_env env, napi_callback_info info) { return static_cb<diff_buffers>(env, info); }

}  // namespace gn
