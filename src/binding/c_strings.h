// A list of texts as the git_strarray that libgit2 calls take (pathspecs).
#pragma once

#include <git2.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace gn {

// NUL-terminated copies and the pointer array over them. Built once and
// never resized, so the pointers stay put for the length of the call.
class CStringArray {
 public:
  // A text holding a NUL byte fails as a libgit2 failure ("libgit2 error: ...").
  static Result<CStringArray> from(const std::vector<std::string>& texts) {
    CStringArray a;
    a.copies_.reserve(texts.size());
    for (const auto& t : texts) {
      auto c = str_to_c_string(t);
      if (auto* e = std::get_if<Libgit2Error>(&c)) return to_git_error(*e);
      a.copies_.push_back(std::move(std::get<std::string>(c)));
    }
    return a;
  }
  CStringArray(CStringArray&&) = default;
  CStringArray& operator=(CStringArray&&) = default;

  // Valid while this object lives and is not moved.
  git_strarray strarray() {
    ptrs_.clear();
    ptrs_.reserve(copies_.size());
    for (auto& s : copies_) ptrs_.push_back(s.data());
    return git_strarray{ptrs_.empty() ? nullptr : ptrs_.data(), ptrs_.size()};
  }
  bool empty() const { return copies_.empty(); }

 private:
  CStringArray() = default;
  std::vector<std::string> copies_;
  std::vector<char*> ptrs_;
};

}  // namespace gn
