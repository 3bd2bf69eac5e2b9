// Repository handles kept between tasks: a task takes an idle handle only
// under its own key and only while nothing read at open has changed (the
// config, the pack directory, the git directory itself); grafts and linked
// worktrees are never pooled.
#include "core/handle_pool.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "libgit2_check.h"

namespace {

gn::RepoHandle open_repo(const std::string& dir) {
  git_repository* r = nullptr;
  check(git_repository_open(&r, dir.c_str()), "open");
  return gn::RepoHandle(r);
}

void append(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

// Reused and opened since `before`.
bool counted(const gn::HandlePoolCounts& before, uint64_t reused, uint64_t opened) {
  auto now = gn::handle_pool_counts();
  return now.reused - before.reused == reused && now.opened - before.opened == opened;
}

}  // namespace

int main() {
  git_libgit2_init();
  std::string root = temp_dir("handle-pool");
  std::string dir = root + "/r.git/";
  git_repository* made = nullptr;
  check(git_repository_init(&made, dir.c_str(), 1), "init");
  git_repository_free(made);
  const std::string key = dir + "|k";

  auto before = gn::handle_pool_counts();
  gn::OpenStamp stamp = gn::open_stamp_of(dir);
  expect(stamp.poolable, "a plain bare repository is poolable");
  {
    // Tasks stamp the path libgit2 gives for an open handle; a work tree's
    // git directory must be poolable the same way.
    gn::RepoHandle opened = open_repo(dir);
    expect(gn::open_stamp_of(git_repository_path(opened.get())) == stamp, "libgit2's path gives the same stamp");
    std::string work = root + "/work";
    git_repository* w = nullptr;
    check(git_repository_init(&w, work.c_str(), 0), "init a work tree");
    gn::RepoHandle worktree(w);
    expect(gn::open_stamp_of(git_repository_path(worktree.get())).poolable, "a work tree's git directory is poolable");
  }
  expect(!gn::take_pooled_repository(key, stamp), "an empty pool gives nothing");
  expect(counted(before, 0, 1), "a miss is counted as opened");

  // Given back, then taken under the same key and stamp: the same handle.
  gn::RepoHandle h = open_repo(dir);
  git_repository* raw = h.get();
  gn::give_back_repository(key, stamp, std::move(h));
  before = gn::handle_pool_counts();
  expect(!gn::take_pooled_repository(dir + "|other", gn::open_stamp_of(dir)), "another key takes nothing");
  gn::RepoHandle again = gn::take_pooled_repository(key, gn::open_stamp_of(dir));
  expect(again.get() == raw, "the same key and files take the idle handle");
  expect(counted(before, 1, 1), "the reuse is counted");
  expect(!gn::take_pooled_repository(key, gn::open_stamp_of(dir)), "a taken handle is no longer idle");

  // Each change of what an open reads sends the next task to a fresh open.
  struct Change {
    const char* what;
    void (*apply)(const std::string& dir);
  };
  const Change changes[] = {
      {"the config rewritten", [](const std::string& d) { append(d + "config", "[user]\n\tname = x\n"); }},
      {"a pack directory entry added", [](const std::string& d) { append(d + "objects/pack/pack-0.keep", ""); }},
  };
  for (const Change& c : changes) {
    gn::OpenStamp s = gn::open_stamp_of(dir);
    gn::give_back_repository(key, s, open_repo(dir));
    // Timestamps of the same nanosecond tick would hide the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.apply(dir);
    before = gn::handle_pool_counts();
    expect(!gn::take_pooled_repository(key, gn::open_stamp_of(dir)), std::string(c.what) + ": not reused");
    expect(counted(before, 0, 1), std::string(c.what) + ": counted as opened");
    // The stale handle was dropped, not kept for an older stamp.
    expect(!gn::take_pooled_repository(key, s), std::string(c.what) + ": the stale handle is gone");
  }

  // Grafts are read at open only, a linked worktree's config elsewhere:
  // neither is pooled.
  check(mkdir((dir + "info").c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1, "mkdir info");
  append(dir + "info/grafts", "");
  gn::OpenStamp grafted = gn::open_stamp_of(dir);
  expect(!grafted.poolable, "a repository with grafts is not pooled");
  gn::give_back_repository(key, grafted, open_repo(dir));
  expect(!gn::take_pooled_repository(key, grafted), "nothing is kept for it");
  unlink((dir + "info/grafts").c_str());
  append(dir + "commondir", "..\n");
  expect(!gn::open_stamp_of(dir).poolable, "a linked worktree's git directory is not pooled");
  unlink((dir + "commondir").c_str());

  // A full pool drops its oldest handle.
  gn::OpenStamp s = gn::open_stamp_of(dir);
  for (int i = 0; i < 12; ++i) gn::give_back_repository(key + std::to_string(i), s, open_repo(dir));
  expect(!gn::take_pooled_repository(key + "0", s), "the oldest of a full pool was dropped");
  expect(static_cast<bool>(gn::take_pooled_repository(key + "11", s)), "the newest is kept");
  gn::drop_pooled_repositories();
  expect(!gn::take_pooled_repository(key + "10", s), "dropping the pool frees every idle handle");

  std::string rm = "rm -rf '" + root + "'";
  if (std::system(rm.c_str()) != 0) std::perror("rm");
  std::printf("%s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
