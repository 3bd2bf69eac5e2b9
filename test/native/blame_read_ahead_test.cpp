// The read-ahead of a blame: it walks the commits the blame goes through,
// waits at a rename until the blame has found it, then goes on along the old
// path, and holds the versions of the file the blame reads for its reads;
// the blame's answer and every commit a lookup gives afterwards are those of
// a handle without it; a blame on a warm handle reads nothing again; pinned
// to one processor nothing is read ahead. And the holding of objects for
// their reads, on its own.
//
//   blame_read_ahead_test REPO PATH BEFORE_RENAME ALL BLOBS
//
// REPO (packed, the newest two commits loose) is made by test/blame.test.js:
// PATH was renamed once; BEFORE_RENAME commits lead from HEAD to the rename,
// ALL commits in all reach PATH's lines (the walk past a merge included),
// and the blame reads BLOBS versions of the file from parents before the
// rename.
#include <git2.h>
#include <git2/sys/errors.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/blame_ahead.h"
#include "history/prefetch.h"
#include "libgit2_check.h"

extern "C" int git_odb__hand_ahead(git_odb* db, const git_oid* id, git_object_t type, const void* data, size_t len,
                                   size_t max_bytes);
extern "C" void git_odb__clear_ahead(git_odb* db);

namespace {

std::vector<std::string> blame(git_repository* repo, const char* path, uint32_t flags) {
  git_blame_options opts = GIT_BLAME_OPTIONS_INIT;
  opts.flags = flags;
  git_blame* b = nullptr;
  check(git_blame_file(&b, repo, path, &opts), "blame");
  std::vector<std::string> out;
  for (size_t i = 0; i < git_blame_hunkcount(b); ++i) {
    const git_blame_hunk* h = git_blame_hunk_byindex(b, i);
    out.push_back(std::string(git_oid_tostr_s(&h->final_commit_id)) + " " + std::to_string(h->final_start_line_number) +
                  " " + std::to_string(h->lines_in_hunk) + " " + std::to_string(h->orig_start_line_number) + " " +
                  (h->orig_path ? h->orig_path : ""));
  }
  git_blame_free(b);
  return out;
}

// Every commit as a lookup gives it.
std::vector<std::string> commits(git_repository* repo) {
  std::vector<std::string> out;
  git_revwalk* w = nullptr;
  check(git_revwalk_new(&w, repo), "walk");
  check(git_revwalk_push_head(w), "push");
  git_oid id;
  while (git_revwalk_next(&id, w) == 0) {
    git_commit* c = nullptr;
    check(git_commit_lookup(&c, repo, &id), "commit lookup");
    std::string line = git_oid_tostr_s(&id);
    line += std::string(" ") + git_oid_tostr_s(git_commit_tree_id(c)) + " " + std::to_string(git_commit_time(c));
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i)
      line += std::string(" ") + git_oid_tostr_s(git_commit_parent_id(c, i));
    line += git_commit_message(c);
    git_tree* t = nullptr;
    check(git_commit_tree(&t, c), "tree lookup");
    for (size_t i = 0; i < git_tree_entrycount(t); ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(t, i);
      line += std::string(" ") + git_tree_entry_name(e) + ":" + git_oid_tostr_s(git_tree_entry_id(e));
    }
    git_tree_free(t);
    git_commit_free(c);
    out.push_back(line);
  }
  git_revwalk_free(w);
  return out;
}

// What a read of the id gives: its text, or "missing".
std::string read_text(git_odb* odb, const git_oid& id) {
  git_odb_object* o = nullptr;
  if (git_odb_read(&o, odb, &id) < 0) {
    git_error_clear();
    return "missing";
  }
  std::string text(static_cast<const char*>(git_odb_object_data(o)), git_odb_object_size(o));
  git_odb_object_free(o);
  return text;
}

// Objects handed over ahead: a read takes one (once), and lets go of those
// handed over more than 8 before it; no more than 64 are held, nor past the
// byte bound (but one always fits); clearing lets go of all. The ids here
// name no object of the repository, so a read finds nothing else.
void check_handed_objects(git_repository* repo) {
  git_odb* odb = nullptr;
  check(git_repository_odb(&odb, repo), "odb");
  std::vector<git_oid> ids(70);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string hex(GIT_OID_SHA1_HEXSIZE, 'e');
    std::snprintf(hex.data(), hex.size(), "%08zx", i);
    hex[8] = 'e';
    check(git_oid_fromstr(&ids[i], hex.c_str()), "id");
  }
  auto hand = [&](size_t i, size_t max_bytes) {
    std::string body = "object " + std::to_string(i);
    return git_odb__hand_ahead(odb, &ids[i], GIT_OBJECT_BLOB, body.data(), body.size(), max_bytes);
  };
  bool all_held = true;
  for (size_t i = 0; i < 10; ++i) all_held = all_held && hand(i, 1 << 20) == 0;
  expect(all_held, "ten objects are held");
  expect(read_text(odb, ids[9]) == "object 9", "a read takes the object handed over");
  expect(read_text(odb, ids[9]) == "missing", "a second read does not find it again");
  expect(read_text(odb, ids[0]) == "missing", "the read let go of one handed over 9 before");
  expect(read_text(odb, ids[1]) == "object 1", "and kept one handed over 8 before");
  git_odb__clear_ahead(odb);
  expect(read_text(odb, ids[2]) == "missing", "clearing lets go of the rest");
  size_t held = 0;
  while (held < ids.size() && hand(held, 1 << 20) == 0) ++held;
  expect(held == 64, "64 objects are held at most (" + std::to_string(held) + ")");
  git_odb__clear_ahead(odb);
  expect(hand(0, 4) == 0 && hand(1, 4) == 1, "one object past the byte bound is held, a second one is not");
  git_odb__clear_ahead(odb);
  git_odb_free(odb);
}

