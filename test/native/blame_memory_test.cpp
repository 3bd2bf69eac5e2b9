// Peak memory of a blame: a file of N lines where commit i rewrites line i
// has N versions of N lines each. A blame that keeps every version it has
// finished with holds N^2 bytes at the end; one that lets them go holds a
// few versions at a time. libgit2's allocations are counted through its
// allocator hook, so the check needs no timing and no process statistics.
//
//   blame_memory_test [LINES]
//   blame_memory_test REPO PATH
#include <git2.h>

#include "libgit2_check.h"
#include <git2/sys/alloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Each block carries its size in front, at the alignment malloc gives.
constexpr size_t kHeader = alignof(std::max_align_t);
size_t live = 0;
size_t peak = 0;

void *counted_malloc(size_t n, const char *, int) {
  char *p = static_cast<char *>(std::malloc(n + kHeader));
  if (p == nullptr)
    return nullptr;
  std::memcpy(p, &n, sizeof n);
  live += n;
  if (live > peak)
    peak = live;
  return p + kHeader;
}

void counted_free(void *ptr) {
  if (ptr == nullptr)
    return;
  char *p = static_cast<char *>(ptr) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  live -= n;
  std::free(p);
}

void *counted_realloc(void *ptr, size_t size, const char *file, int line) {
  if (ptr == nullptr)
    return counted_malloc(size, file, line);
  char *p = static_cast<char *>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  char *q = static_cast<char *>(std::realloc(p, size + kHeader));
  if (q == nullptr)
    return nullptr;
  std::memcpy(q, &size, sizeof size);
  live = live - old + size;
  if (live > peak)
    peak = live;
  return q + kHeader;
}

git_allocator counting = {counted_malloc, counted_realloc, counted_free};

} // namespace

// blame_memory_test REPO PATH: blames PATH in REPO and prints its hunks (for
// running real histories under a memory checker).
int blame_one(const char *dir, const char *path) {
  check(git_libgit2_init(), "init");
  git_repository *repo = nullptr;
  check(git_repository_open(&repo, dir), "open");
  git_blame *blame = nullptr;
  check(git_blame_file(&blame, repo, path, nullptr), "blame");
  for (size_t i = 0; i < git_blame_hunkcount(blame); ++i) {
    const git_blame_hunk *h = git_blame_hunk_byindex(blame, i);
    std::printf("%zu %zu %s %s\n", h->final_start_line_number, h->lines_in_hunk,
                git_oid_tostr_s(&h->final_commit_id), h->orig_path);
  }
  git_blame_free(blame);
  git_repository_free(repo);
  git_libgit2_shutdown();
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 2)
    return blame_one(argv[1], argv[2]);
  const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  check(git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &counting), "set allocator");
  check(git_libgit2_init(), "init");

  const std::string dir = temp_dir("gn-blame-memory");

  git_repository *repo = nullptr;
  check(git_repository_init(&repo, dir.c_str(), 1), "repository init");
  git_signature *sig = nullptr;
  check(git_signature_new(&sig, "A", "a@example.com", 1000000000, 0),
        "signature");

  std::vector<std::string> text(lines);
  for (size_t i = 0; i < lines; ++i)
    text[i] = "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  git_oid parent_id;
  for (size_t i = 0; i < lines; ++i) {
    text[i] =
        "changed " + std::to_string(i) + " " + std::string(60, 'y') + "\n";
    std::string body;
    for (const auto &l : text)
      body += l;
    git_oid blob_id, tree_id, commit_id;
    check(git_blob_create_from_buffer(&blob_id, repo, body.data(), body.size()),
          "blob");
    git_treebuilder *tb = nullptr;
    check(git_treebuilder_new(&tb, repo, nullptr), "tree builder");
    check(git_treebuilder_insert(nullptr, tb, "f.txt", &blob_id,
                                 GIT_FILEMODE_BLOB),
          "tree insert");
    check(git_treebuilder_write(&tree_id, tb), "tree write");
    git_treebuilder_free(tb);
    git_tree *tree = nullptr;
    check(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
    git_commit *parent = nullptr;
    if (i > 0)
      check(git_commit_lookup(&parent, repo, &parent_id), "parent lookup");
    const git_commit *parents[] = {parent};
    check(git_commit_create(&commit_id, repo, i + 1 == lines ? "HEAD" : nullptr,
                            sig, sig, nullptr, "c", tree, i > 0 ? 1 : 0,
                            parents),
          "commit");
    git_commit_free(parent);
    git_tree_free(tree);
    parent_id = commit_id;
  }
  git_signature_free(sig);

  const size_t version = text.size() * text[0].size();
  const size_t before = live;
  peak = live;
  git_blame *blame = nullptr;
  check(git_blame_file(&blame, repo, "f.txt", nullptr), "blame");
  const size_t hunks = git_blame_hunkcount(blame);
  const size_t held = peak - before;
  git_blame_free(blame);
  git_repository_free(repo);
  git_libgit2_shutdown();
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());

  // A version is about 70 bytes a line; keeping all of them is LINES
  // versions. Allow a few dozen versions for the scoreboard, the hunks and
  // the diffs' own buffers.
  std::printf("%zu lines: %zu hunks, peak %zu bytes above the start (%zu bytes "
              "a version)\n",
              lines, hunks, held, version);
  if (hunks != lines) {
    std::fprintf(stderr, "expected %zu hunks\n", lines);
    return 1;
  }
  if (held > 40 * version) {
    std::fprintf(stderr, "blame held %zu versions of the file at its peak\n",
                 held / version);
    return 1;
  }
  return 0;
}
