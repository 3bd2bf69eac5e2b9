// Error values and Result<T>: what every method body returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gn {

// The module's error codes, in index order. Members 0..27 mirror libgit2's
// return codes; InvalidArg is the module's own.
enum class GitErrorCode : uint8_t {
  GenericError,
  NotFound,
  Exists,
  Ambiguous,
  BufSize,
  User,
  BareRepo,
  UnbornBranch,
  Unmerged,
  NotFastForward,
  InvalidSpec,
  Conflict,
  Locked,
  Modified,
  Auth,
  Certificate,
  Applied,
  Peel,
  Eof,
  Invalid,
  Uncommitted,
  Directory,
  MergeConflict,
  HashsumMismatch,
  IndexDirty,
  ApplyFail,
  Owner,
  Timeout,
  InvalidArg,
};
constexpr int kGitErrorCodeCount = 29;
const char* git_error_code_name(GitErrorCode code);

// One failed libgit2 call, read right after it returned.
struct Libgit2Error {
  std::string message;
  int32_t code = -1;
  int32_t klass = 0;
};

// The module's error value: a message and a code. Plain data, movable
// between threads.
struct GitError {
  std::string message;
  GitErrorCode code = GitErrorCode::GenericError;
};

// Captures libgit2's last error for the call that just returned `code`, then
// clears libgit2's error slot.
Libgit2Error last_git_error(int code);
// A failure the module itself reports in libgit2's terms (code -1, class 0).
Libgit2Error error_from_message(std::string message);
std::string libgit2_error_display(const Libgit2Error& e);
GitErrorCode error_code_from_raw(int32_t code);
GitError to_git_error(const Libgit2Error& e);
GitError to_git_error_with_context(std::string_view context, const Libgit2Error& e);
// "libgit2 error: {}" for a failed call, with or without context.
GitError git_call_error(int rc, std::string_view context = {});
// Forgets libgit2's error of a failure the module answers itself (a miss
// that answers null, the end of an iteration), so that it cannot leak into
// a later message.
void drop_git_error();

namespace msg {
inline constexpr const char* kDisposed = "Repository has been disposed";
inline constexpr const char* kNulByte = "data contained a nul byte that could not be represented as a string";
inline constexpr const char* kInvalidUtf8 = "Invalid utf-8";
}  // namespace msg

inline GitError make_error(GitErrorCode code, std::string message) { return GitError{std::move(message), code}; }
inline GitError disposed_error() { return GitError{msg::kDisposed, GitErrorCode::GenericError}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(GitError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, GitError>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  GitError& error() & { return std::get<1>(v_); }
  GitError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, GitError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(GitError error) : e_(std::move(error)) {}  // NOLINT
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  GitError& error() & { return *e_; }
  GitError&& error() && { return std::move(*e_); }

 private:
  std::optional<GitError> e_;
};

using Status = Result<void>;

// A NUL-terminated copy of a text for libgit2; a text holding a NUL byte is
// refused before libgit2 sees it.
std::variant<std::string, Libgit2Error> str_to_c_string(std::string_view s);

// An argument as a message quotes it: whole when short, else its first bytes
// (whole UTF-8 sequences) and its length, so that a huge argument cannot
// make a huge message.
inline constexpr size_t kEchoLimit = 256;
std::string echo_arg(std::string_view arg);

// Strict UTF-8 validation, used before handing text to JavaScript.
bool is_valid_utf8(std::string_view s);
// Decodes with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace gn

// Propagates the error of a Result-returning expression.
#define GN_TRY(expr)                              \
  do {                                            \
    auto gn_try_r_ = (expr);                      \
    if (!gn_try_r_.ok()) return std::move(gn_try_r_).error(); \
  } while (0)

// The value of a Result-returning expression into a new variable `var`, or
// return its error.
#define GN_ASSIGN(var, expr)                                        \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_.ok()) return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()

// Runs a libgit2 call; a negative result returns the error (optional context).
#define GN_GIT(call, ...)                                        \
  do {                                                           \
    int gn_rc_ = (call);                                         \
    if (gn_rc_ < 0) return ::gn::git_call_error(gn_rc_, ##__VA_ARGS__); \
  } while (0)