git_oid head(git_repository* repo) {
  git_oid id;
  check(git_reference_name_to_id(&id, repo, "HEAD"), "HEAD");
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const char* path = argv[2];
  const uint64_t before_rename = std::strtoull(argv[3], nullptr, 10);
  const uint64_t all = std::strtoull(argv[4], nullptr, 10);
  const uint64_t blobs_before_rename = std::strtoull(argv[5], nullptr, 10);
  check(git_libgit2_init(), "init");
  git_repository* plain = nullptr;
  git_repository* ahead = nullptr;
  check(git_repository_open(&plain, argv[1]), "open");
  check(git_repository_open(&ahead, argv[1]), "open");
  const std::vector<std::string> want = blame(plain, path, 0);
  const std::vector<std::string> want_first = blame(plain, path, GIT_BLAME_FIRST_PARENT);
  const std::vector<std::string> want_commits = commits(plain);

  check_handed_objects(plain);

  using gn::history::blame_read_ahead_counts;
  // A machine of one processor reads nothing ahead (checked below, pinned).
  if (gn::history::read_ahead_pays(gn::history::usable_processors())) {
    const auto at_start = blame_read_ahead_counts();
    {
      gn::history::BlameReadAhead reading(ahead, head(ahead), nullptr, path, false);
      reading.wait_idle();
      const auto at_rename = blame_read_ahead_counts();
      expect(at_rename.started == at_start.started + 1, "the read-ahead runs");
      expect(at_rename.commits - at_start.commits == before_rename,
             "the walk stops at the rename: " + std::to_string(at_rename.commits - at_start.commits) + " commits");
      // Each commit and its root tree at least, read here: the blame has not
      // started.
      expect(at_rename.handed - at_start.handed >= before_rename * 2 && at_rename.in_cache == at_start.in_cache,
             "the objects are read and handed to the cache");
      expect(at_rename.blobs - at_start.blobs == blobs_before_rename,
             "the versions of the file the blame will read are held for it: " +
                 std::to_string(at_rename.blobs - at_start.blobs));
      expect(blame(ahead, path, 0) == want, "the blame's answer with the read-ahead");
      reading.wait_idle();
      const auto done = blame_read_ahead_counts();
      expect(done.commits - at_start.commits == all,
             "the walk goes on along the old path: " + std::to_string(done.commits - at_start.commits) + " commits");
      // Past the rename the blame runs alongside and may have read some first.
      expect(done.handed + done.in_cache - at_start.handed - at_start.in_cache >= all * 2,
             "the objects past the rename are read or found in the cache");
    }
    expect(commits(ahead) == want_commits, "the commits and trees a lookup gives after the read-ahead");
    {
      // The same blame on a warm handle: everything is in the cache already.
      const auto before = blame_read_ahead_counts();
      gn::history::BlameReadAhead reading(ahead, head(ahead), nullptr, path, false);
      expect(blame(ahead, path, 0) == want, "the blame's answer on a warm handle");
      reading.wait_idle();
      const auto after = blame_read_ahead_counts();
      expect(after.handed == before.handed && after.in_cache > before.in_cache, "a warm handle reads nothing again");
    }
    {
      git_repository* first = nullptr;
      check(git_repository_open(&first, argv[1]), "open");
      gn::history::BlameReadAhead reading(first, head(first), nullptr, path, true);
      expect(blame(first, path, GIT_BLAME_FIRST_PARENT) == want_first, "the first-parent blame with the read-ahead");
      reading.wait_idle();
      git_repository_free(first);
    }
  }

  // Pinned to one processor, the read-ahead's thread would take the blame's
  // time: it is left out.
  cpu_set_t all_cpus;
  bool pinned = pin_to_one_processor(all_cpus);
  expect(pinned, "pinning the process to one processor");
  if (pinned) {
    git_repository* single = nullptr;
    check(git_repository_open(&single, argv[1]), "open");
    const auto before = blame_read_ahead_counts();
    {
      gn::history::BlameReadAhead reading(single, head(single), nullptr, path, false);
      expect(blame(single, path, 0) == want, "the blame's answer on one processor");
    }
    const auto after = blame_read_ahead_counts();
    expect(after.skipped == before.skipped + 1 && after.started == before.started && after.handed == before.handed,
           "on one processor nothing is read ahead");
    git_repository_free(single);
    sched_setaffinity(0, sizeof all_cpus, &all_cpus);
  }

  git_repository_free(ahead);
  git_repository_free(plain);
  git_libgit2_shutdown();
  return failures ? 1 : 0;
}
