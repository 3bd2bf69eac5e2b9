// Option objects: plain JavaScript objects read property by property into
// records of plain values, so that a task can carry them to a worker.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/method.h"

namespace gn {

struct DiffOptions {
  std::optional<bool> show_unmodified;
};

struct BlameOptions {
  std::optional<bool> track_copies_same_file;
  std::optional<bool> track_copies_same_commit_moves;
  std::optional<std::string> newest_commit;
  std::optional<std::string> oldest_commit;
  std::optional<bool> first_parent;
  std::optional<bool> use_mailmap;
  std::optional<bool> ignore_whitespace;
  std::optional<uint32_t> min_line;
  std::optional<uint32_t> max_line;
};

struct StatusOptions {
  std::optional<std::vector<std::string>> pathspec;
  std::optional<bool> include_untracked;
  std::optional<bool> include_ignored;
  std::optional<bool> include_unmodified;
  std::optional<bool> exclude_submodules;
  std::optional<bool> recurse_untracked_dirs;
  std::optional<bool> renames_head_to_index;
  std::optional<bool> renames_index_to_workdir;
};

struct CheckoutOptions {
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> target_dir;
  std::optional<bool> force;
  std::optional<bool> recreate_missing;
  std::optional<bool> allow_conflicts;
};

// Readers: undefined or null give no options; any other value is read as an
// object, property by property in a fixed order, the first failure thrown
// as a BindingException ("... on Kind.property").
std::optional<DiffOptions> diff_options_from_napi(napi_env env, napi_value v);
std::optional<BlameOptions> blame_options_from_napi(napi_env env, napi_value v);
std::optional<StatusOptions> status_options_from_napi(napi_env env, napi_value v);
std::optional<CheckoutOptions> checkout_options_from_napi(napi_env env, napi_value v);

// A boolean option and the libgit2 flag it sets when true and clears when
// false; an absent option leaves the flag as it was.
template <class O>
struct FlagOption {
  std::optional<bool> O::*field;
  unsigned int flag;
};

template <class O, size_t N>
unsigned int apply_flag_options(unsigned int flags, const O& options, const FlagOption<O> (&table)[N]) {
  for (const auto& o : table) {
    const auto& value = options.*o.field;
    if (!value) continue;
    if (*value) {
      flags |= o.flag;
    } else {
      flags &= ~o.flag;
    }
  }
  return flags;
}

// libgit2's diff options (version 1) with the record applied.
Result<git_diff_options> diff_options_to_libgit2(const std::optional<DiffOptions>& options);

// Method parameters of type std::optional<XxxOptions> use the readers.
template <class O, std::optional<O> (*Read)(napi_env, napi_value)>
using OptionsArg = ConvertedArg<std::optional<O>, Read>;
template <>
struct ArgCaster<std::optional<DiffOptions>> : OptionsArg<DiffOptions, diff_options_from_napi> {};
template <>
struct ArgCaster<std::optional<BlameOptions>> : OptionsArg<BlameOptions, blame_options_from_napi> {};
template <>
struct ArgCaster<std::optional<StatusOptions>> : OptionsArg<StatusOptions, status_options_from_napi> {};
template <>
struct ArgCaster<std::optional<CheckoutOptions>> : OptionsArg<CheckoutOptions, checkout_options_from_napi> {};

}  // namespace gn
