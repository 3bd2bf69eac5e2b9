// The read-ahead of a long walk's commits goes on only while the process gets
// several processors' worth of time: on one processor it costs more than the
// walk reading what it needs, so pinned to one it must give up early, hand
// over only part of the packs' commits, and leave every walk and lookup as
// they were. The repository (a packed history of a few thousand commits) is
// the first argument; it is made by test/rev-walk.test.js.
#include <git2.h>
#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

#include "history/prefetch.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

std::vector<std::string> walk(git_repository* repo) {
  std::vector<std::string> ids;
  git_revwalk* w = nullptr;
  if (git_revwalk_new(&w, repo) < 0) return ids;
  git_revwalk_sorting(w, GIT_SORT_TIME);
  git_revwalk_push_head(w);
  git_oid id;
  while (git_revwalk_next(&id, w) == 0) {
    git_commit* c = nullptr;
    std::string line = git_oid_tostr_s(&id);
    if (git_commit_lookup(&c, repo, &id) == 0) {
      line += git_commit_summary(c) ? git_commit_summary(c) : "";
      git_commit_free(c);
    }
    ids.push_back(line);
  }
  git_revwalk_free(w);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  using gn::history::read_ahead_pays;
  // processor seconds used, seconds gone by, whether it goes on
  struct Case {
    double cpu, wall;
    bool goes_on;
  };
  const Case cases[] = {
      {-1, 1.0, true},       // processor time unknown
      {0.0005, 0.001, true}, // too early to tell
      {0.030, 0.010, true},  // three processors' worth
      {0.150, 0.010, true},  // fifteen
      {0.029, 0.010, false}, // under three
      {0.010, 0.010, false}, // one
  };
  for (const Case& c : cases) {
    expect(read_ahead_pays(c.cpu, c.wall) == c.goes_on,
           "read_ahead_pays(" + std::to_string(c.cpu) + ", " + std::to_string(c.wall) + ")");
  }
  if (argc < 2) return failures ? 1 : 2;

  git_libgit2_init();
  git_repository* plain = nullptr;
  git_repository* ahead = nullptr;
  if (git_repository_open(&plain, argv[1]) < 0 || git_repository_open(&ahead, argv[1]) < 0) {
    std::printf("FAIL open: %s\n", git_error_last()->message);
    return 1;
  }
  std::vector<std::string> want = walk(plain);
  // Pinned to one processor, the read-ahead's threads share it with the
  // calling thread: the process gets one processor's worth of time at most.
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t all;
  bool pinned = sched_getaffinity(0, sizeof all, &all) == 0;
  for (int cpu = 0; pinned && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  pinned = pinned && sched_setaffinity(0, sizeof one, &one) == 0;
  expect(pinned, "pinning the process to one processor");
  uint64_t given_up = gn::history::prefetch_given_up_count();
  size_t n = gn::history::prefetch_packed_commits(ahead);
  if (pinned) sched_setaffinity(0, sizeof all, &all);
  expect(gn::history::prefetch_given_up_count() == given_up + 1, "the read-ahead on one processor gives up");
  expect(n > 0 && n < want.size(), "it hands over part of the commits (" + std::to_string(n) + " of " +
                                       std::to_string(want.size()) + ")");
  expect(walk(ahead) == want, "the walk and its lookups after a partial read-ahead");
  std::printf("%zu of %zu commits read ahead before giving up\n", n, want.size());
  git_repository_free(ahead);
  git_repository_free(plain);
  git_libgit2_shutdown();
  return failures ? 1 : 0;
}
