// Cost of a walk that hides many commits: on a chain of N commits, push the
// tip and hide every other commit. libgit2's limited walk queues the hidden
// tips in the order given; a queue that is scanned for each insertion and
// each "anything interesting left?" check costs N^2 steps. The steps taken
// in the queue are counted inside libgit2, so the check needs no timing:
// from N to 4N commits they must grow well below 16-fold.
//
//   revwalk_limit_test [N]
#include <git2.h>

#include "libgit2_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t git_revwalk__limit_step_count(void);

namespace {

// Commits a chain of n commits, oldest first, one second apart.
std::vector<git_oid> make_chain(git_repository *repo, size_t n) {
  git_treebuilder *tb = nullptr;
  git_oid tree_id;
  check(git_treebuilder_new(&tb, repo, nullptr), "tree builder");
  check(git_treebuilder_write(&tree_id, tb), "tree write");
  git_treebuilder_free(tb);
  git_tree *tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");

  std::vector<git_oid> ids;
  for (size_t i = 0; i < n; ++i) {
    git_signature *sig = nullptr;
    check(git_signature_new(&sig, "A", "a@example.com",
                            1000000000 + static_cast<git_time_t>(i), 0),
          "signature");
    git_commit *parent = nullptr;
    if (i > 0)
      check(git_commit_lookup(&parent, repo, &ids.back()), "parent lookup");
    const git_commit *parents[] = {parent};
    const std::string msg = "c" + std::to_string(i);
    git_oid id;
    check(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, msg.c_str(),
                            tree, i > 0 ? 1 : 0, parents),
          "commit");
    git_commit_free(parent);
    git_signature_free(sig);
    ids.push_back(id);
  }
  git_tree_free(tree);
  return ids;
}

// Walks the tip of the first n commits of ids with every other one below it
// hidden, newest first or oldest first; answers the steps the walk took.
ssize_t hide_every_other(git_repository *repo, const std::vector<git_oid> &ids,
                         size_t n, bool oldest_first, unsigned sorting) {
  git_revwalk *walk = nullptr;
  check(git_revwalk_new(&walk, repo), "revwalk");
  check(git_revwalk_sorting(walk, sorting), "sorting");
  check(git_revwalk_push(walk, &ids[n - 1]), "push");
  for (size_t k = 0; k < n / 2; ++k) {
    const size_t back = oldest_first ? n / 2 - 1 - k : k;
    check(git_revwalk_hide(walk, &ids[n - 2 - 2 * back]), "hide");
  }
  const ssize_t before = git_revwalk__limit_step_count();
  git_oid id;
  size_t yielded = 0;
  int rc;
  while ((rc = git_revwalk_next(&id, walk)) == 0) {
    if (!git_oid_equal(&id, &ids[n - 1])) {
      std::fprintf(stderr, "yielded a hidden commit\n");
      std::exit(1);
    }
    ++yielded;
  }
  if (rc != GIT_ITEROVER)
    check(rc, "revwalk next");
  if (yielded != 1) {
    std::fprintf(stderr, "yielded %zu commits, expected the tip alone\n",
                 yielded);
    std::exit(1);
  }
  const ssize_t steps = git_revwalk__limit_step_count() - before;
  git_revwalk_free(walk);
  return steps;
}

} // namespace

int main(int argc, char **argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  check(git_libgit2_init(), "init");

  const std::string dir = temp_dir("gn-revwalk-limit");
  git_repository *repo = nullptr;
  check(git_repository_init(&repo, dir.c_str(), 1), "repository init");
  const std::vector<git_oid> ids = make_chain(repo, 4 * n);

  int failed = 0;
  const unsigned sortings[] = {GIT_SORT_NONE, GIT_SORT_TIME,
                               GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE};
  for (bool oldest_first : {false, true}) {
    for (unsigned sorting : sortings) {
      const ssize_t small =
          hide_every_other(repo, ids, n, oldest_first, sorting);
      const ssize_t large =
          hide_every_other(repo, ids, 4 * n, oldest_first, sorting);
      const double ratio =
          static_cast<double>(large) / static_cast<double>(small);
      std::printf("hides %s, sorting %u: %zd steps at %zu commits, %zd at %zu "
                  "(x%.1f)\n",
                  oldest_first ? "oldest first" : "newest first", sorting,
                  small, n, large, 4 * n, ratio);
      // n log n grows about 4.7-fold from 2,000 to 8,000; n^2 16-fold.
      if (small <= 0 || ratio > 8) {
        std::fprintf(stderr, "the walk's queue cost grows like n^2\n");
        failed = 1;
      }
    }
  }

  git_repository_free(repo);
  git_libgit2_shutdown();
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return failed;
}
