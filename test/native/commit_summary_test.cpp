// The module's commit summary against libgit2's git_commit_summary: a table
// of messages that reach each rule (paragraph ends, whitespace runs with and
// without newlines, leading and trailing whitespace, every kind of white
// space), then random messages over a small alphabet. Exits 1 on the first
// difference.
//
//   commit_summary_test [RANDOM_MESSAGES]
#include "core/commit_summary.h"

#include <git2.h>
#include <git2/sys/mempack.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libgit2_check.h"

namespace {

struct Repo {
  git_repository* repo = nullptr;
  git_tree* tree = nullptr;
  git_signature* sig = nullptr;
};

Repo in_memory_repo() {
  Repo r;
  git_odb* odb = nullptr;
  git_odb_backend* mempack = nullptr;
  check(git_odb_new(&odb), "odb");
  check(git_mempack_new(&mempack), "mempack");
  check(git_odb_add_backend(odb, mempack, 1), "odb backend");
  check(git_repository_wrap_odb(&r.repo, odb), "wrap odb");
  git_odb_free(odb);
  git_treebuilder* tb = nullptr;
  git_oid tree_id;
  check(git_treebuilder_new(&tb, r.repo, nullptr), "tree builder");
  check(git_treebuilder_write(&tree_id, tb), "tree write");
  git_treebuilder_free(tb);
  check(git_tree_lookup(&r.tree, r.repo, &tree_id), "tree lookup");
  check(git_signature_new(&r.sig, "A", "a@example.com", 1000000000, 0), "signature");
  return r;
}

// Answers whether both summaries of a commit with `message` agree.
bool same_summary(const Repo& r, const std::string& message) {
  git_oid id;
  check(git_commit_create(&id, r.repo, nullptr, r.sig, r.sig, nullptr, message.c_str(), r.tree, 0, nullptr), "commit");
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, r.repo, &id), "commit lookup");
  std::string ours;
  gn::commit_summary(git_commit_message(c), ours);
  const char* theirs = git_commit_summary(c);
  bool same = theirs != nullptr && ours == theirs;
  if (!same) {
    std::printf("message %s\n  libgit2 [%s]\n  module  [%s]\n", message.c_str(), theirs ? theirs : "(null)",
                ours.c_str());
  }
  git_commit_free(c);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  long random_messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  git_libgit2_init();
  Repo r = in_memory_repo();
  const std::vector<std::string> table = {
      "",
      "subject",
      "subject\n",
      "subject\n\nbody",
      "two words  apart\tand\ttabs",
      "first line\nsecond line of the paragraph\n\nbody",
      "first line \n  second\n",
      "line\n   \nafter a blank line",
      "line\n \t \n",
      "trailing spaces   ",
      "   leading spaces",
      "\n\nleading newlines",
      "\t\v\f\r mixed \r\v\f\t white space \r\n next line",
      "a\r\nb",
      "a\n\tb\n c",
      "a\n",
      "a\n\n",
      "\n",
      " \n x",
      "caf\xc3\xa9 \xff\xfe bytes",
  };
  for (const std::string& m : table) {
    if (!same_summary(r, m)) return 1;
  }
  std::mt19937 rng(20261231);
  const char alphabet[] = {'a', 'b', ' ', ' ', '\t', '\n', '\n', '\r', '\v', '\f', '\x80'};
  for (long i = 0; i < random_messages; ++i) {
    std::string m(rng() % 24, ' ');
    for (char& ch : m) ch = alphabet[rng() % sizeof alphabet];
    if (!same_summary(r, m)) return 1;
  }
  git_signature_free(r.sig);
  git_tree_free(r.tree);
  git_repository_free(r.repo);
  git_libgit2_shutdown();
  std::printf("%zu table messages and %ld random ones agree\n", table.size(), random_messages);
  return 0;
}
