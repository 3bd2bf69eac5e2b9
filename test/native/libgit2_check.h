// The native checks' way to stop on a libgit2 failure: the call's name and
// libgit2's message on stderr, exit status 2 (a setup failure, not a check).
#pragma once

#include <git2.h>

#include <cstdio>
#include <cstdlib>

inline int check(int rc, const char *what) {
  if (rc < 0) {
    const git_error *e = git_error_last();
    std::fprintf(stderr, "%s failed: %s\n", what, e ? e->message : "?");
    std::exit(2);
  }
  return rc;
}
