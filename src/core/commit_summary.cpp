#include "core/commit_summary.h"

namespace gn {

namespace {

// libgit2's git__isspace: the C locale's white space.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void commit_summary(const char* message, std::string& out) {
  out.clear();
  const char* p = message;
  const char* space = nullptr;  // a run of whitespace not written yet
  bool space_has_newline = false;
  const char* word = nullptr;  // a run of other bytes not written yet
  for (; *p; ++p) {
    char c = *p;
    if (c == '\n') {
      // The paragraph ends at a line that is empty or holds only whitespace.
      if (p[1] == '\0' || p[1] == '\n') break;
      const char* next = p + 1;
      while (*next && is_space(*next) && *next != '\n') ++next;
      if (*next == '\0' || *next == '\n') break;
    }
    if (is_space(c)) {
      if (word) {
        out.append(word, p - word);
        word = nullptr;
      }
      if (space == nullptr) {
        space = p;
        space_has_newline = false;
      }
      space_has_newline |= c == '\n';
    } else {
      if (space) {
        if (space_has_newline)
          out.push_back(' ');
        else
          out.append(space, p - space);
        space = nullptr;
      }
      if (word == nullptr) word = p;
    }
  }
  if (word) out.append(word, p - word);
}

}  // namespace gn
