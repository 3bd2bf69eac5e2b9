// A commit's summary as libgit2's git_commit_summary gives it, made without
// its byte-by-byte buffer and without caching it on the commit: a walk asks
// for the summary of every commit once.
#pragma once

#include <string>

namespace gn {

// The first paragraph of `message` (a commit's message, leading newlines
// already dropped), each run of whitespace inside it kept as it is, or a
// single space when the run holds a newline; whitespace at its end dropped.
// Leaves the summary in `out`.
void commit_summary(const char* message, std::string& out);

}  // namespace gn
