#include "result.h"

#include <git2.h>
#include <git2/sys/errors.h>

#include <array>

#include "init.h"

namespace gn {

namespace {

constexpr std::array<const char*, kGitErrorCodeCount> kCodeNames = {
    "GenericError", "NotFound",        "Exists",        "Ambiguous",  "BufSize",      "User",
    "BareRepo",     "UnbornBranch",    "Unmerged",      "NotFastForward", "InvalidSpec", "Conflict",
    "Locked",       "Modified",        "Auth",          "Certificate", "Applied",     "Peel",
    "Eof",          "Invalid",         "Uncommitted",   "Directory",  "MergeConflict", "HashsumMismatch",
    "IndexDirty",   "ApplyFail",       "Owner",         "Timeout",    "InvalidArg",
};

constexpr std::array<const char*, 35> kClassNames = {
    "None",   "NoMemory", "Os",       "Invalid",   "Reference", "Zlib",     "Repository", "Config",
    "Regex",  "Odb",      "Index",    "Object",    "Net",       "Tag",      "Tree",       "Indexer",
    "Ssl",    "Submodule", "Thread",  "Stash",     "Checkout",  "FetchHead", "Merge",     "Ssh",
    "Filter", "Revert",   "Callback", "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
    "Worktree", "Sha1",   "Http",
};

// GitErrorCode index for libgit2 codes -37 .. -3.
constexpr std::array<uint8_t, 35> kRawToCode = {27, 26, 25, 24, 23, 0,  0,  0,  0,  0,  0,  0,
                                                0,  22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,
                                                11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

}  // namespace

const char* git_error_code_name(GitErrorCode code) {
  auto i = static_cast<size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : "GenericError";
}

GitErrorCode error_code_from_raw(int32_t code) {
  uint32_t i = static_cast<uint32_t>(code) + 37u;
  return i < kRawToCode.size() ? static_cast<GitErrorCode>(kRawToCode[i]) : GitErrorCode::GenericError;
}

std::string echo_arg(std::string_view arg) {
  if (arg.size() <= kEchoLimit) return std::string(arg);
  size_t cut = kEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(arg[cut]) & 0xC0) == 0x80) --cut;
  return std::string(arg.substr(0, cut)) + "... (" + std::to_string(arg.size()) + " bytes)";
}

namespace {
// libgit2 quotes the names and paths it was given between single quotes;
// each overlong stretch of its text is shortened as the module's own echoes
// are.
std::string bounded_libgit2_text(std::string text) {
  if (text.size() <= kEchoLimit) return text;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t q = text.find('\'', start);
    std::string_view part(text.data() + start, (q == std::string::npos ? text.size() : q) - start);
    out += echo_arg(part);
    if (q == std::string::npos) break;
    out += '\'';
    start = q + 1;
  }
  return out;
}
}  // namespace

Libgit2Error last_git_error(int code) {
  libgit2_init_once();
  Libgit2Error e;
  e.code = code;
  const git_error* le = git_error_last();
  if (le != nullptr && le->message != nullptr) {
    e.message = bounded_libgit2_text(utf8_lossy(le->message));
    e.klass = le->klass;
  } else {
    e.message = "an unknown git error occurred";
    e.klass = 0;
  }
  git_error_clear();
  return e;
}

Libgit2Error error_from_message(std::string message) { return Libgit2Error{std::move(message), -1, 0}; }

std::string libgit2_error_display(const Libgit2Error& e) {
  std::string out = e.message;
  if (e.klass >= 1 && e.klass <= 34) {
    out += "; class=";
    out += kClassNames[static_cast<size_t>(e.klass)];
    out += " (" + std::to_string(e.klass) + ")";
  }
  GitErrorCode c = error_code_from_raw(e.code);
  if (c != GitErrorCode::GenericError) {
    out += "; code=";
    out += git_error_code_name(c);
    out += " (" + std::to_string(e.code) + ")";
  }
  return out;
}

GitError to_git_error(const Libgit2Error& e) {
  return GitError{"libgit2 error: " + libgit2_error_display(e), error_code_from_raw(e.code)};
}

GitError to_git_error_with_context(std::string_view context, const Libgit2Error& e) {
  std::string m(context);
  m += ": ";
  m += libgit2_error_display(e);
  return GitError{std::move(m), error_code_from_raw(e.code)};
}

void drop_git_error() { git_error_clear(); }

GitError git_call_error(int rc, std::string_view context) {
  Libgit2Error e = last_git_error(rc);
  return context.empty() ? to_git_error(e) : to_git_error_with_context(context, e);
}

std::variant<std::string, Libgit2Error> str_to_c_string(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return error_from_message(msg::kNulByte);
  return std::string(s);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence at s[i] (at least 1),
// so that each maximal ill-formed subsequence becomes one U+FFFD.
size_t utf8_invalid_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char ck = b(i + k);
    if (k == 1 ? (ck < lo || ck > hi) : ((ck & 0xC0) != 0x80)) break;
  }
  return k;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_seq_len(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_len(s, i);
    }
  }
  return out;
}

}  // namespace gn
