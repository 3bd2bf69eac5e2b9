// The native checks' way to stop on a libgit2 failure: the call's name and
// libgit2's message on stderr, exit status 2 (a setup failure, not a check).
#pragma once

#include <git2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

inline int check(int rc, const char *what) {
  if (rc < 0) {
    const git_error *e = git_error_last();
    std::fprintf(stderr, "%s failed: %s\n", what, e ? e->message : "?");
    std::exit(2);
  }
  return rc;
}

// A new directory /tmp/NAME-XXXXXX for a check's repositories.
inline std::string temp_dir(const char *name) {
  std::string path = std::string("/tmp/") + name + "-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return path;
}
