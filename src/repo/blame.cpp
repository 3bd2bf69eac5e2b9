// Blame of one file: every hunk (blameFile, blameFileAsync) or the hunk of
// one line (blameLine).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repo/task.h"
#include "binding/method.h"
#include "history/blame_ahead.h"
#include "object/ids.h"
#include "repo/options.h"
#include "repo/history.h"
#include "core/repo_path.h"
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
  if (rc < 0)
    return to_git_error_with_context("Invalid " + std::string(which) + " OID [" + echo_arg(text) + "]",
                                     last_git_error(rc));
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

// Lines as git counts them: a last line without its newline counts too.
size_t line_count(const git_blob* blob) {
  const char* p = static_cast<const char*>(git_blob_rawcontent(blob));
  const size_t n = static_cast<size_t>(git_blob_rawsize(blob));
  size_t lines = 0;
  for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';
  if (n > 0 && p[n - 1] != '\n') ++lines;
  return lines;
}

// libgit2 counts the range as max - min + 1 without looking at the file: a
// range outside it would come back as hunks of lines that do not exist.
Status check_line_range(const git_blame_options& opts, const git_blob* blob, std::string_view path) {
  if (opts.min_line == 0 && opts.max_line == 0) return {};
  if (opts.min_line != 0 && opts.max_line != 0 && opts.min_line > opts.max_line) {
    return make_error(GitErrorCode::InvalidArg, "minLine (" + std::to_string(opts.min_line) + ") is greater than maxLine (" +
                                                    std::to_string(opts.max_line) + ")");
  }
  const size_t lines = line_count(blob);
  if (std::max(opts.min_line, opts.max_line) > lines) {
    return make_error(GitErrorCode::InvalidArg, "file " + echo_arg(path) + " has only " + std::to_string(lines) +
                                                    (lines == 1 ? " line" : " lines"));
  }
  return {};
}

// What libgit2 would find first, checked before it runs: a path that the
// newest commit does not hold (libgit2 fails on it but keeps the commit it
// looked up), and the line range against that file. A newest commit that
// cannot be found is left to libgit2 to report.
Status check_blamed_file(git_repository* repo, const git_blame_options& opts, const std::string& path) {
  git_oid newest = opts.newest_commit;
  if (git_oid_is_zero(&newest) && git_reference_name_to_id(&newest, repo, "HEAD") < 0) {
    drop_git_error();
    return {};
  }
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &newest) < 0) {
    drop_git_error();
    return {};
  }
  CommitHandle commit(raw_commit);
  ObjectHandle blob;
  {
    git_object* raw = nullptr;
    GN_GIT(git_object_lookup_bypath(&raw, reinterpret_cast<const git_object*>(commit.get()), path.c_str(), GIT_OBJECT_BLOB));
    blob.reset(raw);
  }
  return check_line_range(opts, reinterpret_cast<const git_blob*>(blob.get()), path);
}

// libgit2 takes a parent's blob that cannot be read (a partial clone) as no
// blob at all, and so gives that parent's lines to the child. Every parent
// that holds the path of a hunk's commit must have that blob.
Status check_parent_blobs(git_repository* repo, const git_blame* blame, const git_blame_options& opts,
                          const std::string& path) {
  git_odb* raw_odb = nullptr;
  GN_GIT(git_repository_odb(&raw_odb, repo));
  OdbHandle odb(raw_odb);
  std::vector<git_oid> seen;
  const size_t n = git_blame_hunkcount(const_cast<git_blame*>(blame));
  for (size_t i = 0; i < n; ++i) {
    const git_blame_hunk* h = git_blame_hunk_byindex(const_cast<git_blame*>(blame), i);
    if (h == nullptr) break;
    if (h->boundary) continue;
    const std::string hunk_path = h->orig_path ? std::string(h->orig_path) : path;
    if (std::any_of(seen.begin(), seen.end(), [&](const git_oid& id) { return git_oid_equal(&id, &h->final_commit_id); })) continue;
    seen.push_back(h->final_commit_id);
    git_commit* raw_commit = nullptr;
    GN_GIT(git_commit_lookup(&raw_commit, repo, &h->final_commit_id));
    CommitHandle commit(raw_commit);
    unsigned int parents = git_commit_parentcount(commit.get());
    if (opts.flags & GIT_BLAME_FIRST_PARENT) parents = std::min(parents, 1u);
    for (unsigned int p = 0; p < parents; ++p) {
      git_tree* raw_tree = nullptr;
      {
        git_commit* raw_parent = nullptr;
        GN_GIT(git_commit_parent(&raw_parent, commit.get(), p));
        CommitHandle parent(raw_parent);
        GN_GIT(git_commit_tree(&raw_tree, parent.get()));
      }
      TreeHandle tree(raw_tree);
      git_tree_entry* raw_entry = nullptr;
      if (git_tree_entry_bypath(&raw_entry, tree.get(), hunk_path.c_str()) < 0) {
        drop_git_error();
        continue;
      }
      TreeEntryHandle entry(raw_entry);
      if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) continue;
      if (git_odb_exists(odb.get(), git_tree_entry_id(entry.get()))) continue;
      // libgit2's own words for the missing object.
      size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      GN_GIT(git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry.get())));
    }
  }
  return {};
}

// Options first, then the path: a bad id is reported before a bad path.
Result<BlameHandle> run_blame(git_repository* repo, std::string_view path, const std::optional<BlameOptions>& options) {
  GN_ASSIGN(opts, blame_options_to_libgit2(options));
  GN_ASSIGN(c_path, repo_relative_path(path));
  GN_TRY(check_blamed_file(repo, opts, c_path));
  git_blame* raw = nullptr;
  {
    // What the blame will look up is read into the cache meanwhile; it
    // stops and is waited for when the blame returns.
    std::optional<history::BlameReadAhead> ahead;
    git_oid newest = opts.newest_commit;
    if (!git_oid_is_zero(&newest) || git_reference_name_to_id(&newest, repo, "HEAD") == 0) {
      ahead.emplace(repo, newest, git_oid_is_zero(&opts.oldest_commit) ? nullptr : &opts.oldest_commit, c_path,
                    (opts.flags & GIT_BLAME_FIRST_PARENT) != 0);
    } else {
      drop_git_error();
    }
    GN_GIT(git_blame_file(&raw, repo, c_path.c_str(), &opts));
  }
  BlameHandle blame(raw);
  GN_TRY(check_parent_blobs(repo, blame.get(), opts, c_path));
  return blame;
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
