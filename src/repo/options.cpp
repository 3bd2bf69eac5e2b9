/*
 * Turns JavaScript option objects into records of optional values, and the diff record into
 * libgit2's own structure. Each reader answers nothing for undefined or null; otherwise it wraps
 * the object in a FieldReader and fills the record one property at a time. The statement order is
 * visible from JavaScript, since it decides the order of getters and which bad property is
 * reported. Only the readers need a napi_env; the conversion for libgit2 works from the record
 * alone.
 */
#include "repo/options.h"

namespace gn {

namespace {

constexpr const char* kDiffOptions = "DiffOptions";
constexpr const char* kBlameOptions = "BlameOptions";
constexpr const char* kStatusOptions = "StatusOptions";
constexpr const char* kCheckoutOptions = "CheckoutOptions";

// Both bits are needed: the first puts unmodified files into the diff's list, the second lets
// their content appear in patch output.
constexpr uint32_t kShowUnmodified = GIT_DIFF_INCLUDE_UNMODIFIED | GIT_DIFF_SHOW_UNMODIFIED;

// Reads the properties of one options object in declaration order; only an
// undefined value counts as absent.
struct FieldReader {
  napi_env env;
  // A handle of the current call, so a reader must not be kept beyond it.
  napi_value obj;
  // The name of the option type, used for the "on Kind.property" part of an error.
  const char* kind;

  std::optional<bool> boolean(const char* name) const { return option_field(env, obj, kind, name, bool_from_napi); }
  std::optional<uint32_t> u32(const char* name) const { return option_field(env, obj, kind, name, u32_from_napi); }
  std::optional<std::string> string(const char* name) const {
    return option_field(env, obj, kind, name, string_from_napi);
  }
  std::optional<std::vector<std::string>> strings(const char* name) const {
    return option_field(env, obj, kind, name, vec_from_napi_array);
  }
};

}  // namespace

std::optional<DiffOptions> diff_options_from_napi(napi_env env, napi_value v) {
  if (is_nullish(env, v)) return std::nullopt;
  FieldReader f{env, v, kDiffOptions};
  DiffOptions o;
  o.show_unmodified = f.boolean("showUnmodified");
  return o;
}

std::optional<BlameOptions> blame_options_from_napi(napi_env env, napi_value v) {
  if (is_nullish(env, v)) return std::nullopt;
  FieldReader f{env, v, kBlameOptions};
  BlameOptions o;
  o.track_copies_same_file = f.boolean("trackCopiesSameFile");
  o.track_copies_same_commit_moves = f.boolean("trackCopiesSameCommitMoves");
  o.newest_commit = f.string("newestCommit");
  o.oldest_commit = f.string("oldestCommit");
  o.first_parent = f.boolean("firstParent");
  o.use_mailmap = f.boolean("useMailmap");
  o.ignore_whitespace = f.boolean("ignoreWhitespace");
  o.min_line = f.u32("minLine");
  o.max_line = f.u32("maxLine");
  return o;
}

std::optional<StatusOptions> status_options_from_napi(napi_env env, napi_value v) {
  if (is_nullish(env, v)) return std::nullopt;
  FieldReader f{env, v, kStatusOptions};
  StatusOptions o;
  o.include_untracked = f.boolean("includeUntracked");
  o.include_ignored = f.boolean("includeIgnored");
  o.include_unmodified = f.boolean("includeUnmodified");
  o.exclude_submodules = f.boolean("excludeSubmodules");
  o.recurse_untracked_dirs = f.boolean("recurseUntrackedDirs");
  o.renames_head_to_index = f.boolean("renamesHeadToIndex");
  o.renames_index_to_workdir = f.boolean("renamesIndexToWorkdir");
  // Read after the flags although the record declares it first: with a bad flag and a bad
  // pathspec, the flag's error is thrown.
  o.pathspec = f.strings("pathspec");
  return o;
}

std::optional<CheckoutOptions> checkout_options_from_napi(napi_env env, napi_value v) {
  if (is_nullish(env, v)) return std::nullopt;
  FieldReader f{env, v, kCheckoutOptions};
  CheckoutOptions o;
  o.force = f.boolean("force");
  o.recreate_missing = f.boolean("recreateMissing");
  o.allow_conflicts = f.boolean("allowConflicts");
  // The list and the directory come after the three flags, again unlike the order in the record.
  o.paths = f.strings("paths");
  o.target_dir = f.string("targetDir");
  return o;
}

// No options, an absent showUnmodified and false all keep libgit2's defaults; only true adds the
// two bits. The result holds no pointer into the record, so it may outlive it.
Result<git_diff_options> diff_options_to_libgit2(const std::optional<DiffOptions>& options) {
  git_diff_options out;
  GN_GIT(git_diff_options_init(&out, GIT_DIFF_OPTIONS_VERSION));
  if (options && options->show_unmodified.value_or(false)) out.flags |= kShowUnmodified;
  return out;
}

}  // namespace gn
