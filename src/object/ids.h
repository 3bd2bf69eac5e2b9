// Object ids and texts at the JavaScript boundary, and the check that an
// object argument belongs to the repository it is used with.
#pragma once

#include <git2.h>
#include <git2/sys/errors.h>
#include <limits.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/init.h"
#include "binding/names.h"
#include "core/result.h"

namespace gn {

// 40 lower-case hexadecimal digits.
inline std::string oid_text(const git_oid* id) {
  char buf[GIT_OID_SHA1_HEXSIZE + 1];
  git_oid_tostr(buf, sizeof buf, id);
  return buf;
}

// Parses an id text over its whole length: a shorter text stands for the id
// whose remaining digits are zero. Failure: "Invalid OID [text]: ...".
inline Result<git_oid> parse_oid(std::string_view text) {
  git_oid id;
  int rc = git_oid_fromstrn(&id, text.data(), text.size());
  if (rc < 0) return git_call_error(rc, "Invalid OID [" + echo_arg(text) + "]");
  return id;
}

// A NUL-terminated copy for libgit2; a NUL byte fails as a libgit2 failure of
// the step, with its context or without.
inline Result<std::string> c_string(std::string_view text, std::string_view context = {}) {
  auto r = str_to_c_string(text);
  if (auto* e = std::get_if<Libgit2Error>(&r)) return context.empty() ? to_git_error(*e) : to_git_error_with_context(context, *e);
  return std::move(std::get<std::string>(r));
}

// A libgit2 text for JavaScript: absent when missing or not valid UTF-8.
inline std::optional<std::string> utf8_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The texts of a libgit2 list in its order, without those that are not
// UTF-8.
inline std::vector<std::string> utf8_texts(const git_strarray& a) {
  std::vector<std::string> out;
  for (size_t i = 0; i < a.count; ++i) {
    if (auto t = utf8_text(a.strings[i])) out.push_back(std::move(*t));
  }
  return out;
}

// "{what} [{name}]": a context that names what it was about.
inline std::string bracketed(std::string_view what, std::string_view name) {
  return std::string(what) + " [" + echo_arg(name) + "]";
}

// "Find {what} [{text}] failed": the context of a failed lookup.
inline std::string find_failed(std::string_view what, std::string_view text) {
  return "Find " + std::string(what) + " [" + echo_arg(text) + "] failed";
}

// The reference-name cap (binding/names.h) for bodies that report the
// refusal in their own context. `prefix` completes the reference name
// libgit2 would form from a short name.
inline bool reference_name_too_long(std::string_view name) { return name_too_long(NameKind::Reference, name); }
inline Status refuse_overlong_reference(std::string_view name, std::string_view context = {},
                                        std::string_view prefix = {}) {
  auto e = overlong_name(NameKind::Reference, name, prefix);
  if (!e) return {};
  return context.empty() ? to_git_error(*e) : to_git_error_with_context(context, *e);
}

// A libgit2 name check (git_reference_name_is_valid and the like) on a text
// from JavaScript; it needs no repository. A NUL byte or an overlong name
// makes the name invalid.
inline bool name_is_valid(std::string_view name, int (*check)(int*, const char*)) {
  libgit2_init_once();
  if (name.find('\0') != std::string_view::npos || reference_name_too_long(name)) return false;
  std::string n(name);
  int valid = 0;
  if (check(&valid, n.c_str()) < 0) drop_git_error();
  return valid == 1;
}

namespace msg {
inline constexpr const char* kForeignObject = " belongs to another repository";
}

// libgit2 asserts that objects handed to it come from the repository it
// works on; an object of another Repository object is refused beforehand.
inline Status same_repository(const git_repository* repo, const git_repository* owner, std::string_view what) {
  if (owner == nullptr || owner == repo) return {};
  return make_error(GitErrorCode::InvalidArg, std::string(what) + msg::kForeignObject);
}

}  // namespace gn
