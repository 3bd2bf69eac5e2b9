// Texts that libgit2 reads as reference names: reference names, remote names
// (libgit2 checks one as part of a refspec), refspecs and revision ranges.
//
// libgit2 normalizes a reference name in time quadratic in its length, and
// writes remote names into the configuration: a text longer than any
// reference could be stored under is refused before libgit2 sees it, with
// libgit2's own words for a name it rejects. Every such argument is read by
// the converters below (a body takes `RefName`, `RemoteName`, `Refspec`,
// `Refspecs` or `RevRange`); a body that reports the refusal in its own
// context, or that answers null instead, calls `overlong_name` itself.
#pragma once

#include <git2.h>
#include <limits.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/method.h"
#include "core/result.h"

namespace gn {

#ifdef PATH_MAX
inline constexpr size_t kMaxReferenceName = PATH_MAX;
#else
inline constexpr size_t kMaxReferenceName = 4096;
#endif

enum class NameKind { Reference, Remote, Refspec, Range };

namespace detail {
inline bool refspec_too_long(std::string_view spec) {
  if (!spec.empty() && (spec.front() == '+' || spec.front() == '^')) spec.remove_prefix(1);
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return spec.size() > kMaxReferenceName;
  return colon > kMaxReferenceName || spec.size() - colon - 1 > kMaxReferenceName;
}
}  // namespace detail

// Whether `text` (completed by `prefix`, as libgit2 completes a short name)
// is too long to be what `kind` says.
inline bool name_too_long(NameKind kind, std::string_view text, std::string_view prefix = {}) {
  switch (kind) {
    case NameKind::Refspec: return detail::refspec_too_long(text);
    case NameKind::Range: return text.size() > 2 * kMaxReferenceName + 3;  // "a...b"
    default: return prefix.size() + text.size() > kMaxReferenceName;
  }
}

// libgit2's failure for a text of `kind` it would refuse, the text echoed
// bounded.
inline Libgit2Error refused_name(NameKind kind, std::string_view text, std::string_view prefix = {}) {
  std::string shown = echo_arg(std::string(prefix) + std::string(text));
  switch (kind) {
    case NameKind::Remote:
      return Libgit2Error{"'" + shown + "' is not a valid remote name.", GIT_EINVALIDSPEC, GIT_ERROR_CONFIG};
    case NameKind::Refspec:
      return Libgit2Error{"'" + shown + "' is not a valid refspec.", GIT_EINVALIDSPEC, GIT_ERROR_INVALID};
    case NameKind::Range:
      return Libgit2Error{"failed to parse revision specifier - Invalid pattern '" + shown + "'", GIT_EINVALIDSPEC,
                          GIT_ERROR_INVALID};
    default:
      return Libgit2Error{"the given reference name '" + shown + "' is not valid", GIT_EINVALIDSPEC,
                          GIT_ERROR_REFERENCE};
  }
}

// The refusal of an overlong text, or nothing when it fits.
inline std::optional<Libgit2Error> overlong_name(NameKind kind, std::string_view text, std::string_view prefix = {}) {
  if (!name_too_long(kind, text, prefix)) return std::nullopt;
  return refused_name(kind, text, prefix);
}

// Argument kinds: a string (or list of strings) read as any other, refused
// when overlong ("libgit2 error: ..." with code InvalidSpec).
template <NameKind K>
struct NameText : std::string {
  static constexpr NameKind kind = K;
};
using RefName = NameText<NameKind::Reference>;
using RemoteName = NameText<NameKind::Remote>;
using Refspec = NameText<NameKind::Refspec>;
using RevRange = NameText<NameKind::Range>;
struct Refspecs : std::vector<std::string> {};

inline void refuse_overlong(NameKind kind, std::string_view text) {
  if (auto e = overlong_name(kind, text)) throw GitErrorException{to_git_error(*e)};
}

template <NameKind K>
struct ArgCaster<NameText<K>> {
  static constexpr int js = 1;
  using holder = NameText<K>;
  static holder read(Call& c) {
    holder h;
    static_cast<std::string&>(h) = string_from_napi(c.env, c.arg());
    refuse_overlong(K, h);
    return h;
  }
  static holder& get(holder& h) { return h; }
};
template <>
struct ArgCaster<Refspecs> {
  static constexpr int js = 1;
  using holder = Refspecs;
  static holder read(Call& c) {
    holder h;
    static_cast<std::vector<std::string>&>(h) = vec_from_napi_array(c.env, c.arg());
    for (const auto& s : h) refuse_overlong(NameKind::Refspec, s);
    return h;
  }
  static holder& get(holder& h) { return h; }
};

}  // namespace gn
