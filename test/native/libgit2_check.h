// The native checks' way to stop on a libgit2 failure: the call's name and
// libgit2's message on stderr, exit status 2 (a setup failure, not a check).
#pragma once

#include <git2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <unistd.h>

// Expectations that fail print a line each and are counted; a check's exit
// status follows the count.
inline int failures = 0;

inline void expect(bool ok, const std::string &what) {
  if (ok) return;
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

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

// Pins the process to the first processor it may run on, keeping the set it
// had in `all` for sched_setaffinity to give back. Answers whether it could.
inline bool pin_to_one_processor(cpu_set_t &all) {
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return sched_setaffinity(0, sizeof one, &one) == 0;
}
