// How often a blame breaks a commit down. On a main line from a base of 2B
// lines, commit C_i changes lines i and B + i, and the merge M_i of a side
// branch S_i (forked from the base, the file unchanged) takes the side's
// line i back. Line i then reaches the base through S_i, the other old lines
// along the main line. Breaking down the suspect of the first open line
// first walks the main line down to the base, then meets the base again
// from each side branch: B + 1 times. Newest commit first, as git does, every
// commit is broken down once for all its lines. Line i must be blamed on the
// base and line B + i on C_i either way; with an oldest commit given, the
// line order is kept. Suspects are counted inside libgit2, so the check
// needs no timing.
//
//   blame_walk_test [B]
#include <git2.h>

#include "libgit2_check.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" size_t git_blame__suspect_count(void);

namespace {

struct History {
  git_repository *repo;
  std::vector<git_oid> changes;  // C_i
  git_oid base;
  git_oid head;
  size_t commits;
};

git_oid commit_file(git_repository *repo, const std::vector<std::string> &lines, const std::vector<git_oid> &parents,
                    git_time_t when) {
  std::string body;
  for (const auto &l : lines) body += l;
  git_oid blob_id, tree_id, id;
  check(git_blob_create_from_buffer(&blob_id, repo, body.data(), body.size()), "blob");
  git_treebuilder *tb = nullptr;
  check(git_treebuilder_new(&tb, repo, nullptr), "tree builder");
  check(git_treebuilder_insert(nullptr, tb, "f.txt", &blob_id, GIT_FILEMODE_BLOB), "tree insert");
  check(git_treebuilder_write(&tree_id, tb), "tree write");
  git_treebuilder_free(tb);
  git_tree *tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
  std::vector<git_commit *> commits(parents.size());
  for (size_t i = 0; i < parents.size(); ++i) check(git_commit_lookup(&commits[i], repo, &parents[i]), "parent lookup");
  git_signature *sig = nullptr;
  check(git_signature_new(&sig, "A", "a@example.com", when, 0), "signature");
  check(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, "c", tree, parents.size(),
                          const_cast<const git_commit **>(commits.data())),
        "commit");
  git_signature_free(sig);
  for (auto *c : commits) git_commit_free(c);
  git_tree_free(tree);
  return id;
}

History make_history(git_repository *repo, size_t branches) {
  History h{repo, {}, {}, {}, 1};
  std::vector<std::string> base(2 * branches);
  for (size_t i = 0; i < base.size(); ++i) base[i] = "line " + std::to_string(i) + "\n";
  git_time_t t = 1000000000;
  h.base = commit_file(repo, base, {}, t);
  git_oid main = h.base;
  std::vector<std::string> lines = base;
  for (size_t i = 0; i < branches; ++i) {
    t += 10;
    const git_oid side = commit_file(repo, base, {h.base}, t);
    lines[i] = "changed on the main line " + std::to_string(i) + "\n";
    lines[branches + i] = "kept " + std::to_string(i) + "\n";
    h.changes.push_back(commit_file(repo, lines, {main}, t + 1));
    lines[i] = base[i];
    main = commit_file(repo, lines, {h.changes.back(), side}, t + 2);
    h.commits += 3;
  }
  h.head = main;
  return h;
}

// Blames f.txt at the head; answers the suspects broken down and checks the lines.
size_t blame_and_check(const History &h, size_t branches, const git_oid *oldest, int &failures) {
  git_blame_options opts = GIT_BLAME_OPTIONS_INIT;
  opts.newest_commit = h.head;
  if (oldest) opts.oldest_commit = *oldest;
  const size_t before = git_blame__suspect_count();
  git_blame *blame = nullptr;
  check(git_blame_file(&blame, h.repo, "f.txt", &opts), "blame");
  const size_t suspects = git_blame__suspect_count() - before;
  for (size_t line = 1; line <= 2 * branches; ++line) {
    const git_blame_hunk *hunk = git_blame_hunk_byline(blame, line);
    const git_oid &want = line <= branches ? h.base : h.changes[line - branches - 1];
    if (!hunk || !git_oid_equal(&hunk->final_commit_id, &want) ||
        hunk->orig_start_line_number != hunk->final_start_line_number || (line <= branches) != (hunk->boundary == 1)) {
      std::fprintf(stderr, "line %zu is not blamed on %s\n", line, line <= branches ? "the base" : "its change");
      ++failures;
    }
  }
  git_blame_free(blame);
  return suspects;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t branches = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  check(git_libgit2_init(), "init");
  const std::string dir = temp_dir("gn-blame-walk");
  git_repository *repo = nullptr;
  check(git_repository_init(&repo, dir.c_str(), 1), "repository init");
  const History h = make_history(repo, branches);

  int failures = 0;
  const size_t commits = h.commits;
  const size_t newest_first = blame_and_check(h, branches, nullptr, failures);
  // The base as the oldest commit changes no line here, but keeps the line order.
  const size_t line_order = blame_and_check(h, branches, &h.base, failures);
  std::printf("%zu branches, %zu commits: %zu suspects newest first, %zu in line order\n", branches, commits,
              newest_first, line_order);
  if (newest_first > commits) {
    std::fprintf(stderr, "a commit was broken down more than once\n");
    ++failures;
  }
  if (line_order <= commits) {
    std::fprintf(stderr, "the line order broke each commit down once: the history does not show the difference\n");
    ++failures;
  }

  git_repository_free(repo);
  git_libgit2_shutdown();
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return failures ? 1 : 0;
}
