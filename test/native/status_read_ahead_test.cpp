// Status of a working directory with the directory read-ahead on and off:
// the answers must be the same, and with it on the scan must have taken
// listings from it (a read-ahead that silently stopped working would still
// give the right answer, only slower). Its ignore lookups must take each
// entry's type from the scan (the tree holds no symbolic links), not stat
// it again. The repository is the first argument; it is made by
// test/status-read-ahead.test.js.
#include <git2.h>

#include <cstdio>
#include <string>
#include <vector>

// libgit2's own switch and counter for the read-ahead (not public API).
extern "C" {
struct git_atomic32_view {
  volatile int val;
};
extern git_atomic32_view git_iterator__prefetched_dirs;
extern int git_iterator__prefetch_disabled;
extern git_atomic32_view git_iterator__ignore_type_stats;
}

namespace {

std::vector<std::string> statuses(git_repository* repo, unsigned int flags) {
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.flags = flags;
  git_status_list* list = nullptr;
  std::vector<std::string> out;
  if (git_status_list_new(&list, repo, &opts) < 0) {
    out.push_back(std::string("error: ") + git_error_last()->message);
    return out;
  }
  for (size_t i = 0; i < git_status_list_entrycount(list); ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    const git_diff_delta* d = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
    out.push_back(std::to_string(e->status) + " " + d->new_file.path);
  }
  git_status_list_free(list);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, argv[1]) < 0) {
    std::printf("FAIL open: %s\n", git_error_last()->message);
    return 1;
  }
  int failures = 0;
  const unsigned int cases[] = {
      GIT_STATUS_OPT_INCLUDE_UNTRACKED,
      GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_INCLUDE_IGNORED,
      GIT_STATUS_OPT_INCLUDE_UNMODIFIED,
  };
  for (unsigned int flags : cases) {
    git_iterator__prefetch_disabled = 1;
    int stats_before = git_iterator__ignore_type_stats.val;
    std::vector<std::string> plain = statuses(repo, flags);
    if (int stats = git_iterator__ignore_type_stats.val - stats_before; stats != 0) {
      std::printf("FAIL flags %u: %d ignore lookups stat'ed their entry\n", flags, stats);
      ++failures;
    }
    git_iterator__prefetch_disabled = 0;
    // On a loaded machine the iterator may get to every directory before a
    // reader thread has started: that is a correct scan, so try a few times.
    int taken = 0;
    std::vector<std::string> ahead;
    for (int attempt = 0; attempt < 20 && taken == 0; ++attempt) {
      int before = git_iterator__prefetched_dirs.val;
      ahead = statuses(repo, flags);
      taken = git_iterator__prefetched_dirs.val - before;
      if (plain != ahead) {
        std::printf("FAIL flags %u: %zu entries without read-ahead, %zu with\n", flags, plain.size(), ahead.size());
        ++failures;
        break;
      }
    }
    if (taken <= 0) {
      std::printf("FAIL flags %u: no directory listing came from the read-ahead\n", flags);
      ++failures;
    }
    std::printf("flags %u: %zu entries, %d listings read ahead\n", flags, ahead.size(), taken);
  }
  git_repository_free(repo);
  git_libgit2_shutdown();
  return failures ? 1 : 0;
}
