// Blame of one file: every hunk (blameFile, blameFileAsync) or the hunk of
// one line (blameLine).
#include <vector>

#include "repo/task.h"
#include "binding/method.h"
#include "object/ids.h"
#include "repo/options.h"
#include "repo/history.h"
#include "repo/repo_path.h"
#include "repo/repository.h"
#include "repo/result_writers.h"

namespace gn {

namespace {

constexpr const char* kInvalidFinalTime = "Invalid blame final time";

constexpr FlagOption<BlameOptions> kBlameFlagOptions[] = {
    {&BlameOptions::track_copies_same_file, GIT_BLAME_TRACK_COPIES_SAME_FILE},
    {&BlameOptions::track_copies_same_commit_moves, GIT_BLAME_TRACK_COPIES_SAME_COMMIT_MOVES},
    {&BlameOptions::first_parent, GIT_BLAME_FIRST_PARENT},
    {&BlameOptions::use_mailmap, GIT_BLAME_USE_MAILMAP},
    {&BlameOptions::ignore_whitespace, GIT_BLAME_IGNORE_WHITESPACE},
};

// Parses an id text over its whole length: a shorter text names the
// zero-padded id, not an abbreviation.
Status parse_commit_bound(git_oid* out, const std::string& text, const char* which) {
  int rc = git_oid_fromstrn(out, text.data(), text.size());
  if (rc < 0) return to_git_error_with_context("Invalid " + std::string(which) + " OID [" + text + "]", last_git_error(rc));
  return {};
}

Result<git_blame_options> blame_options_to_libgit2(const std::optional<BlameOptions>& options) {
  git_blame_options out;
  GN_GIT(git_blame_options_init(&out, GIT_BLAME_OPTIONS_VERSION));
  if (!options) return out;
  out.flags = apply_flag_options(out.flags, *options, kBlameFlagOptions);
  if (options->newest_commit) GN_TRY(parse_commit_bound(&out.newest_commit, *options->newest_commit, "newest_commit"));
  if (options->oldest_commit) GN_TRY(parse_commit_bound(&out.oldest_commit, *options->oldest_commit, "oldest_commit"));
  if (options->min_line) out.min_line = *options->min_line;
  if (options->max_line) out.max_line = *options->max_line;
  return out;
}

Result<BlameHunk> blame_hunk_from_libgit2(const git_blame_hunk& h) {
  BlameHunk out;
  int64_t seconds = 0;
  if (const git_signature* sig = h.final_signature) {
    out.final_author_name = utf8_text(sig->name);
    out.final_author_email = utf8_text(sig->email);
    seconds = sig->when.time;
  }
  auto ms = commit_time_to_ms(seconds);
  if (!ms.ok()) return make_error(GitErrorCode::GenericError, kInvalidFinalTime);
  out.final_time_ms = *ms;
  out.final_commit_id = oid_text(&h.final_commit_id);
  out.orig_commit_id = oid_text(&h.orig_commit_id);
  out.lines_in_hunk = static_cast<uint32_t>(h.lines_in_hunk);
  out.final_start_line = static_cast<uint32_t>(h.final_start_line_number);
  out.orig_start_line = static_cast<uint32_t>(h.orig_start_line_number);
  out.is_boundary = h.boundary == 1;
  out.orig_path = utf8_text(h.orig_path);
  return out;
}

// Options first, then the path: a bad id is reported before a bad path.
Result<BlameHandle> run_blame(git_repository* repo, std::string_view path, const std::optional<BlameOptions>& options) {
  GN_ASSIGN(opts, blame_options_to_libgit2(options));
  GN_ASSIGN(c_path, repo_relative_path(path));
  git_blame* blame = nullptr;
  GN_GIT(git_blame_file(&blame, repo, c_path.c_str(), &opts));
  return BlameHandle(blame);
}

// Shared by blameFile and its task.
Result<std::vector<BlameHunk>> blame_file(git_repository* repo, std::string_view path,
                                          const std::optional<BlameOptions>& options) {
  GN_ASSIGN(blame, run_blame(repo, path, options));
  std::vector<BlameHunk> hunks;
  const size_t n = git_blame_hunkcount(blame.get());
  hunks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const git_blame_hunk* h = git_blame_hunk_byindex(blame.get(), i);
    if (h == nullptr) break;
    GN_ASSIGN(hunk, blame_hunk_from_libgit2(*h));
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

Result<std::vector<BlameHunk>> blame_file_method(Live<Repository> self, std::string_view path,
                                                 std::optional<BlameOptions>& options) {
  return blame_file(self.handle, path, options);
}

Result<std::optional<BlameHunk>> blame_line(Live<Repository> self, std::string_view path, uint32_t line,
                                            std::optional<BlameOptions>& options) {
  GN_ASSIGN(blame, run_blame(self.handle, path, options));
  const git_blame_hunk* h = git_blame_hunk_byline(blame.get(), line);
  if (h == nullptr) return std::optional<BlameHunk>();
  GN_ASSIGN(hunk, blame_hunk_from_libgit2(*h));
  return std::optional<BlameHunk>(std::move(hunk));
}

}  // namespace

void register_blame_methods() {
  register_class(ClassId::Repository, {
                                          method<blame_file_method>("blameFile"),
                                          // The options travel unparsed: a bad id rejects the Promise.
                                          async_method<ClassId::GitBlameTask, blame_file, write_js<std::vector<BlameHunk>>>(
                                              "blameFileAsync"),
                                          method<blame_line>("blameLine"),
                                      });
}

}  // namespace gn
