// A checkout's attribute lookups: in a working directory without links
// they must not resolve paths with realpath (that cost a readlink per path
// component for every file written), and where a name below the working
// directory is a link they must resolve it as before, reading the
// attributes of the directories the link leads to. The repository is the
// first argument, made by test/checkout-attributes.test.js (the second is a
// worktree of it, opened through a link, so that its working directory is
// not its own realpath): its HEAD holds
// `.gitattributes` ("*.crlf text eol=crlf"), `sub/.gitattributes` ("*.txt
// ident"), `sub/deeper/.gitattributes` ("*.crlf -text"), `sub/a.txt` and
// `sub/deeper/b.txt` ("$Id$"), `l/x.crlf` and `l/y.crlf` (two lines).
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "libgit2_check.h"

// libgit2's counters of its attribute path lookups (not public API).
extern "C" {
struct git_atomic32_view {
  volatile int val;
};
extern git_atomic32_view git_attr__realpath_lookups;
extern git_atomic32_view git_attr__resolved_lookups;
extern git_atomic32_view git_attr__layout_lstats;
extern git_atomic32_view git_attr__dir_files_reused;
extern git_atomic32_view git_checkout__nofollow_retries;
}

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool expanded(const std::string &text) { return text.rfind("$Id: ", 0) == 0; }
bool crlf(const std::string &text) { return text.find("\r\n") != std::string::npos; }

struct Counts {
  int realpath, resolved;
};

Counts counts() { return {git_attr__realpath_lookups.val, git_attr__resolved_lookups.val}; }

// Checks HEAD's tree out with FORCE into `target` (the working directory
// when empty) and answers how many lookups took each way.
Counts checkout_head(git_repository *repo, const std::string &target) {
  git_object *tree = nullptr;
  check(git_revparse_single(&tree, repo, "HEAD^{tree}"), "git_revparse_single");
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (!target.empty()) {
    opts.target_directory = target.c_str();
    opts.checkout_strategy |= GIT_CHECKOUT_DONT_UPDATE_INDEX;
  }
  Counts before = counts();
  check(git_checkout_tree(repo, tree, &opts), "git_checkout_tree");
  Counts after = counts();
  git_object_free(tree);
  return {after.realpath - before.realpath, after.resolved - before.resolved};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  git_libgit2_init();
  std::string scratch = temp_dir("checkout-attr");

  // A clone's checkout writes every file into directories it made itself.
  std::string wd = scratch + "/clone";
  git_repository *repo = nullptr;
  // It made every name itself (directories by mkdir, files opened without
  // following a link), so its lookups lstat none of them, and the files of
  // one directory share their attribute files.
  int before = git_attr__realpath_lookups.val, lstats = git_attr__layout_lstats.val,
      reused = git_attr__dir_files_reused.val, retries = git_checkout__nofollow_retries.val;
  check(git_clone(&repo, argv[1], wd.c_str(), nullptr), "git_clone");
  expect(git_attr__realpath_lookups.val == before, "the clone's checkout resolved paths with realpath");
  expect(git_attr__layout_lstats.val == lstats, "the clone's lookups lstat'ed names the checkout made");
  expect(git_attr__dir_files_reused.val > reused, "the files of a directory did not share attribute files");
  expect(git_checkout__nofollow_retries.val == retries, "the clone's checkout opened a file following a link");
  expect(expanded(read_file(wd + "/sub/deeper/b.txt")), "sub/deeper/b.txt lost sub/.gitattributes");
  expect(crlf(read_file(wd + "/l/x.crlf")), "l/x.crlf lost the top's eol=crlf");

  // Checking out again over a removed and a changed file: the same
  // answers, no realpath.
  unlink((wd + "/sub/a.txt").c_str());
  std::ofstream(wd + "/sub/deeper/b.txt") << "changed\n";
  Counts again = checkout_head(repo, "");
  expect(again.realpath == 0 && again.resolved > 0, "a second checkout resolved paths with realpath");
  expect(expanded(read_file(wd + "/sub/a.txt")) && expanded(read_file(wd + "/sub/deeper/b.txt")),
         "the second checkout lost sub/.gitattributes");

  // Now `l` in the working directory is a link to sub/deeper, where x.crlf
  // exists and y.crlf does not. A checkout into another directory still
  // reads the attributes by the working directory's paths: l/x.crlf
  // resolves into sub/deeper, whose rules are not for l/ (the top's
  // eol=crlf applies); l/y.crlf does not resolve, so l/.gitattributes, the
  // link's sub/deeper/.gitattributes read as l/'s, says -text.
  check(system(("rm -rf '" + wd + "/l'").c_str()) == 0 ? 0 : -1, "rm");
  check(symlink("sub/deeper", (wd + "/l").c_str()), "symlink");
  std::ofstream(wd + "/sub/deeper/x.crlf") << "here\n";
  std::string target = scratch + "/target";
  check(mkdir(target.c_str(), 0777), "mkdir");
  Counts linked = checkout_head(repo, target);
  expect(linked.realpath > 0, "paths through a link were not resolved with realpath");
  expect(crlf(read_file(target + "/l/x.crlf")), "l/x.crlf was not resolved through the link");
  expect(!crlf(read_file(target + "/l/y.crlf")), "l/y.crlf did not take l/.gitattributes through the link");
  expect(expanded(read_file(target + "/sub/a.txt")), "sub/a.txt lost sub/.gitattributes");

  // A working directory that is not its own realpath: every lookup goes
  // to realpath, as before.
  Counts aside{0, 0};
  if (argc > 2) {
    git_repository *wt = nullptr;
    check(git_repository_open(&wt, argv[2]), "git_repository_open");
    std::string wt_dir = git_repository_workdir(wt);
    char real[4096];
    expect(realpath(wt_dir.c_str(), real) && wt_dir != std::string(real) + "/",
           "the worktree's working directory is its own realpath: nothing to check");
    unlink((wt_dir + "sub/a.txt").c_str());
    aside = checkout_head(wt, "");
    expect(aside.realpath > 0 && aside.resolved == 0, "a working directory through a link was taken as resolved");
    expect(expanded(read_file(wt_dir + "sub/a.txt")), "the worktree's sub/a.txt lost sub/.gitattributes");
    git_repository_free(wt);
  }

  std::printf(
      "clone: no realpath; again: %d resolved; through a link: %d realpath, %d resolved; worktree: %d realpath\n",
      again.resolved, linked.realpath, linked.resolved, aside.realpath);
  git_repository_free(repo);
  system(("rm -rf '" + scratch + "'").c_str());
  git_libgit2_shutdown();
  return failures ? 1 : 0;
}
