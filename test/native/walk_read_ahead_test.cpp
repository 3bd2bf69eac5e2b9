// The read-ahead of a long walk's commits reads every commit of the packs: on
// one processor that costs more than the walk reading what it needs, so a
// process pinned to one must leave it out, hand over nothing, and walk and
// look up as before. The repository (a packed history of a few thousand
// commits) is the first argument; it is made by test/rev-walk.test.js.
#include <git2.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "history/prefetch.h"
#include "libgit2_check.h"

namespace {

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
  // processors the process may run on, whether reading ahead pays
  const std::pair<unsigned, bool> cases[] = {{1, false}, {2, true}, {15, true}};
  for (const auto& [processors, pays] : cases) {
    expect(read_ahead_pays(processors) == pays, "read_ahead_pays(" + std::to_string(processors) + ")");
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
  cpu_set_t all;
  bool pinned = pin_to_one_processor(all);
  expect(pinned, "pinning the process to one processor");
  uint64_t skipped = gn::history::prefetch_skipped_count();
  size_t n = gn::history::prefetch_packed_commits(ahead);
  expect(gn::history::prefetch_skipped_count() == skipped + 1 && n == 0, "the read-ahead on one processor is left out");
  expect(walk(ahead) == want, "the walk and its lookups on one processor");
  if (pinned) sched_setaffinity(0, sizeof all, &all);
  // And with the processors back, it reads them.
  git_repository* again = nullptr;
  if (pinned && CPU_COUNT(&all) >= 2 && git_repository_open(&again, argv[1]) == 0) {
    size_t m = gn::history::prefetch_packed_commits(again);
    expect(m == want.size(), "every commit read ahead on " + std::to_string(CPU_COUNT(&all)) + " processors (" +
                                 std::to_string(m) + " of " + std::to_string(want.size()) + ")");
    expect(walk(again) == want, "the walk and its lookups after reading ahead");
    git_repository_free(again);
  }
  git_repository_free(ahead);
  git_repository_free(plain);
  git_libgit2_shutdown();
  return failures ? 1 : 0;
}
