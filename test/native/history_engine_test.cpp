// Differential check of the history queries: random histories (merges,
// octopus merges, several roots, equal and skewed commit times, deletes,
// re-adds, files turning into directories) are answered by the engine and by
// a plain reading of the rules on top of libgit2's own revision walker and
// tree diff. Any difference in walk order or matching shows up as a
// different answer.
//
//   history_engine_test [ROUNDS] [SEED] [WIDE_ROUNDS]
#include <git2.h>
#include <git2/sys/errors.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <openssl/evp.h>

#include "core/handle.h"
#include "core/init.h"
#include "core/repo_path.h"
#include "core/result.h"
#include "history/history.h"
#include "history/index.h"
#include "history/store/pack_file.h"
#include "history/store/packed_trees.h"
#include "history/parallel.h"
#include "history/store/open.h"
#include "history/store/pack_reader.h"
#include "history/prefetch.h"
#include "history/store/counters.h"
#include "history/store/threads.h"

namespace {

using namespace gn;

// Builds random repositories in a temporary directory, puts the same questions to the history
// engine and to the slow ref_ functions, and compares the answers as text. main makes each
// history, has check_repo query it, then changes HEAD, the shallow file or the grafts and queries
// again; the wide rounds add long packed histories and concurrent threads. Mismatches add up in
// this counter, which ends the rounds once it passes 20 and sets the exit status. Only the main
// thread touches it, so it needs no lock.
int failures = 0;

// A new bare repository for a check; null (a failure counted) when it cannot
// be made.
git_repository* init_bare(const std::string& path) {
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, path.c_str(), 1) == 0) return repo;
  std::printf("setup failed: cannot make a repository at %s\n", path.c_str());
  ++failures;
  return nullptr;
}

// Whether a fixture was made; a failure is printed and counted.
template <class R>
bool set_up(R made) {
  if (made.ok()) return true;
  std::printf("setup failed: %s\n", made.error().message.c_str());
  ++failures;
  return false;
}

// ---------------------------------------------------------------- reference

struct RefError {
  GitError error;
};

GitError lg(int rc) { return git_call_error(rc); }

// Returns from the enclosing function or lambda on a negative code, so it fits only where a
// GitError converts to the return type. Handles must already own what was acquired earlier, or the
// early return leaks it. The trailing underscore keeps the macro's variable from hiding a caller's
// rc used inside the call.
#define REF_GIT(call)                 \
  do {                                \
    int rc_ = (call);                 \
    if (rc_ < 0) return lg(rc_);      \
  } while (0)

// Commits in the order libgit2's walker gives for `sorting`.
Result<std::vector<git_oid>> walk(git_repository* repo, unsigned sorting) {
  git_revwalk* w = nullptr;
  REF_GIT(git_revwalk_new(&w, repo));
  RevwalkHandle h(w);
  REF_GIT(git_revwalk_push_head(w));
  REF_GIT(git_revwalk_sorting(w, sorting));
  std::vector<git_oid> out;
  git_oid id;
  int rc;
  while ((rc = git_revwalk_next(&id, w)) == 0) out.push_back(id);
  // Only GIT_ITEROVER means the list is complete. Any other code must surface as an error, or a
  // broken walk would pass for a shorter history.
  if (rc != GIT_ITEROVER) return lg(rc);
  return out;
}

// Absence is an ordinary answer here: present stays false and the other fields keep their
// defaults, so check present before reading them. Real failures travel in the Result around it.
struct Found {
  bool present = false;
  git_object_t type = GIT_OBJECT_INVALID;
  git_oid id{};
  git_filemode_t mode{};
};

Result<Found> lookup(git_tree* tree, const std::string& path) {
  git_tree_entry* e = nullptr;
  int rc = git_tree_entry_bypath(&e, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return Found{};
  }
  if (rc < 0) return lg(rc);
  // A lookup by path hands out an entry the caller must free, so the id is copied into the result
  // before this handle goes.
  TreeEntryHandle h(e);
  Found f;
  f.present = true;
  f.type = git_tree_entry_type(e);
  git_oid_cpy(&f.id, git_tree_entry_id(e));
  f.mode = git_tree_entry_filemode(e);
  return f;
}

Result<Found> lookup_in(git_repository* repo, const git_oid& commit_id, const std::string& path) {
  git_commit* c = nullptr;
  REF_GIT(git_commit_lookup(&c, repo, &commit_id));
  CommitHandle ch(c);
  git_tree* t = nullptr;
  REF_GIT(git_commit_tree(&t, c));
  TreeHandle th(t);
  return lookup(t, path);
}

// Walks from the newest commit and returns the first that changes the path. A commit with one
// parent counts when the diff limited to the path has a delta, a root counts when the path exists
// in it, and a merge never counts. The result is therefore empty when only merges touched the
// path, a case ref_latest handles separately.
Result<std::optional<git_oid>> ref_last_modifying(git_repository* repo, const std::string& path) {
  auto order = walk(repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (!order.ok()) return std::move(order).error();
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  // Takes the path literally. As a pattern, "pages/[id].tsx" would match "pages/i.tsx" and report
  // that file's changes instead.
  opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  char* one_path = const_cast<char*>(path.c_str());
  opts.pathspec.strings = &one_path;
  opts.pathspec.count = 1;
  for (const git_oid& id : *order) {
    git_commit* c = nullptr;
    REF_GIT(git_commit_lookup(&c, repo, &id));
    CommitHandle ch(c);
    unsigned n = git_commit_parentcount(c);
    git_tree* t = nullptr;
    REF_GIT(git_commit_tree(&t, c));
    TreeHandle th(t);
    if (n == 1) {
      git_commit* p = nullptr;
      REF_GIT(git_commit_parent(&p, c, 0));
      CommitHandle ph(p);
      git_tree* pt = nullptr;
      REF_GIT(git_commit_tree(&pt, p));
      TreeHandle pth(pt);
      git_diff* d = nullptr;
      // The diff runs from child to parent, which is harmless because only the number of deltas is
      // used, not their direction.
      REF_GIT(git_diff_tree_to_tree(&d, repo, t, pt, &opts));
      DiffHandle dh(d);
      if (git_diff_num_deltas(d) != 0) return std::optional<git_oid>(id);
    } else if (n == 0) {
      // A root has no parent tree to compare with, so mere presence of the path, as a file or a
      // directory, counts as the change.
      auto f = lookup(t, path);
      if (!f.ok()) return std::move(f).error();
      if (f->present) return std::optional<git_oid>(id);
    }
  }
  return std::optional<git_oid>();
}

// Reads parents before children and returns the first commit where the path is a blob; commits
// where it is a directory are passed over. Without the time flag, the order between unrelated
// branches can differ from that of the other walks, which matters when two branches each add the
// file.
Result<std::optional<git_oid>> ref_created_info(git_repository* repo, const std::string& path) {
  auto order = walk(repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE);
  if (!order.ok()) return std::move(order).error();
  for (const git_oid& id : *order) {
    auto f = lookup_in(repo, id, path);
    if (!f.ok()) return std::move(f).error();
    if (f->present && f->type == GIT_OBJECT_BLOB) return std::optional<git_oid>(id);
  }
  return std::optional<git_oid>();
}

// Finds the newest commit that holds exactly the target blob and mode while none of its parents
// does. ref_latest needs it for a file whose content first appeared in a merge, which
// ref_last_modifying skips.
Result<std::optional<git_oid>> ref_blob_introduction(git_repository* repo, const std::string& path, const Found& target) {
  auto order = walk(repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (!order.ok()) return std::move(order).error();
  for (const git_oid& id : *order) {
    auto f = lookup_in(repo, id, path);
    if (!f.ok()) return std::move(f).error();
    if (!f->present || f->type != GIT_OBJECT_BLOB) continue;
    // The mode is part of the match: the same content made executable is another version of the
    // file.
    if (!git_oid_equal(&f->id, &target.id) || f->mode != target.mode) continue;
    git_commit* c = nullptr;
    REF_GIT(git_commit_lookup(&c, repo, &id));
    CommitHandle ch(c);
    bool hit = true;
    // One parent with the same blob and mode is enough to rule the commit out. A root runs no
    // iteration, so it stays a hit.
    for (unsigned k = 0; k < git_commit_parentcount(c) && hit; ++k) {
      auto pf = lookup_in(repo, *git_commit_parent_id(c, k), path);
      if (!pf.ok()) return std::move(pf).error();
      if (pf->present && pf->type == GIT_OBJECT_BLOB && git_oid_equal(&pf->id, &f->id) && pf->mode == f->mode) hit = false;
    }
    if (hit) return std::optional<git_oid>(id);
  }
  return std::optional<git_oid>();
}

// The reference decides only which commit answers; the fields come from gn's own conversion
// instead of a second reading of the commit.
Result<FileModification> describe(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  REF_GIT(git_commit_lookup(&c, repo, &id));
  CommitHandle ch(c);
  return file_modification_from_commit(c);
}

Result<git_oid> head_id(git_repository* repo) {
  git_oid id;
  REF_GIT(git_reference_name_to_id(&id, repo, "HEAD"));
  return id;
}

// The path check comes first so that a rejected path gives its own error before any history is
// read, and error texts are compared too. If no ordinary commit or root changed the path, a blob
// at HEAD falls back to the commit that introduced it, while a missing path or a directory answers
// empty.
Result<std::optional<LatestModification>> ref_latest(git_repository* repo, const std::string& path) {
  auto check = repo_relative_path(path);
  if (!check.ok()) return std::move(check).error();
  auto m = ref_last_modifying(repo, path);
  if (!m.ok()) return std::move(m).error();
  auto head = head_id(repo);
  if (!head.ok()) return std::move(head).error();
  auto at_head = lookup_in(repo, *head, path);
  if (!at_head.ok()) return std::move(at_head).error();
  std::optional<git_oid> changing = *m;
  if (!changing) {
    if (!at_head->present || at_head->type != GIT_OBJECT_BLOB) return std::optional<LatestModification>();
    auto f = ref_blob_introduction(repo, path, *at_head);
    if (!f.ok()) return std::move(f).error();
    if (!*f) return std::optional<LatestModification>();
    changing = *f;
  }
  LatestModification out;
  auto d = describe(repo, *changing);
  if (!d.ok()) return std::move(d).error();
  static_cast<FileModification&>(out) = *d;
  // A path that is a directory at HEAD gets no creation commit. One deleted by then still does,
  // provided it was a blob in some earlier commit.
  if (!at_head->present || at_head->type == GIT_OBJECT_BLOB) {
    auto c = ref_created_info(repo, path);
    if (!c.ok()) return std::move(c).error();
    if (*c) {
      auto cd = describe(repo, **c);
      if (!cd.ok()) return std::move(cd).error();
      out.created = *cd;
    }
  }
  return std::optional<LatestModification>(out);
}

// The answer is the time of the last commit in walk order that has the path, not the smallest
// time. Visiting times 50, 20 and 30 gives 30. Any kind of entry counts, so a directory has a
// created date although ref_latest leaves its created part out.
Result<int64_t> ref_created_date(git_repository* repo, const std::string& path) {
  auto check = repo_relative_path(path);
  if (!check.ok()) return std::move(check).error();
  auto order = walk(repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (!order.ok()) return std::move(order).error();
  std::optional<int64_t> found;
  for (const git_oid& id : *order) {
    auto f = lookup_in(repo, id, path);
    if (!f.ok()) return std::move(f).error();
    if (!f->present) continue;
    git_commit* c = nullptr;
    REF_GIT(git_commit_lookup(&c, repo, &id));
    CommitHandle ch(c);
    auto ms = commit_time_to_ms(git_commit_time(c));
    if (!ms.ok()) return ms;
    // No break here: later commits in the walk must overwrite the value.
    found = *ms;
  }
  if (!found) return GitError{"Failed to get created date for [" + path + "]", GitErrorCode::GenericError};
  return *found;
}

// ---------------------------------------------------------------- comparison

std::string show(const FileModification& m) {
  return m.commit_id + " a=" + std::to_string(m.author_time_ms) + " c=" + std::to_string(m.committer_time_ms) +
         " s=" + m.summary.value_or("-") + " an=" + m.author_name.value_or("-");
}
std::string show(const std::optional<LatestModification>& m) {
  if (!m) return "null";
  return show(static_cast<const FileModification&>(*m)) + " created=" + (m->created ? show(*m->created) : "none");
}
std::string show(int64_t v) { return std::to_string(v); }
std::string show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string show(const std::vector<git_oid>& ids) {
  std::string out;
  char hex[GIT_OID_MAX_HEXSIZE + 1];
  for (const git_oid& id : ids) out += std::string(git_oid_tostr(hex, sizeof hex, &id)) + " ";
  return out;
}

// Errors are rendered with code and message, so two failures agree only when both are the same.
template <class T>
std::string show(Result<T>& r) {
  if (!r.ok()) return "error[" + std::string(git_error_code_name(r.error().code)) + "] " + r.error().message;
  return show(*r);
}

template <class T>
void expect_same(Result<T> got, Result<T> want, const std::string& what) {
  std::string g = show(got), w = show(want);
  if (g != w) {
    std::printf("FAIL %s\n  got:  %s\n  want: %s\n", what.c_str(), g.c_str(), w.c_str());
    ++failures;
  }
}

// ---------------------------------------------------------------- histories

const char* kFiles[] = {"a", "b", "d/x", "d/y", "d/e/z", "pages/[id].tsx", "pages/i.tsx", "blank ", "t", "t/u", "m"};

// A flat list of files; directories exist only through the slashes in paths, so an empty directory
// cannot occur.
struct State {
  std::map<std::string, std::pair<std::string, git_filemode_t>> files;  // path -> content, mode
};

// `blobs`: ids of the contents written so far to this repository.
Result<git_oid> write_tree(git_repository* repo, const State& s, std::map<std::string, git_oid>& blobs) {
  // Nested maps built bottom up through tree builders.
  struct Dir {
    std::map<std::string, Dir> dirs;
    std::map<std::string, std::pair<git_oid, git_filemode_t>> blobs;
  };
  Dir root;
  for (const auto& [path, v] : s.files) {
    Dir* d = &root;
    size_t start = 0, slash;
    // Each slash descends one level: "d/e/z" enters d, then e, and leaves "z" as the name stored
    // below.
    while ((slash = path.find('/', start)) != std::string::npos) {
      d = &d->dirs[path.substr(start, slash - start)];
      start = slash + 1;
    }
    // Equal contents share one blob id, so a commit in a wide history writes only the contents
    // that are new instead of hundreds of files.
    auto known = blobs.find(v.first);
    if (known == blobs.end()) {
      git_oid blob;
      REF_GIT(git_blob_create_from_buffer(&blob, repo, v.first.data(), v.first.size()));
      known = blobs.emplace(v.first, blob).first;
    }
    d->blobs[path.substr(start)] = {known->second, v.second};
  }
  // Subtrees are written first because their parent's entry needs the finished id. The lambda
  // calls itself, hence the std::function that it captures by reference.
  std::function<Result<git_oid>(const Dir&)> build = [&](const Dir& d) -> Result<git_oid> {
    git_treebuilder* b = nullptr;
    REF_GIT(git_treebuilder_new(&b, repo, nullptr));
    TreeBuilderHandle bh(b);
    for (const auto& [name, sub] : d.dirs) {
      auto id = build(sub);
      if (!id.ok()) return id;
      REF_GIT(git_treebuilder_insert(nullptr, b, name.c_str(), &*id, GIT_FILEMODE_TREE));
    }
    for (const auto& [name, blob] : d.blobs) {
      // put keeps a file and a directory of one name out of a State; should both appear, the
      // directory wins.
      if (d.dirs.count(name)) continue;
      REF_GIT(git_treebuilder_insert(nullptr, b, name.c_str(), &blob.first, blob.second));
    }
    git_oid out;
    REF_GIT(git_treebuilder_write(&out, b));
    return out;
  };
  return build(root);
}

// A file and a directory of the same name cannot coexist; the newer wins.
void put(State& s, const std::string& path, std::string content, git_filemode_t mode) {
  for (auto it = s.files.begin(); it != s.files.end();) {
    const std::string& p = it->first;
    // Putting "t" removes "t/u", and putting "t/u" removes "t". Testing for the slash right after
    // the shared prefix keeps mere name prefixes, such as "a" and "ab", from clashing.
    bool clash = (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/') ||
                 (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
    it = clash ? s.files.erase(it) : std::next(it);
  }
  s.files[path] = {std::move(content), mode};
}

// The full state is kept with each commit so that any later commit can branch from it. Parents and
// tips refer to these records by index.
struct Made {
  git_oid id;
  State state;
};

// With `wide` files, every commit also changes one of the files of one
// directory, so that reading its versions dominates the bulk query (many:
// large trees, read through libgit2; few: small ones, read by the module's
// own pack reader; both on several threads).
constexpr int kWideFiles = 600;
std::string wide_file(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "w/f%03d", k);
  return name;
}

// Creates commits without moving any branch, then points main and HEAD at the last one. That
// commit takes every remaining tip as a parent, so the whole history is reachable from HEAD. count
// must be at least 1, since the final reference needs a commit.
Status make_history(git_repository* repo, std::mt19937& rng, int count, int wide = 0) {
  std::vector<Made> commits;
  std::vector<size_t> tips;
  std::map<std::string, git_oid> blobs;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int64_t base = 1500000000;
  int64_t spread = 1 + static_cast<int64_t>(rng() % 40);
  for (int i = 0; i < count; ++i) {
    std::vector<size_t> parents;
    bool last = i == count - 1;
    // A later commit becomes a new root about one time in twelve. The last one never does, as it
    // has to join the tips.
    if (!commits.empty() && !(rng() % 12 == 0 && !last)) {
      if (last) {
        parents = tips;
      } else {
        // Two times in three the newest commit is continued; otherwise an arbitrary earlier one is
        // picked, which forks the history. The extra parents are drawn independently and may
        // repeat one already chosen.
        parents.push_back(rng() % 3 == 0 ? pick(commits.size()) : commits.size() - 1);
        if (rng() % 4 == 0) parents.push_back(pick(commits.size()));
        if (rng() % 15 == 0) parents.push_back(pick(commits.size()));
      }
    }
    State s = parents.empty() ? State{} : commits[parents[0]].state;
    if (wide > 0 && parents.empty()) {
      for (int k = 0; k < wide; ++k) put(s, wide_file(k), "w" + std::to_string(k), GIT_FILEMODE_BLOB);
    }
    if (wide > 0 && !parents.empty()) {
      std::string f = wide_file(static_cast<int>(rng() % static_cast<unsigned>(wide)));
      if (rng() % 9 == 0) s.files.erase(f);
      else put(s, f, "c" + std::to_string(i), GIT_FILEMODE_BLOB);
    }
    // About half of each further parent's files replace those taken from the first, so a merge can
    // hold a mix that matches none of its parents.
    for (size_t k = 1; k < parents.size(); ++k) {
      for (const auto& [p, v] : commits[parents[k]].state.files) {
        if (rng() % 2) put(s, p, v.first, v.second);
      }
    }
    // A merge gets 0 to 2 changes and other commits 1 to 3. A change may still alter nothing, such
    // as writing "v3" over "v3", so commits with an unchanged tree occur as well.
    int changes = static_cast<int>(rng() % 3) + (parents.size() > 1 ? 0 : 1);
    for (int c = 0; c < changes; ++c) {
      std::string f = kFiles[pick(std::size(kFiles))];
      unsigned op = rng() % 6;
      // A delete drawn for a file that is not there falls through to the last branch and writes it
      // instead.
      if (op == 0 && s.files.count(f)) {
        s.files.erase(f);
      } else if (op == 1) {
        put(s, f, s.files.count(f) ? s.files[f].first : "same", GIT_FILEMODE_BLOB_EXECUTABLE);
      } else {
        // With just five contents, deleted files often return with an old blob and separate
        // branches often reach the same one, which puts the id comparisons to work.
        put(s, f, "v" + std::to_string(rng() % 5), GIT_FILEMODE_BLOB);
      }
    }
    auto tree_id = write_tree(repo, s, blobs);
    if (!tree_id.ok()) return std::move(tree_id).error();
    git_tree* tree = nullptr;
    GN_GIT(git_tree_lookup(&tree, repo, &*tree_id));
    TreeHandle th(tree);
    // The raw pointers in ps stay valid only while these handles live, so both lists must last
    // until the commit is created.
    std::vector<CommitHandle> owned;
    std::vector<const git_commit*> ps;
    for (size_t p : parents) {
      git_commit* c = nullptr;
      GN_GIT(git_commit_lookup(&c, repo, &commits[p].id));
      owned.emplace_back(c);
      ps.push_back(c);
    }
    // Children can be older than their parents. With a spread of 10, commit 4 drawing 9 and 2
    // lands at base + 17, and commit 5 drawing 0 and 0 at base.
    int64_t when = base + static_cast<int64_t>(rng() % static_cast<uint64_t>(spread)) + i * static_cast<int64_t>(rng() % 3);
    // The byte e9 followed by a space is not valid UTF-8, so about one author in five tests how
    // undecodable names are handled.
    const char* name = rng() % 5 == 0 ? "Ren\xe9 Latin1" : "Ada";
    git_signature* author = nullptr;
    // The author time lies 0 to 99 seconds before the committer time, so an answer that confuses
    // the two usually shows.
    GN_GIT(git_signature_new(&author, name, "ada@example.org", when - static_cast<int64_t>(rng() % 100), 0));
    SignatureHandle ah(author);
    git_signature* committer = nullptr;
    GN_GIT(git_signature_new(&committer, "Cy", "cy@example.org", when, 60));
    SignatureHandle chd(committer);
    std::string message = "commit " + std::to_string(i) + "\n";
    git_oid id;
    GN_GIT(git_commit_create(&id, repo, nullptr, author, committer, nullptr, message.c_str(), tree, ps.size(), ps.data()));
    // Removing a parent that is no longer a tip, or is listed twice, does nothing.
    for (size_t p : parents) tips.erase(std::remove(tips.begin(), tips.end(), p), tips.end());
    tips.push_back(commits.size());
    commits.push_back(Made{id, std::move(s)});
  }
  git_reference* ref = nullptr;
  GN_GIT(git_reference_create(&ref, repo, "refs/heads/main", &commits.back().id, 1, nullptr));
  git_reference_free(ref);
  GN_GIT(git_repository_set_head(repo, "refs/heads/main"));
  return {};
}

// Mixes files, directories, trailing slashes, names differing only by a final blank, and malformed
// paths. The concurrent check takes the first 12 entries, so the order matters.
const char* kQueries[] = {"a",  "b",     "d/x",    "d/y",    "d/e/z",  "d",        "d/",      "d/e",          "pages/[id].tsx",
                          "pages/i.tsx", "pages", "blank ", "blank", "t",      "t/u",      "t/",      "m",
                          "missing",     "a//b",  "d//x",   "",       "/a",     "./a",      "../a",    "."};

void check_repo(git_repository* repo, const std::string& label, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> queries(std::begin(kQueries), std::end(kQueries));
  queries.insert(queries.end(), extra.begin(), extra.end());
  std::vector<std::string> all;
  for (const std::string& p : queries) {
    std::string what = label + " path=[" + p + "]";
    expect_same(file_latest_modified(repo, p), ref_latest(repo, p), what + " latest");
    expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created date");
    auto ref = ref_latest(repo, p);
    if (ref.ok()) {
      // Null is expected unless an ordinary commit or a root changed the path. A file that only
      // merges touched thus has no last modified date, even where ref_latest finds the merge that
      // introduced it.
      Result<std::optional<int64_t>> last = std::optional<int64_t>();
      auto m = ref_last_modifying(repo, p);
      if (m.ok() && *m) {
        auto d = describe(repo, **m);
        last = std::optional<int64_t>(d->committer_time_ms);
      }
      expect_same(file_last_modified_date(repo, p), std::move(last), what + " last modified date");
    }
    if (repo_relative_path(p).ok()) all.push_back(p);
  }
  all.push_back("a");  // twice
  auto bulk = files_latest_modified(repo, all);
  if (!bulk.ok()) {
    std::printf("FAIL %s bulk: %s\n", label.c_str(), bulk.error().message.c_str());
    ++failures;
    return;
  }
  // The result is keyed by path, so the repeated "a" must make it exactly one smaller than the
  // request. This holds only if the extra paths repeat none of the others.
  if (bulk->size() + 1 != all.size()) {
    std::printf("FAIL %s bulk: %zu keys for %zu paths\n", label.c_str(), bulk->size(), all.size());
    ++failures;
  }
  for (auto& [path, value] : *bulk) {
    expect_same(Result<std::optional<LatestModification>>(value), ref_latest(repo, path), label + " bulk [" + path + "]");
  }
}

// The same queries from several threads at once, each on a handle of its
// own (the history index is shared by all, and built while they wait),
// answer as the plain reading does.
void check_concurrent(git_repository* repo, const std::string& path, const std::string& label,
                      const std::vector<std::string>& paths) {
  // The expected answers come from the plain reading alone, so this step does not build the
  // history index that the threads are meant to race for.
  std::vector<std::string> want;
  for (const std::string& p : paths) {
    auto r = ref_latest(repo, p);
    want.push_back(show(r));
  }
  constexpr int kThreads = 4;
  // Rows are allocated before the threads start and each thread appends only to its own, so no
  // lock is needed. A thread that cannot open the repository leaves its row empty, which the size
  // check reports.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      git_repository* own = nullptr;
      if (git_repository_open(&own, path.c_str()) < 0) return;
      gn::RepoHandle owner(own);
      for (size_t k = 0; k < paths.size(); ++k) {
        // Each thread starts one path further on: thread 1 begins with paths[1] and ends with
        // paths[0]. Different paths are thus asked for at the same moment.
        const std::string& p = paths[(k + static_cast<size_t>(t)) % paths.size()];
        auto r = file_latest_modified(own, p);
        got[t].push_back(p + " " + show(r));
      }
      // The bulk answer is dropped; the call only adds load beside the single queries of other
      // threads.
      if (t % 2 == 1) (void)files_latest_modified(own, paths);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    if (got[t].size() != paths.size()) {
      std::printf("FAIL %s concurrent: thread %d answered %zu of %zu\n", label.c_str(), t, got[t].size(), paths.size());
      ++failures;
      continue;
    }
    for (size_t k = 0; k < paths.size(); ++k) {
      // Repeats the threads' rotation to find which path answer k belongs to.
      size_t i = (k + static_cast<size_t>(t)) % paths.size();
      if (got[t][k] != paths[i] + " " + want[i]) {
        std::printf("FAIL %s concurrent [%s]\n  got:  %s\n  want: %s\n", label.c_str(), paths[i].c_str(), got[t][k].c_str(),
                    want[i].c_str());
        ++failures;
      }
    }
  }
}

}  // namespace

// Packs `path`'s objects; every other time with long delta chains whose
// bases are named by id rather than by offset, the rarer form a pack reader
// must follow too.
// Commits read ahead into a handle's object cache give every walk order and
// every lookup that a handle reading them itself gives; a packed history
// hands its commits over (git stores them whole but for the odd delta), a
// loose one none, and the count says so. With a shallow boundary the packs'
// commits go into the cache raw, and the walk still stops at the boundary.
void check_prefetch(const std::string& path, const std::string& label, bool packed) {
  git_repository* plain = nullptr;
  git_repository* ahead = nullptr;
  if (git_repository_open(&plain, path.c_str()) < 0 || git_repository_open(&ahead, path.c_str()) < 0) {
    std::printf("FAIL %s: cannot open\n", label.c_str());
    ++failures;
    if (plain) git_repository_free(plain);
    return;
  }
  RepoHandle plain_owner(plain), ahead_owner(ahead);
  uint64_t before = history::prefetched_commit_count();
  uint64_t skipped_before = history::prefetch_skipped_count();
  size_t n = history::prefetch_packed_commits(ahead);
  auto all = walk(plain, GIT_SORT_NONE);
  size_t commits = all.ok() ? all->size() : 0;
  bool counted = history::prefetched_commit_count() - before == n;
  // On one processor the read-ahead is skipped, and counted as skipped.
  const bool pays = history::read_ahead_pays(history::usable_processors());
  if (!pays && history::prefetch_skipped_count() - skipped_before != 1) {
    std::printf("FAIL %s: a read-ahead on one processor not counted as skipped\n", label.c_str());
    ++failures;
  }
  // A shallow boundary hides packed commits from the walk, not from the packs.
  if (!counted || (packed && pays ? n == 0 : n != 0)) {
    std::printf("FAIL %s: %zu of %zu commits read ahead\n", label.c_str(), n, commits);
    ++failures;
  }
  const unsigned sortings[] = {GIT_SORT_NONE, GIT_SORT_TIME, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME, GIT_SORT_TOPOLOGICAL,
                               GIT_SORT_TIME | GIT_SORT_REVERSE};
  for (unsigned sorting : sortings) {
    expect_same(walk(ahead, sorting), walk(plain, sorting), label + " read ahead, sorting " + std::to_string(sorting));
  }
  if (!all.ok()) return;
  for (const git_oid& id : *all) {
    git_commit* a = nullptr;
    git_commit* b = nullptr;
    if (git_commit_lookup(&a, ahead, &id) < 0 || git_commit_lookup(&b, plain, &id) < 0 ||
        std::string(git_commit_message_raw(a)) != git_commit_message_raw(b) ||
        std::string(git_commit_raw_header(a)) != git_commit_raw_header(b)) {
      std::printf("FAIL %s: a commit read ahead differs\n", label.c_str());
      ++failures;
    }
    git_commit_free(a);
    git_commit_free(b);
  }
}

// Packs `path`'s objects; every other time with long delta chains whose
// bases are named by id rather than by offset, the rarer form a pack reader
// must follow too.
std::string repack_command(const std::string& path, int n) {
  std::string cmd = "git -C '" + path + "'";
  if (n % 2 == 1) cmd += " -c repack.useDeltaBaseOffset=false";
  cmd += " repack -adq";
  // The leading f joins the flags to make -adqf, which recomputes deltas instead of reusing those
  // in an existing pack.
  if (n % 2 == 1) cmd += "f --depth=250 --window=50";
  return cmd;
}

// Packs the repository at `path` and opens it again in `repo`/`owner`.
bool repack_and_reopen(const std::string& path, int variant, git_repository*& repo, gn::RepoHandle& owner) {
  std::string cmd = repack_command(path, variant);
  if (std::system(cmd.c_str()) != 0) {
    std::printf("setup failed: %s\n", cmd.c_str());
    return false;
  }
  // The old handle is closed before the new one opens, so repo dangles in between, and callers
  // must stop when this returns false.
  owner.reset();
  if (git_repository_open(&repo, path.c_str()) < 0) return false;
  owner.reset(repo);
  return true;
}

// A commit of `entries` (name, blob content, mode; sorted by name) on
// `parents`, at `when`.
Result<git_oid> commit_files(git_repository* repo, const std::vector<std::tuple<std::string, std::string, git_filemode_t>>& entries,
                             const std::vector<git_oid>& parents, int64_t when, const char* ref = "refs/heads/main") {
  // Written raw: the tree builder refuses modes that git no longer writes.
  std::string raw;
  for (const auto& [name, content, mode] : entries) {
    git_oid blob;
    GN_GIT(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()));
    char m[16];
    std::snprintf(m, sizeof m, "%o ", static_cast<unsigned>(mode));
    raw += m + name + '\0';
    raw.append(reinterpret_cast<const char*>(blob.id), GIT_OID_SHA1_SIZE);
  }
  git_odb* odb = nullptr;
  GN_GIT(git_repository_odb(&odb, repo));
  OdbHandle oh(odb);
  git_oid tree_id;
  GN_GIT(git_odb_write(&tree_id, odb, raw.data(), raw.size(), GIT_OBJECT_TREE));
  git_tree* tree = nullptr;
  GN_GIT(git_tree_lookup(&tree, repo, &tree_id));
  TreeHandle th(tree);
  std::vector<CommitHandle> owned;
  std::vector<const git_commit*> ps;
  for (const git_oid& p : parents) {
    git_commit* c = nullptr;
    GN_GIT(git_commit_lookup(&c, repo, &p));
    owned.emplace_back(c);
    ps.push_back(c);
  }
  git_signature* sig = nullptr;
  GN_GIT(git_signature_new(&sig, "Ada", "ada@example.org", when, 0));
  SignatureHandle sh(sig);
  git_oid id;
  GN_GIT(git_commit_create(&id, repo, ref, sig, sig, nullptr, "c\n", tree, ps.size(), ps.data()));
  return id;
}

std::string hex(const git_oid& id) {
  char buf[GIT_OID_MAX_HEXSIZE + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

// A blob whose mode alone changes from 100644 to 100664 (valid in old
// repositories): a tree-to-tree diff lists it, so that commit changed it.
void check_mode_only_change(const std::string& dir) {
  std::string path = dir + "/mode-only";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  constexpr auto kGroupWritable = static_cast<git_filemode_t>(0100664);
  auto c1 = commit_files(repo, {{"a", "x", GIT_FILEMODE_BLOB}, {"b", "y", GIT_FILEMODE_BLOB}}, {}, 1600000000);
  if (!c1.ok()) {
    std::printf("setup failed: %s\n", c1.error().message.c_str());
    ++failures;
    return;
  }
  auto c2 = commit_files(repo, {{"a", "x", kGroupWritable}, {"b", "y", GIT_FILEMODE_BLOB}}, {*c1}, 1600000100);
  if (!c2.ok()) {
    std::printf("setup failed: %s\n", c2.error().message.c_str());
    ++failures;
    return;
  }
  auto c3 = commit_files(repo, {{"a", "x", kGroupWritable}, {"b", "z", GIT_FILEMODE_BLOB}}, {*c2}, 1600000200);
  if (!c3.ok() || git_repository_set_head(repo, "refs/heads/main") < 0) {
    std::printf("setup failed\n");
    ++failures;
    return;
  }
  for (int packed = 0; packed < 2; ++packed) {
    if (packed == 1 && !repack_and_reopen(path, 0, repo, owner)) {
      ++failures;
      return;
    }
    std::string label = packed ? "mode-only change, packed" : "mode-only change";
    for (int k = 0; k < 3; ++k) {  // the walk, then level two
      auto got = file_latest_modified(repo, "a");
      std::string want = hex(*c2);
      if (!got.ok() || !*got || (*got)->commit_id != want) {
        std::printf("FAIL %s: latest of [a] %s, want %s\n", label.c_str(), show(got).c_str(), want.c_str());
        ++failures;
      }
    }
    auto bulk = files_latest_modified(repo, {"a", "b"});
    if (!bulk.ok() || bulk->size() != 2 || !(*bulk)[0].second || (*bulk)[0].second->commit_id != hex(*c2)) {
      std::printf("FAIL %s: bulk latest of [a]\n", label.c_str());
      ++failures;
    }
    check_repo(repo, label);
  }
}

// An object written as given, unchecked.
Result<git_oid> write_raw(git_repository* repo, const std::string& bytes, git_object_t type) {
  git_odb* odb = nullptr;
  GN_GIT(git_repository_odb(&odb, repo));
  OdbHandle oh(odb);
  git_oid id;
  GN_GIT(git_odb_write(&id, odb, bytes.data(), bytes.size(), type));
  return id;
}

Result<git_oid> write_tree_of(git_repository* repo, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string raw;
  for (const auto& [name, content] : files) {
    git_oid blob;
    GN_GIT(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()));
    raw += "100644 " + name + '\0';
    raw.append(reinterpret_cast<const char*>(blob.id), GIT_OID_SHA1_SIZE);
  }
  return write_raw(repo, raw, GIT_OBJECT_TREE);
}

// A history whose middle commit is `odd` (a raw commit header between its
// parent line and its message) over `odd_tree`:
//   c1 (a, b) <- c2 odd (b changed) <- c3 (b) <- c4 (a) <- c5 (b).
// The newest change of a and of b, and their creation, are found without
// reading c2; any walk past c3 reads it.
Status make_odd_history(git_repository* repo, const std::string& odd_tree_line, const std::string& odd_rest) {
  auto sig = [](int64_t t) { return "Ada <ada@example.org> " + std::to_string(t) + " +0000\n"; };
  auto commit = [&](const std::string& tree_line, const std::optional<git_oid>& parent, const std::string& rest,
                    bool crlf) {
    std::string raw = tree_line;
    if (parent) raw += "parent " + hex(*parent) + "\n";
    raw += rest;
    if (crlf) {
      std::string lines;
      for (char ch : raw) lines += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      raw = lines;
    }
    raw += "\nc\n";
    return write_raw(repo, raw, GIT_OBJECT_COMMIT);
  };
  std::optional<git_oid> prev;
  int64_t t = 1600000000;
  const char* b_values[] = {"b1", "b2", "b3", "b3", "b5"};
  const char* a_values[] = {"a1", "a1", "a1", "a4", "a4"};
  for (int i = 0; i < 5; ++i, t += 100) {
    GN_ASSIGN(tree, write_tree_of(repo, {{"a", a_values[i]}, {"b", b_values[i]}}));
    std::string tree_line = "tree " + hex(tree) + "\n";
    std::string rest = "author " + sig(t) + "committer " + sig(t);
    if (i == 1) {
      if (!odd_tree_line.empty()) tree_line = odd_tree_line;
      if (odd_rest == "no author") rest = "committer " + sig(t);
    }
    GN_ASSIGN(id, commit(tree_line, prev, rest, i == 1 && odd_rest == "crlf"));
    prev = id;
  }
  git_reference* ref = nullptr;
  GN_GIT(git_reference_create(&ref, repo, "refs/heads/main", &*prev, 1, nullptr));
  git_reference_free(ref);
  GN_GIT(git_repository_set_head(repo, "refs/heads/main"));
  return {};
}

// Every query answers as the prescribed walk does: where its answer lies
// before the odd commit it answers, else it fails as the walk fails there.
void check_odd_commit(const std::string& dir) {
  struct Case {
    const char* name;
    std::string tree_line;  // empty: c2's own tree
    std::string rest;       // "no author", "crlf", or empty: plain signatures
    bool pack;
  };
  const Case cases[] = {
      {"commit without an author line", "", "no author", true},
      {"commit whose tree line is not hex", "tree " + std::string(40, 'z') + "\n", "", false},
      {"commit whose root tree is missing", "tree " + std::string(40, '7') + "\n", "", false},
      {"commit with CRLF header lines", "", "crlf", false},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/odd-" + std::to_string(&c - cases);
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    if (!set_up(make_odd_history(repo, c.tree_line, c.rest))) continue;
    for (int packed = 0; packed < (c.pack ? 2 : 1); ++packed) {
      if (packed == 1 && !repack_and_reopen(path, 0, repo, owner)) {
        ++failures;
        continue;
      }
      std::string label = std::string(c.name) + (packed ? ", packed" : "");
      for (int round = 0; round < 2; ++round) {  // the second one after a failed level two
        for (const char* p : {"a", "b", "missing", "a/x"}) {
          std::string what = label + " path=[" + p + "]";
          expect_same(file_latest_modified(repo, p), ref_latest(repo, p), what + " latest");
          expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created date");
        }
      }
      if (c.rest != "crlf" && (!file_latest_modified(repo, "a").ok() || !ref_latest(repo, "a").ok())) {
        std::printf("FAIL %s: [a] is not answered\n", label.c_str());
        ++failures;
      }
      auto bulk = files_latest_modified(repo, {"a", "b"});
      if (c.rest == "crlf") {
        // The walker itself fails on it: so does every query, with its text.
        auto want = ref_latest(repo, "a");
        std::string got = bulk.ok() ? "answered" : bulk.error().message;
        if (want.ok() || got != want.error().message) {
          std::printf("FAIL %s bulk: %s\n", label.c_str(), got.c_str());
          ++failures;
        }
        continue;
      }
      if (!bulk.ok()) {
        std::printf("FAIL %s bulk [a, b]: %s\n", label.c_str(), bulk.error().message.c_str());
        ++failures;
      } else {
        for (auto& [path_, value] : *bulk) {
          expect_same(Result<std::optional<LatestModification>>(value), ref_latest(repo, path_),
                      label + " bulk [" + path_ + "]");
        }
      }
      if (files_latest_modified(repo, {"a", "missing"}).ok()) {
        std::printf("FAIL %s bulk [a, missing]: answered past the odd commit\n", label.c_str());
        ++failures;
      }
    }
  }
}

// A subtree on the path that cannot be read (missing here) fails the
// lookups as git_tree_entry_bypath does (-1, GenericError), the diffs with
// the read's own code.
void check_unreadable_subtree(const std::string& dir) {
  std::string path = dir + "/unreadable-subtree";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  git_oid blob;
  std::string root;
  if (git_blob_create_from_buffer(&blob, repo, "x", 1) < 0) {
    ++failures;
    return;
  }
  git_oid missing;
  git_oid_fromstr(&missing, "7777777777777777777777777777777777777777");
  root += std::string("100644 a") + '\0';
  root.append(reinterpret_cast<const char*>(blob.id), GIT_OID_SHA1_SIZE);
  root += std::string("40000 d") + '\0';
  root.append(reinterpret_cast<const char*>(missing.id), GIT_OID_SHA1_SIZE);
  auto tree = write_raw(repo, root, GIT_OBJECT_TREE);
  if (!tree.ok()) {
    ++failures;
    return;
  }
  std::string sig = "Ada <ada@example.org> 1600000000 +0000\n";
  auto c1 = write_raw(repo, "tree " + hex(*tree) + "\nauthor " + sig + "committer " + sig + "\nc\n", GIT_OBJECT_COMMIT);
  git_reference* ref = nullptr;
  if (!c1.ok() || git_reference_create(&ref, repo, "refs/heads/main", &*c1, 1, nullptr) < 0 ||
      git_repository_set_head(repo, "refs/heads/main") < 0) {
    ++failures;
    return;
  }
  git_reference_free(ref);
  for (const char* p : {"d/x", "d/x/y", "a"}) {
    std::string what = std::string("unreadable subtree path=[") + p + "]";
    expect_same(file_latest_modified(repo, p), ref_latest(repo, p), what + " latest");
    expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created date");
  }
}

// A tree out of git's order (fsck rejects it) is searched as libgit2
// searches it: in c1's tree [b, a] libgit2 finds a (a plain binary search
// in git's order would not), so c1 created a; c2 sorts the same entries.
// The walk answers so, and level two, which compares trees in git's order,
// is not built over such a tree. (What a diff of such trees lists follows
// libgit2's tree iterator, which this does not check.)
void check_unsorted_tree(const std::string& dir) {
  std::string path = dir + "/unsorted-tree";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  git_oid a, b;
  if (git_blob_create_from_buffer(&a, repo, "a", 1) < 0 || git_blob_create_from_buffer(&b, repo, "b", 1) < 0) {
    ++failures;
    return;
  }
  auto tree_of = [&](const std::vector<std::pair<const char*, git_oid>>& entries) {
    std::string raw;
    for (const auto& [name, id] : entries) {
      raw += std::string("100644 ") + name + '\0';
      raw.append(reinterpret_cast<const char*>(id.id), GIT_OID_SHA1_SIZE);
    }
    return write_raw(repo, raw, GIT_OBJECT_TREE);
  };
  auto unsorted = tree_of({{"b", b}, {"a", a}});
  auto sorted = tree_of({{"a", a}, {"b", b}});
  if (!unsorted.ok() || !sorted.ok()) {
    ++failures;
    return;
  }
  auto commit = [&](const git_oid& tree, const git_oid* parent, int64_t when) {
    std::string sig = "Ada <ada@example.org> " + std::to_string(when) + " +0000\n";
    std::string raw = "tree " + hex(tree) + "\n";
    if (parent != nullptr) raw += "parent " + hex(*parent) + "\n";
    return write_raw(repo, raw + "author " + sig + "committer " + sig + "\nc\n", GIT_OBJECT_COMMIT);
  };
  auto c1 = commit(*unsorted, nullptr, 1600000000);
  auto c2 = c1.ok() ? commit(*sorted, &*c1, 1600000100) : c1;
  auto c3 = c2.ok() ? commit(*unsorted, &*c2, 1600000200) : c2;
  git_reference* ref = nullptr;
  if (!c3.ok() || git_reference_create(&ref, repo, "refs/heads/main", &*c3, 1, nullptr) < 0 ||
      git_repository_set_head(repo, "refs/heads/main") < 0) {
    ++failures;
    return;
  }
  git_reference_free(ref);
  auto created = ref_created_info(repo, "a");
  if (!created.ok() || !*created || !git_oid_equal(&**created, &*c1)) {
    std::printf("FAIL unsorted tree: libgit2 does not find [a] in c1 as expected\n");
    ++failures;
  }
  for (int packed = 0; packed < 2; ++packed) {
    if (packed == 1 && !repack_and_reopen(path, 0, repo, owner)) {
      ++failures;
      return;
    }
    std::string label = packed ? "unsorted tree, packed" : "unsorted tree";
    // The creating commit of every answer: the date queries, and the
    // created record of the latest-change queries whenever they answer.
    auto expect_created = [&](Result<std::optional<LatestModification>> got, const std::string& p,
                              const std::string& what) {
      auto want = ref_created_info(repo, p);
      if (!got.ok() || !want.ok() || !*got) return;
      std::string want_id = *want ? hex(**want) : "none";
      std::string got_id = (*got)->created ? (*got)->created->commit_id : "none";
      if (got_id != want_id) {
        std::printf("FAIL %s: created %s, want %s\n", what.c_str(), got_id.c_str(), want_id.c_str());
        ++failures;
      }
    };
    for (int round = 0; round < 3; ++round) {  // the walk, then with level two asked for
      for (const char* p : {"a", "b"}) {
        std::string what = label + " path=[" + p + "]";
        expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created date");
        expect_created(file_latest_modified(repo, p), p, what + " latest");
      }
      auto bulk = files_latest_modified(repo, {"a", "b"});
      if (!bulk.ok()) {
        std::printf("FAIL %s bulk: %s\n", label.c_str(), bulk.error().message.c_str());
        ++failures;
        continue;
      }
      for (auto& [p, value] : *bulk) expect_created(value, p, label + " bulk [" + p + "]");
    }
  }
}

// A pack index damaged in ways that libgit2 checks when it opens one (a
// fan-out that goes down, a table of large offsets longer than the entries
// allow; libgit2 then does not use that pack) or does not (ids out of order,
// so that lookups miss): every query answers, or fails, as the plain reading
// on libgit2 does.
void check_damaged_index(const std::string& dir) {
  std::string base = dir + "/damaged-index";
  git_repository* repo = init_bare(base);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  auto list_idx = [](const std::string& at) {
    std::vector<std::string> out;
    std::string ls = "ls '" + at + "'/objects/pack/*.idx 2>/dev/null";
    if (FILE* f = popen(ls.c_str(), "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string name(line, std::strcspn(line, "\n"));
        out.push_back(name.substr(name.rfind('/') + 1));
      }
      pclose(f);
    }
    return out;
  };
  // Two packs: the older commits in the first, whose index is damaged; the
  // newest ones, HEAD's commit among them, in a sound second pack.
  std::optional<git_oid> parent;
  std::string damaged_idx;
  for (int i = 0; i < 9; ++i) {
    std::vector<git_oid> parents;
    if (parent) parents.push_back(*parent);
    auto c = commit_files(
        repo,
        {{"a", "a" + std::to_string(i / 2), GIT_FILEMODE_BLOB}, {"b", "b" + std::to_string(i), GIT_FILEMODE_BLOB}},
        parents, 1600000000 + 100 * i);
    if (!c.ok()) {
      ++failures;
      return;
    }
    parent = *c;
    if (i == 5) {
      if (git_repository_set_head(repo, "refs/heads/main") < 0 || !repack_and_reopen(base, 0, repo, owner)) {
        ++failures;
        return;
      }
      auto names = list_idx(base);
      if (names.size() != 1) {
        ++failures;
        return;
      }
      damaged_idx = names[0];
    }
  }
  std::string incremental = "git -C '" + base + "' repack -dq";
  if (std::system(incremental.c_str()) != 0 || list_idx(base).size() != 2) {
    std::printf("setup failed: %s\n", incremental.c_str());
    ++failures;
    return;
  }
  owner.reset();
  using Bytes = std::string;
  auto be32 = [](const Bytes& b, size_t at) {
    return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"fan-out going down",
       [&](Bytes& b) {
         uint32_t n = be32(b, 8 + 255 * 4);
         for (int k = 0; k < 4; ++k) b[8 + 0x10 * 4 + k] = static_cast<char>((n + 1) >> (24 - 8 * k));
       }},
      {"large offsets past the entries' count",
       [&](Bytes& b) {
         uint32_t n = be32(b, 8 + 255 * 4);
         b.insert(b.size() - 40, Bytes(size_t{n} * 8, '\0'));
       }},
      {"ids out of order",
       [&](Bytes& b) {
         uint32_t n = be32(b, 8 + 255 * 4);
         size_t ids = 8 + 256 * 4;
         Bytes first = b.substr(ids, 20);
         b.replace(ids, 20, b.substr(ids + size_t{n - 1} * 20, 20));
         b.replace(ids + size_t{n - 1} * 20, 20, first);
       }},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/damaged-index-" + std::to_string(&c - cases);
    std::string cp = "cp -r '" + base + "' '" + path + "' && chmod -R u+w '" + path + "'";
    std::string idx = std::system(cp.c_str()) == 0 ? path + "/objects/pack/" + damaged_idx : std::string();
    std::string bytes;
    if (FILE* f = idx.empty() ? nullptr : std::fopen(idx.c_str(), "rb")) {
      char buf[65536];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
      std::fclose(f);
    }
    if (bytes.size() < 8 + 256 * 4 + 40) {
      std::printf("setup failed: %s\n", c.name);
      ++failures;
      continue;
    }
    c.damage(bytes);
    if (FILE* f = std::fopen(idx.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    git_repository* damaged = nullptr;
    if (git_repository_open(&damaged, path.c_str()) < 0) {
      ++failures;
      continue;
    }
    gn::RepoHandle hold(damaged);
    std::string label = std::string("damaged index, ") + c.name;
    for (int round = 0; round < 2; ++round) {
      for (const char* p : {"a", "b", "missing"}) {
        std::string what = label + " path=[" + p + "]";
        expect_same(file_latest_modified(damaged, p), ref_latest(damaged, p), what + " latest");
        expect_same(file_created_date(damaged, p), ref_created_date(damaged, p), what + " created date");
      }
      auto bulk = files_latest_modified(damaged, {"a", "b"});
      auto want = ref_latest(damaged, "a");
      if (bulk.ok() != want.ok() || (!bulk.ok() && bulk.error().message != want.error().message)) {
        std::printf("FAIL %s bulk: %s, want %s\n", label.c_str(), bulk.ok() ? "answered" : bulk.error().message.c_str(),
                    want.ok() ? "an answer" : want.error().message.c_str());
        ++failures;
      }
    }
  }
}

// libgit2's own SHA-1, the one git_odb_hash uses (and so every check of
// the engine's sources): not exported by its headers.
extern "C" int git_hash_buf(unsigned char* out, const void* data, size_t len, int algorithm);

// The first 320 bytes of the SHAttered collision's first PDF (its prefix
// and near-collision blocks): a collision-detecting SHA-1 refuses them.
const char kShatteredPrefix[] =
    "255044462d312e330a25e2e3cfd30a0a0a312030206f626a0a3c3c2f5769647468203220"
    "3020522f4865696768742033203020522f547970652034203020522f5375627479706520"
    "35203020522f46696c7465722036203020522f436f6c6f7253706163652037203020522f"
    "4c656e6774682038203020522f42697473506572436f6d706f6e656e7420383e3e0a7374"
    "7265616d0affd8fffe00245348412d3120697320646561642121212121852fec09233975"
    "9c39b1a1c63c4c97e1fffe017346dc9166b67e118f029ab621b2560ff9ca67cca8c7f85b"
    "a84c79030c2b3de218f86db3a90901d5df45c14f26fedfb3dc38e96ac22fe7bd728f0e45"
    "bce046d23c570feb141398bb552ef5a0a82be331fea48037b8b5d71f0e332edf93ac3500"
    "eb4ddc0decc1a864790c782c76215660dd309791d06bd0af3f98cda4bc4629b1";

void check_collision_detection() {
  std::string bytes;
  for (size_t i = 0; i + 1 < sizeof kShatteredPrefix; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(kShatteredPrefix + i, 2), nullptr, 16)));
  }
  unsigned char out[20];
  git_error_clear();
  int rc = git_hash_buf(out, bytes.data(), bytes.size(), 1);
  const git_error* e = git_error_last();
  std::string message = e != nullptr && e->message != nullptr ? e->message : "";
  if (rc >= 0 || message != "SHA1 collision attack detected") {
    std::printf("FAIL SHA-1 of the SHAttered blocks: rc %d, \"%s\"\n", rc, message.c_str());
    ++failures;
  }
  git_error_clear();
}

// What served a query: the differences of the process's counts around it.
struct Served {
  int64_t decoded, pack, odb, libgit2, level_two, walks, builds, commits_whole, equal_by_bytes;
};
template <class Query>
Served served_by(Query&& query) {
  using gn::history::Source;
  gn::history::StoreCounts before = gn::history::store_counts();
  query();
  gn::history::StoreCounts after = gn::history::store_counts();
  auto d = [&](Source s) { return static_cast<int64_t>(after.from(s) - before.from(s)); };
  return Served{d(Source::kDecoded),
                d(Source::kPack),
                d(Source::kOdb),
                d(Source::kLibgit2),
                static_cast<int64_t>(after.level_two_answers - before.level_two_answers),
                static_cast<int64_t>(after.walks - before.walks),
                static_cast<int64_t>(after.level_two_builds - before.level_two_builds),
                static_cast<int64_t>(after.commits_read_whole - before.commits_read_whole),
                static_cast<int64_t>(after.entries_equal_by_bytes - before.entries_equal_by_bytes)};
}

void expect_count(const std::string& what, int64_t got, bool ok, const char* want) {
  if (ok) return;
  std::printf("FAIL %s: %lld, want %s\n", what.c_str(), static_cast<long long>(got), want);
  ++failures;
}

// On a packed history the engine's own sources serve the reads (the first
// query's commits and trees from our pack reader, level two's trees decoded
// ahead) and level two answers from the second query on; on loose objects
// the backends read raw serve them. libgit2 serves none in either.
void check_sources(const std::string& dir, std::mt19937& rng) {
  for (bool packed : {true, false}) {
    std::string path = dir + (packed ? "/sources-packed" : "/sources-loose");
    std::string label = packed ? "packed" : "loose";
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    if (!set_up(make_history(repo, rng, 60))) return;
    if (packed && !repack_and_reopen(path, 0, repo, owner)) {
      ++failures;
      return;
    }
    Served first = served_by([&] { (void)file_latest_modified(repo, "a"); });
    std::string what = label + " first query";
    expect_count(what + " walks", first.walks, first.walks == 1, "1");
    expect_count(what + " level-two answers", first.level_two, first.level_two == 0, "0");
    expect_count(what + " libgit2 objects", first.libgit2, first.libgit2 == 0, "0");
    if (packed) {
      expect_count(what + " objects from our pack reader", first.pack, first.pack >= 60, ">= 60 (every commit)");
      // Commits are mostly stored whole: level one reads those past its cache.
      expect_count(what + " commits read whole", first.commits_whole, first.commits_whole >= 30, ">= 30");
      expect_count(what + " objects read raw", first.odb, first.odb == 0, "0");
    } else {
      expect_count(what + " objects read raw", first.odb, first.odb >= 60, ">= 60 (every commit)");
      expect_count(what + " objects from our pack reader", first.pack, first.pack == 0, "0");
    }
    Served second = served_by([&] { (void)file_latest_modified(repo, "b"); });
    what = label + " second query";
    expect_count(what + " level-two builds", second.builds, second.builds == 1, "1");
    expect_count(what + " level-two answers", second.level_two, second.level_two == 1, "1");
    expect_count(what + " walks", second.walks, second.walks == 0, "0");
    expect_count(what + " libgit2 objects", second.libgit2, second.libgit2 == 0, "0");
    // Versions of a directory share entries: the pass finds most from their bytes.
    expect_count(what + " entries found equal from the trees' bytes", second.equal_by_bytes, second.equal_by_bytes > 0,
                 "> 0");
    if (packed) {
      // A history this short has its trees read as the commits need them.
      expect_count(what + " trees from our pack reader", second.pack, second.pack > 0, "> 0");
      expect_count(what + " decoded trees", second.decoded, second.decoded == 0, "0");
      expect_count(what + " objects read raw", second.odb, second.odb == 0, "0");
    }
    Served third = served_by([&] { (void)files_latest_modified(repo, {"a", "d/x", "d", "missing"}); });
    what = label + " bulk query on plain paths";
    expect_count(what + " level-two answers", third.level_two, third.level_two == 1, "1");
    expect_count(what + " level-two builds", third.builds, third.builds == 0, "0");
    expect_count(what + " walks", third.walks, third.walks == 0, "0");
    // The commits it describes are read ahead on threads by our reader.
    if (packed) expect_count(what + " commits from our pack reader", third.pack, third.pack >= 1, ">= 1");
    Served fourth = served_by([&] { (void)files_latest_modified(repo, {"a", "d/"}); });
    what = label + " bulk query with a trailing '/'";
    expect_count(what + " walks", fourth.walks, fourth.walks == 1, "1");
    if (packed) expect_count(what + " objects read raw", fourth.odb, fourth.odb == 0, "0");
  }
}

// A history long enough to have level two's trees decoded ahead (a chain
// of commits written by git fast-import into one pack): the pass reads them
// there, and every query answers as the walk does.
void check_decoded_trees(const std::string& dir) {
  constexpr int kCommits = 8200;
  const char* files[] = {"a", "b", "d/x", "d/y", "d/e/z", "pages/i.tsx", "m"};
  std::string path = dir + "/decoded";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  std::string script = path + ".import";
  {
    std::ofstream out(script, std::ios::binary);
    for (int i = 0; i < kCommits; ++i) {
      out << "commit refs/heads/main\ncommitter Ada <ada@example.org> " << (1500000000 + 60 * i) << " +0000\ndata 1\nc\n";
      // HEAD holds many directories (listed on several threads before the
      // pass): most written by the first commit only, a few changed later.
      if (i == 0 || i == kCommits / 2 || i == kCommits - 1) {
        for (int a = 0; a < 600; ++a) {
          for (int b = 0; b < 4; ++b) {
            if (i != 0 && (a % 7 != 0 || b != 1 || (i == kCommits - 1 && a % 14 != 0))) continue;
            std::string content = "t" + std::to_string(a * 4 + b) + "." + std::to_string(i);
            out << "M 100644 inline t/" << a << "/" << b << "/f\ndata " << content.size() << "\n" << content << "\n";
          }
        }
      }
      const char* f = files[(i * 5) % std::size(files)];
      if (i > 100 && i % 97 == 0) {
        out << "D " << f << "\n\n";
        continue;
      }
      std::string content = "v" + std::to_string(i % 13);
      out << "M 100644 inline " << f << "\ndata " << content.size() << "\n" << content << "\n\n";
    }
  }
  std::string cmd = "git -C '" + path + "' fast-import --quiet < '" + script + "' && git -C '" + path +
                    "' symbolic-ref HEAD refs/heads/main";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("setup failed: %s\n", cmd.c_str());
    ++failures;
    return;
  }
  owner.reset();
  if (git_repository_open(&repo, path.c_str()) < 0) {
    ++failures;
    return;
  }
  owner.reset(repo);
  (void)file_latest_modified(repo, "a");  // the walk; the next query builds level two
  Served s = served_by([&] { (void)files_latest_modified(repo, {"a", "d/x", "d", "missing"}); });
  expect_count("long history level-two builds", s.builds, s.builds == 1, "1");
  expect_count("long history decoded trees", s.decoded, s.decoded > 0, "> 0");
  expect_count("long history libgit2 objects", s.libgit2, s.libgit2 == 0, "0");
  // Level two holds every entry of HEAD as HEAD holds it (listed on
  // several threads), and no other.
  {
    git_oid head{};
    if (git_reference_name_to_id(&head, repo, "HEAD") < 0) {
      ++failures;
      return;
    }
    auto ix = gn::history::history_index(repo, head);
    const gn::history::ChangeMap* facts = ix.ok() ? ix.value()->level_two_if_ready() : nullptr;
    if (facts == nullptr) {
      std::printf("FAIL long history: no level two after the bulk query\n");
      ++failures;
    } else {
      git_commit* c = nullptr;
      git_tree* t = nullptr;
      if (git_commit_lookup(&c, repo, &head) < 0 || git_commit_tree(&t, c) < 0) {
        ++failures;
        return;
      }
      gn::CommitHandle c_owner(c);
      gn::TreeHandle t_owner(t);
      struct Walk {
        const gn::history::ChangeMap* facts;
        size_t seen = 0, wrong = 0;
      } walk{facts};
      git_tree_walk(t, GIT_TREEWALK_PRE, [](const char* root, const git_tree_entry* e, void* payload) -> int {
        auto& w = *static_cast<Walk*>(payload);
        std::string p = std::string(root) + git_tree_entry_name(e);
        const gn::history::PathFacts* f = w.facts->find(p);
        ++w.seen;
        if (f == nullptr || !f->at_head.present || f->at_head.mode != git_tree_entry_filemode_raw(e) ||
            !gn::history::oid_eq(f->at_head.id, *git_tree_entry_id(e))) {
          if (w.wrong++ < 3) std::printf("FAIL long history: HEAD's entry %s not in level two as held\n", p.c_str());
        }
        return 0;
      }, &walk);
      if (walk.wrong != 0 || walk.seen < 2400) {
        std::printf("FAIL long history: %zu of %zu HEAD entries wrong in level two\n", walk.wrong, walk.seen);
        ++failures;
      }
    }
  }
  for (const char* p : {"a", "d/x", "d", "d/e/z", "missing", "t/0/0/f", "t/0/1/f", "t/7/1/f", "t/14/1/f",
                        "t/59/3/f", "t/31", "t/14/1", "t"}) {
    std::string what = std::string("long history path=[") + p + "]";
    expect_same(file_latest_modified(repo, p), ref_latest(repo, p), what + " latest");
    expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created");
  }
  // The sampled estimate that decides whether to decode at all: near the
  // trees' real bytes (git's own sizes) from every entry and from a few
  // (a delta counts its chain's whole tree, so it runs a little low here).
  uint64_t tree_bytes = 0;
  {
    std::string sizes = path + ".sizes";
    std::string list = "git -C '" + path + "' cat-file --batch-all-objects --batch-check='%(objecttype) %(objectsize)' > '" +
                       sizes + "'";
    if (std::system(list.c_str()) != 0) {
      std::printf("could not list %s\n", path.c_str());
      ++failures;
      return;
    }
    std::ifstream in(sizes);
    std::string type;
    uint64_t size = 0;
    while (in >> type >> size) {
      if (type == "tree") tree_bytes += size;
    }
  }
  auto packs = gn::PackSet::open(path + "/objects");
  if (packs == nullptr) {
    std::printf("the long history's pack does not open\n");
    ++failures;
    return;
  }
  for (size_t samples : {packs->entries(), size_t{512}}) {
    uint64_t e = gn::PackedTrees::estimate(*packs, samples);
    bool near = tree_bytes > 0 && e >= tree_bytes / 3 && e <= tree_bytes * 3;
    expect_count("long history tree estimate from " + std::to_string(samples) + " entries (trees " +
                     std::to_string(tree_bytes) + " bytes)",
                 static_cast<int64_t>(e), near, "within a third and three times");
  }
}

// Our pack reader checks an object against its id once: read again from
// its cache at the same place for the same id, it is not hashed again; read
// first unchecked (only to find a way) it is checked when asked for as the
// object.
void check_checked_once(const std::string& dir, std::mt19937& rng) {
  std::string path = dir + "/checked-once";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  if (!set_up(make_history(repo, rng, 20))) return;
  if (!repack_and_reopen(path, 0, repo, owner)) {
    ++failures;
    return;
  }
  std::shared_ptr<const PackSet> packs = history::open_packs(repo);
  git_oid head;
  git_commit* commit = nullptr;
  if (!packs || git_reference_name_to_id(&head, repo, "HEAD") < 0 || git_commit_lookup(&commit, repo, &head) < 0) {
    std::printf("FAIL checked once: no packs or no HEAD\n");
    ++failures;
    return;
  }
  git_oid tree = *git_commit_tree_id(commit);
  git_commit_free(commit);
  git_odb* odb = nullptr;
  git_odb_object* obj = nullptr;
  if (git_repository_odb(&odb, repo) < 0 || git_odb_read(&obj, odb, &tree) < 0) {
    ++failures;
    git_odb_free(odb);
    return;
  }
  std::string tree_bytes(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
  git_odb_object_free(obj);
  git_odb_free(odb);
  PackReader reader(packs, size_t{1} << 20);
  struct Step {
    const char* what;
    const git_oid* id;
    bool check;
    uint64_t spared;  // the reader's count after the step
  } steps[] = {
      {"the tree, first", &tree, true, 0},
      {"the tree again", &tree, true, 1},
      {"the commit, unchecked", &head, false, 1},
      {"the commit, checked", &head, true, 1},
      {"the commit again", &head, true, 2},
      {"the tree a third time", &tree, true, 3},
  };
  for (const Step& st : steps) {
    std::vector<char> data;
    git_object_t type = GIT_OBJECT_INVALID;
    bool ok = reader.read(*st.id, data, type, st.check);
    std::string what = std::string("checked once: ") + st.what;
    expect_count(what + " read", ok, ok, "true");
    expect_count(what + " checks spared", static_cast<int64_t>(reader.checks_spared()),
                 reader.checks_spared() == st.spared, std::to_string(st.spared).c_str());
    if (st.id == &tree && std::string(data.begin(), data.end()) != tree_bytes) {
      std::printf("FAIL %s: bytes differ from libgit2's\n", what.c_str());
      ++failures;
    }
  }
}

// Creation dates of entries the random histories never hold (an empty
// directory, a submodule, a file that becomes a directory, a file brought by
// a merge from a second root) answer as the walk does, from level two once
// it is there: the first creation-date query builds it (it reads every
// commit anyway), later ones read no object at all.
Result<git_oid> commit_entries(git_repository* repo, const std::vector<std::tuple<const char*, std::string, git_oid>>& entries,
                               const std::vector<git_oid>& parents, int64_t when) {
  std::string raw;
  for (const auto& [mode, name, id] : entries) {
    raw += std::string(mode) + ' ' + name + '\0';
    raw.append(reinterpret_cast<const char*>(id.id), GIT_OID_SHA1_SIZE);
  }
  GN_ASSIGN(tree, write_raw(repo, raw, GIT_OBJECT_TREE));
  std::string sig = "Ada <ada@example.org> " + std::to_string(when) + " +0000\n";
  std::string commit = "tree " + hex(tree) + "\n";
  for (const git_oid& p : parents) commit += "parent " + hex(p) + "\n";
  commit += "author " + sig + "committer " + sig + "\nc\n";
  return write_raw(repo, commit, GIT_OBJECT_COMMIT);
}

Status make_entry_history(git_repository* repo) {
  GN_ASSIGN(empty, write_raw(repo, "", GIT_OBJECT_TREE));
  git_oid fb, eb, xb, module;
  GN_GIT(git_blob_create_from_buffer(&fb, repo, "f", 1));
  GN_GIT(git_blob_create_from_buffer(&eb, repo, "e", 1));
  GN_GIT(git_blob_create_from_buffer(&xb, repo, "x", 1));
  git_oid_fromstr(&module, "5555555555555555555555555555555555555555");
  std::string g = std::string("100644 g") + '\0';
  g.append(reinterpret_cast<const char*>(fb.id), GIT_OID_SHA1_SIZE);
  GN_ASSIGN(gtree, write_raw(repo, g, GIT_OBJECT_TREE));
  GN_ASSIGN(c1, commit_entries(repo, {{"40000", "e", empty}, {"100644", "f", fb}, {"160000", "s", module}}, {}, 1600000000));
  GN_ASSIGN(c2, commit_entries(repo, {{"40000", "f", gtree}, {"160000", "s", module}}, {c1}, 1600000100));
  GN_ASSIGN(c3, commit_entries(repo, {{"100644", "e", eb}, {"40000", "f", gtree}, {"160000", "s", module}}, {c2}, 1600000200));
  GN_ASSIGN(c4, commit_entries(repo, {{"100644", "x", xb}}, {}, 1500000000));
  GN_ASSIGN(c5, commit_entries(repo, {{"100644", "e", eb}, {"40000", "f", gtree}, {"160000", "s", module}, {"100644", "x", xb}},
                               {c3, c4}, 1600000300));
  git_reference* ref = nullptr;
  GN_GIT(git_reference_create(&ref, repo, "refs/heads/main", &c5, 1, nullptr));
  git_reference_free(ref);
  GN_GIT(git_repository_set_head(repo, "refs/heads/main"));
  return {};
}

void check_created_entries(const std::string& dir) {
  const std::vector<std::string> paths = {"e", "f", "f/g", "s", "s/x", "x", "e/", "missing"};
  for (bool packed : {false, true}) {
    std::string path = dir + (packed ? "/entries-packed" : "/entries-loose");
    std::string label = packed ? "entries, packed" : "entries";
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    if (!set_up(make_entry_history(repo))) return;
    if (packed && !repack_and_reopen(path, 0, repo, owner)) {
      ++failures;
      return;
    }
    Served first = served_by([&] { expect_same(file_created_date(repo, "f"), ref_created_date(repo, "f"), label + " first"); });
    std::string what = label + " first creation-date query";
    expect_count(what + " level-two builds", first.builds, first.builds == 1, "1");
    expect_count(what + " level-two answers", first.level_two, first.level_two == 1, "1");
    expect_count(what + " walks", first.walks, first.walks == 0, "0");
    expect_count(what + " libgit2 objects", first.libgit2, first.libgit2 == 0, "0");
    for (const std::string& p : paths) {
      what = label + " creation date path=[" + p + "]";
      Served later = served_by([&] { expect_same(file_created_date(repo, p), ref_created_date(repo, p), what); });
      bool walks = p.back() == '/';
      expect_count(what + " walks", later.walks, later.walks == (walks ? 1 : 0), walks ? "1" : "0");
      if (walks) continue;
      expect_count(what + " level-two answers", later.level_two, later.level_two == 1, "1");
      int64_t read = later.decoded + later.pack + later.odb + later.libgit2;
      expect_count(what + " objects read", read, read == 0, "0");
    }
    check_repo(repo, label, {"e", "f", "f/g", "s", "s/x", "x", "e/"});
  }
}

// A raised stop flag (environment teardown) ends every query with the
// cancellation error, and leaves nothing behind that later queries would
// answer from: the index, then its level two, are built once it is down.
void check_stop(const std::string& dir, std::mt19937& rng) {
  std::string path = dir + "/stop";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  if (!make_history(repo, rng, 40).ok() || !repack_and_reopen(path, 0, repo, owner)) {
    std::printf("setup failed\n");
    ++failures;
    return;
  }
  std::atomic<bool> stop{true};
  const std::string want = gn::history::stopped_error().message;
  auto expect_stopped = [&](auto r, const std::string& what) {
    if (r.ok() || r.error().message != want) {
      std::printf("FAIL stopped %s: %s\n", what.c_str(), r.ok() ? "answered" : r.error().message.c_str());
      ++failures;
    }
  };
  gn::history::set_stop_flag(&stop);
  expect_stopped(file_latest_modified(repo, "a"), "first query");
  expect_stopped(file_created_date(repo, "a"), "created date");
  expect_stopped(files_latest_modified(repo, {"a", "d/"}), "bulk query");
  stop = false;
  (void)file_latest_modified(repo, "b");  // builds level one
  stop = true;
  expect_stopped(files_latest_modified(repo, {"a", "b"}), "bulk query building level two");
  stop = false;
  Served next = served_by([&] { (void)file_latest_modified(repo, "b"); });
  expect_count("level-two builds after a stopped one", next.builds, next.builds == 1, "1");
  gn::history::set_stop_flag(nullptr);
  check_repo(repo, "after stopped queries");
}

// The newest change as the prescribed walk gives it (a date or null), or
// the error of its path checks.
Result<std::optional<int64_t>> ref_last_date(git_repository* repo, const std::string& p) {
  auto ref = ref_latest(repo, p);
  if (!ref.ok()) return std::move(ref).error();
  GN_ASSIGN(m, ref_last_modifying(repo, p));
  if (!m) return std::optional<int64_t>();
  GN_ASSIGN(d, describe(repo, *m));
  return std::optional<int64_t>(d.committer_time_ms);
}

// Newest changes answered while level two's pass goes on, on a thread of
// its own, in windows of three commits with a pause after each: a path
// changed near HEAD is answered from the first windows, before the pass
// ends; many queries at once on one index, newest changes and queries that
// need the whole pass, answer as the walk does, also when the pass is
// stopped midway (environment teardown) and begun again by a waiting one.
void check_partial_level_two(const std::string& dir, std::mt19937& rng) {
  using gn::history::HistoryIndex;
  HistoryIndex::set_level_two_windows_for_tests(3, 1, 300);
  const std::vector<std::string> paths = {"a", "b", "d/x", "d/y", "d/e/z", "d", "d/", "d/e", "pages/i.tsx", "pages",
                                          "t", "t/u", "m", "missing", "blank", "", "./a"};
  for (int round = 0; round < 4 && failures <= 20; ++round) {
    std::string label = "partial level two, round " + std::to_string(round);
    std::string path = dir + "/partial" + std::to_string(round);
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    if (!set_up(make_history(repo, rng, 80 + static_cast<int>(rng() % 60)))) return;
    if (round % 2 == 1 && !repack_and_reopen(path, round / 2, repo, owner)) {
      ++failures;
      return;
    }
    std::vector<std::string> want;
    for (const std::string& p : paths) {
      auto r = ref_last_date(repo, p);
      want.push_back(show(r));
    }
    // The plain path changed nearest HEAD.
    auto order = walk(repo, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    std::string early;
    size_t early_at = SIZE_MAX;
    for (const std::string& p : {"a", "b", "d/x", "d/y", "d/e/z", "pages/i.tsx", "t/u", "m"}) {
      auto m = ref_last_modifying(repo, p);
      if (!order.ok() || !m.ok() || !*m) continue;
      size_t at = static_cast<size_t>(std::find_if(order->begin(), order->end(),
                                                   [&](const git_oid& id) { return git_oid_equal(&id, &**m); }) -
                                      order->begin());
      if (at < early_at) {
        early_at = at;
        early = p;
      }
    }
    (void)file_last_modified_date(repo, "missing");  // level one, by a walk
    auto before = gn::history::store_counts();
    expect_same(file_last_modified_date(repo, early), ref_last_date(repo, early), label + " second query [" + early + "]");
    auto after = gn::history::store_counts();
    expect_count(label + " second query begun in the background", static_cast<int64_t>(after.background_builds - before.background_builds),
                 after.background_builds == before.background_builds + 1, "1");
    if (early_at < order->size() / 2) {
      expect_count(label + " second query answered before the pass ended",
                   static_cast<int64_t>(after.partial_answers - before.partial_answers),
                   after.partial_answers == before.partial_answers + 1, "1");
    }
    // A directory at HEAD, while the pass goes on: the newest change alone.
    before = gn::history::store_counts();
    expect_same(file_latest_modified(repo, "d"), ref_latest(repo, "d"), label + " latest [d] while the pass goes on");
    after = gn::history::store_counts();
    expect_count(label + " latest [d] from level two", static_cast<int64_t>(after.level_two_answers - before.level_two_answers),
                 after.level_two_answers == before.level_two_answers + 1, "1");
    // Rounds 2 and 3 meet a new index (a new commit on HEAD), whose pass
    // the queries begin together; round 3 stops it midway.
    if (round >= 2) {
      git_oid head_id;
      git_commit* head = nullptr;
      git_signature* sig = nullptr;
      git_tree* tree = nullptr;
      if (git_reference_name_to_id(&head_id, repo, "HEAD") == 0 && git_commit_lookup(&head, repo, &head_id) == 0 &&
          git_signature_new(&sig, "C", "c@example.org", 1700000000, 0) == 0 && git_commit_tree(&tree, head) == 0) {
        git_oid id;
        const git_commit* parents[] = {head};
        (void)git_commit_create(&id, repo, "HEAD", sig, sig, nullptr, "again\n", tree, 1, parents);
      }
      git_tree_free(tree);
      git_signature_free(sig);
      git_commit_free(head);
      git_error_clear();
      (void)file_last_modified_date(repo, "missing");
    }
    if (round == 3) HistoryIndex::set_level_two_windows_for_tests(3, 1, 3000);
    auto threads_before = gn::history::store_counts();
    constexpr int kThreads = 6;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::string> full(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        git_repository* own = nullptr;
        if (git_repository_open(&own, path.c_str()) < 0) return;
        gn::RepoHandle own_owner(own);
        for (size_t k = 0; k < paths.size(); ++k) {
          auto r = file_last_modified_date(own, paths[(k + static_cast<size_t>(t) * 3) % paths.size()]);
          got[t].push_back(show(r));
        }
        // A query that needs the whole pass, among them; directories and
        // submodules need only the newest change.
        if (t == 0) {
          auto r = file_latest_modified(own, "d/x");
          full[t] = show(r);
        }
        if (t == 1) {
          for (const char* p : {"d", "d/e", "pages", "t", "m", "blank"}) {
            auto r = file_latest_modified(own, p);
            full[t] += std::string(p) + " " + show(r) + "\n";
          }
        }
      });
    }
    if (round == 3) {
      // Stopped once the pass has answered a query (so midway: its windows
      // pause longer here), then begun again by one still waiting.
      auto first_answer = gn::history::store_counts().partial_answers;
      for (int k = 0; k < 5000 && gn::history::store_counts().partial_answers == first_answer; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      gn::history::stop_background_work();
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      if (got[t].size() != paths.size()) {
        std::printf("FAIL %s: thread %d answered %zu of %zu\n", label.c_str(), t, got[t].size(), paths.size());
        ++failures;
        continue;
      }
      for (size_t k = 0; k < paths.size(); ++k) {
        size_t i = (k + static_cast<size_t>(t) * 3) % paths.size();
        if (got[t][k] != want[i]) {
          std::printf("FAIL %s [%s] from thread %d\n  got:  %s\n  want: %s\n", label.c_str(), paths[i].c_str(), t,
                      got[t][k].c_str(), want[i].c_str());
          ++failures;
        }
      }
    }
    if (round >= 2) {
      auto threads_after = gn::history::store_counts();
      int64_t begun = static_cast<int64_t>(threads_after.background_builds - threads_before.background_builds);
      int64_t partial = static_cast<int64_t>(threads_after.partial_answers - threads_before.partial_answers);
      // The stopped pass, then the one a waiting query began again.
      expect_count(label + " passes begun in the background", begun, round == 2 ? begun == 1 : begun >= 2,
                   round == 2 ? "1" : ">= 2");
      expect_count(label + " answers before the pass ended", partial, partial >= 1, ">= 1");
    }
    {
      std::string dirs;
      for (const char* p : {"d", "d/e", "pages", "t", "m", "blank"}) {
        auto r = ref_latest(repo, p);
        dirs += std::string(p) + " " + show(r) + "\n";
      }
      if (full[1] != dirs) {
        std::printf("FAIL %s latest of directories\n  got:\n%s  want:\n%s", label.c_str(), full[1].c_str(), dirs.c_str());
        ++failures;
      }
    }
    {
      auto r = ref_latest(repo, "d/x");
      if (full[0] != show(r)) {
        std::printf("FAIL %s latest [d/x]\n  got:  %s\n  want: %s\n", label.c_str(), full[0].c_str(), show(r).c_str());
        ++failures;
      }
    }
    check_repo(repo, label);
  }
  // A commit the pass cannot read (c2 of the odd history, third newest):
  // the newest changes of b and a (c5, c4) are answered from the windows
  // merged before the pass meets it, and every other query walks and fails
  // there as the walk does once the pass has failed. The pause after each
  // window leaves the query that begins the pass time to see its answer
  // merged before the pass fails, even on a loaded machine.
  HistoryIndex::set_level_two_windows_for_tests(1, 1, 50000);
  const std::pair<const char*, std::string> odd[] = {
      {"root tree missing", "tree " + std::string(40, '7') + "\n"},
      {"tree line not hex", "tree " + std::string(40, 'z') + "\n"},
  };
  for (const auto& [name, tree_line] : odd) {
    std::string label = std::string("partial level two, ") + name;
    std::string path = dir + "/partial-odd-" + std::to_string(&odd[0].second - &tree_line);
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    if (!set_up(make_odd_history(repo, tree_line, ""))) continue;
    auto before = gn::history::store_counts();
    for (const char* p : {"missing", "b", "a", "missing", "a/x", "b", "a"}) {
      expect_same(file_last_modified_date(repo, p), ref_last_date(repo, p), label + " [" + p + "]");
    }
    auto after = gn::history::store_counts();
    expect_count(label + " answers before the pass failed", static_cast<int64_t>(after.partial_answers - before.partial_answers),
                 after.partial_answers > before.partial_answers, ">= 1");
    expect_count(label + " level twos built", static_cast<int64_t>(after.level_two_builds - before.level_two_builds),
                 after.level_two_builds == before.level_two_builds, "0");
  }
  HistoryIndex::set_level_two_windows_for_tests(0, 0, 0);
}

// The index registry bounds the memory its indexes hold by what they count
// (HistoryIndex::bytes): that count must be the heap they really keep, with
// both levels built. Run first, while the registry holds nothing to evict.
void check_index_bytes(const std::string& dir, unsigned seed) {
  // Only glibc's own allocator tells what is in use (a sanitizer's does not).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  std::mt19937 rng(seed);
  auto in_use = [] {
    malloc_trim(0);
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  // The first history warms up what a process keeps once (libgit2's and
  // the threads' own state); the second one is measured.
  for (int k = 0; k < 2; ++k) {
    std::string path = dir + "/index-bytes-" + std::to_string(k);
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    git_oid head;
    if (!make_history(repo, rng, k == 0 ? 600 : 900, 240).ok() || !repack_and_reopen(path, 0, repo, owner) ||
        git_reference_name_to_id(&head, repo, "HEAD") < 0) {
      std::printf("setup failed\n");
      ++failures;
      return;
    }
    double before = in_use();
    if (before == 0) return;  // another allocator
    auto ix = gn::history::history_index(repo, head);
    if (!ix.ok() || (*ix)->ensure_level_two(repo, true) == nullptr) {
      std::printf("FAIL index bytes: the index or its second level was not built\n");
      ++failures;
      return;
    }
    double counted = static_cast<double>((*ix)->bytes());
    // What the pass read ahead is let go of on a thread of its own.
    double held = in_use() - before;
    for (int wait = 0; wait < 100 && held > counted * 1.2 + 64 * 1024; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held = in_use() - before;
    }
    if (k == 1 && (held > counted * 1.2 + 64 * 1024 || held < counted * 0.8)) {
      std::printf("FAIL index bytes: counts %.0f bytes, holds %.0f\n", counted, held);
      ++failures;
    }
  }
#else
  (void)dir;
  (void)seed;
#endif
}

// A pass in windows: every item is done before its window ends, no item of
// a later window starts before that, the windows end in order, what a
// worker failed on is redone here, and the first error in order (an
// item's, or a window end's) is the pass's.
void check_windows(const std::string& dir, std::mt19937& rng) {
  std::string path = dir + "/windows";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  git_oid head;
  git_commit* commit = nullptr;
  if (!make_history(repo, rng, 30).ok() || !repack_and_reopen(path, 0, repo, owner) ||
      git_reference_name_to_id(&head, repo, "HEAD") < 0 || git_commit_lookup(&commit, repo, &head) < 0) {
    std::printf("setup failed\n");
    ++failures;
    return;
  }
  git_oid tree = *git_commit_tree_id(commit);
  git_commit_free(commit);
  constexpr size_t kItems = 3000;
  struct Case {
    const char* name;
    size_t window;
    size_t failing_item;   // fails on every store (kItems: none)
    size_t failing_window; // its end fails (kItems: none)
  };
  const Case cases[] = {
      {"windows of 700", 700, kItems, kItems},
      {"one window", kItems, kItems, kItems},
      {"windows of 64", 64, kItems, kItems},
      {"an item failing everywhere", 500, 1234, kItems},
      {"a window end failing", 500, kItems, 1500},
  };
  for (const Case& c : cases) {
    auto store = gn::history::open_direct_store(repo);
    gn::history::TreeStore* here = store.get();
    std::vector<std::atomic<int>> started(kItems), completed(kItems);
    std::atomic<size_t> on_workers{0};
    size_t ended = 0;
    bool in_order = true;
    auto fn = [&](gn::history::TreeStore& trees, size_t i) -> gn::Status {
      started[i].fetch_add(1);
      auto t = trees.get(tree);
      if (!t.ok()) return std::move(t).error();
      if (&trees == here) {
        // Slower here, so that the workers surely take a share.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      } else {
        on_workers.fetch_add(1);
        // Workers fail on every tenth item: each is redone here.
        if (i % 10 == 3) return gn::GitError{"worker", gn::GitErrorCode::GenericError};
      }
      if (i == c.failing_item) return gn::GitError{"item " + std::to_string(i), gn::GitErrorCode::GenericError};
      completed[i].fetch_add(1);
      return {};
    };
    auto done = [&](size_t from, size_t to) -> gn::Status {
      if (from != ended || to <= from) in_order = false;
      for (size_t i = from; i < to; ++i) {
        if (completed[i].load() == 0) in_order = false;
      }
      for (size_t i = to; i < kItems; ++i) {
        if (started[i].load() != 0) in_order = false;
      }
      ended = to;
      if (to > c.failing_window && from <= c.failing_window) return gn::GitError{"window", gn::GitErrorCode::GenericError};
      return {};
    };
    gn::Status st = gn::history::for_each_commit_windows(*store, kItems, c.window, fn, done);
    std::string want = c.failing_item < kItems ? "item " + std::to_string(c.failing_item)
                       : c.failing_window < kItems ? "window" : "";
    std::string got = st.ok() ? "" : st.error().message;
    size_t want_end = c.failing_item < kItems ? c.failing_item - c.failing_item % c.window
                      : c.failing_window < kItems ? c.failing_window - c.failing_window % c.window + c.window
                                                  : kItems;
    if (got != want || !in_order || ended != want_end || on_workers.load() == 0) {
      std::printf("FAIL windows, %s: \"%s\" (want \"%s\"), in order %d, ended at %zu (want %zu), %zu on workers\n", c.name,
                  got.c_str(), want.c_str(), in_order ? 1 : 0, ended, want_end, on_workers.load());
      ++failures;
    }
  }
}

// ------------------------------------------------------------ commit-graph

void setup_failure(int line) {
  std::printf("setup failed at line %d\n", line);
  ++failures;
}

bool sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::printf("setup failed: %s\n", cmd.c_str());
  setup_failure(__LINE__);
  return false;
}

std::string read_file(const std::string& file) {
  std::string out;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

bool write_file(const std::string& file, const std::string& bytes) {
  std::string tmp = file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), file.c_str()) == 0;
}

uint32_t get_be32(const std::string& b, size_t at) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
void put_be32(std::string& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (24 - 8 * k));
}

// Where a chunk of a commit-graph file starts, or 0.
size_t chunk_at(const std::string& b, const char* id) {
  size_t chunks = static_cast<unsigned char>(b[6]);
  for (size_t i = 0; i < chunks; ++i) {
    size_t e = 8 + 12 * i;
    if (b.compare(e, 4, id, 4) == 0) return (size_t{get_be32(b, e + 4)} << 32) | get_be32(b, e + 8);
  }
  return 0;
}

// The trailing checksum made right again after a change.
void reseal(std::string& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size() - 20, md, &len, EVP_sha1(), nullptr);
  b.replace(b.size() - 20, 20, reinterpret_cast<const char*>(md), 20);
}

// Changes a file's modification time, so that the next query meets a new
// history index (its key holds the commit-graph files' stamps): the first
// query on an index walks, later ones answer from its second level.
void bump(const std::string& file) {
  static long tick = 1600000000;
  struct timespec ts[2] = {{++tick, 0}, {tick, 0}};
  (void)utimensat(AT_FDCWD, file.c_str(), ts, 0);
}

struct GraphCounts {
  int64_t levels, ignored, commits, skips, compares, early, filtered;
};
template <class Query>
GraphCounts graph_counts(Query&& query) {
  gn::history::StoreCounts before = gn::history::store_counts();
  query();
  gn::history::StoreCounts after = gn::history::store_counts();
  return GraphCounts{static_cast<int64_t>(after.graph_levels - before.graph_levels),
                     static_cast<int64_t>(after.graph_ignored - before.graph_ignored),
                     static_cast<int64_t>(after.graph_commits - before.graph_commits),
                     static_cast<int64_t>(after.bloom_skips - before.bloom_skips),
                     static_cast<int64_t>(after.bloom_compares - before.bloom_compares),
                     static_cast<int64_t>(after.early_walks - before.early_walks),
                     static_cast<int64_t>(after.filtered_walks - before.filtered_walks)};
}

// The committer time of the newest changing commit, read plainly.
Result<std::optional<int64_t>> ref_last_modified_date(git_repository* repo, const std::string& path) {
  GN_ASSIGN(m, ref_last_modifying(repo, path));
  if (!m) return std::optional<int64_t>();
  GN_ASSIGN(d, describe(repo, *m));
  return std::optional<int64_t>(d.committer_time_ms);
}

// Every query walking on an index of its own (`stamp` is bumped before
// each; the newest change then walks before the index is there), then the
// whole check on one index.
void check_walks(git_repository* repo, const std::string& stamp, const std::string& label) {
  for (const char* p : kQueries) {
    std::string what = label + " walk path=[" + p + "]";
    // (the plain reading checks no path: paths the checks refuse are left
    // to check_repo)
    if (repo_relative_path(p).ok()) {
      bump(stamp);
      expect_same(file_last_modified_date(repo, p), ref_last_modified_date(repo, p), what + " last modified date");
    }
    bump(stamp);
    expect_same(file_latest_modified(repo, p), ref_latest(repo, p), what + " latest");
    bump(stamp);
    expect_same(file_created_date(repo, p), ref_created_date(repo, p), what + " created date");
  }
  bump(stamp);
  check_repo(repo, label);
}

bool reopen(const std::string& path, git_repository*& repo, gn::RepoHandle& owner) {
  owner.reset();
  if (git_repository_open(&repo, path.c_str()) < 0) return false;
  owner.reset(repo);
  return true;
}

// A commit on HEAD changing one file (a graph written before it is stale).
Status commit_on_head(git_repository* repo, const char* file, const std::string& content, int64_t when) {
  git_oid head_id;
  GN_GIT(git_reference_name_to_id(&head_id, repo, "HEAD"));
  git_commit* head = nullptr;
  GN_GIT(git_commit_lookup(&head, repo, &head_id));
  CommitHandle hh(head);
  git_tree* tree = nullptr;
  GN_GIT(git_commit_tree(&tree, head));
  TreeHandle th(tree);
  git_oid blob;
  GN_GIT(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()));
  git_treebuilder* b = nullptr;
  GN_GIT(git_treebuilder_new(&b, repo, tree));
  TreeBuilderHandle bh(b);
  GN_GIT(git_treebuilder_insert(nullptr, b, file, &blob, GIT_FILEMODE_BLOB));
  git_oid tree_id;
  GN_GIT(git_treebuilder_write(&tree_id, b));
  git_tree* next = nullptr;
  GN_GIT(git_tree_lookup(&next, repo, &tree_id));
  TreeHandle nh(next);
  git_signature* sig = nullptr;
  GN_GIT(git_signature_new(&sig, "Cy", "cy@example.org", when, 0));
  SignatureHandle sh(sig);
  const git_commit* parents[] = {head};
  git_oid id;
  GN_GIT(git_commit_create(&id, repo, "HEAD", sig, sig, nullptr, "more\n", next, 1, parents));
  return {};
}

// The same answers with and without git's commit-graph file, with and
// without its changed-path filters (both hash versions), with one older
// than the history, with a chain of them, and with one that is damaged or
// names a commit no longer there (ignored whole); the counts show which.
void check_commit_graphs(const std::string& dir, std::mt19937& rng) {
  for (int r = 0; r < 3 && failures <= 20; ++r) {
    std::string path = dir + "/graph" + std::to_string(r);
    git_repository* repo = init_bare(path);
    if (repo == nullptr) return;
    gn::RepoHandle owner(repo);
    int count = 30 + static_cast<int>(rng() % 40);
    if (!make_history(repo, rng, count).ok() || !repack_and_reopen(path, r, repo, owner)) {
      std::printf("setup failed\n");
      setup_failure(__LINE__);
      return;
    }
    const std::string git = "git -C '" + path + "' ";
    const std::string single = path + "/objects/info/commit-graph";
    const std::string chain = path + "/objects/info/commit-graphs/commit-graph-chain";
    const std::string none = "rm -rf '" + single + "' '" + path + "/objects/info/commit-graphs' && ";
    std::string label = "graph round " + std::to_string(r) + " (" + std::to_string(count) + " commits)";
    struct Variant {
      const char* name;
      std::string write;
      bool filters;
      void (*change)(std::string&);  // applied to the single file, resealed
    };
    const Variant variants[] = {
        {"plain", "commit-graph write --reachable", false, nullptr},
        {"filters v1", "commit-graph write --reachable --changed-paths", true, nullptr},
        // git writes version 1; for these paths (no byte >= 0x80) version 2
        // hashes alike, so the header alone makes them version 2 filters.
        {"filters v2", "commit-graph write --reachable --changed-paths", true,
         [](std::string& b) { put_be32(b, chunk_at(b, "BDAT"), 2); }},
        {"read by libgit2 too", "-c commitGraph.generationVersion=1 commit-graph write --reachable --changed-paths",
         true, nullptr},
    };
    for (const Variant& v : variants) {
      if (!sh(none + git + v.write)) return;
      if (v.change != nullptr) {
        std::string b = read_file(single);
        v.change(b);
        reseal(b);
        if (!write_file(single, b)) return;
      }
      if (!reopen(path, repo, owner)) return;
      std::string what = label + " " + v.name;
      GraphCounts c = graph_counts([&] { check_walks(repo, single, what); });
      expect_count(what + " levels from the graph", c.levels, c.levels > 0, "> 0");
      expect_count(what + " graphs ignored", c.ignored, c.ignored == 0, "0");
      if (v.filters) {
        expect_count(what + " filter skips", c.skips, c.skips > 0, "> 0");
        expect_count(what + " walks before the index", c.early, c.early > 0, "> 0");
        expect_count(what + " filtered walks on the index", c.filtered, c.filtered > 0, "> 0");
      } else {
        expect_count(what + " filter skips", c.skips, c.skips == 0, "0");
        expect_count(what + " walks before the index", c.early, c.early == 0, "0");
        expect_count(what + " filtered walks on the index", c.filtered, c.filtered == 0, "0");
      }
    }
    // Only the first query on a HEAD answers before the index; the next
    // newest changes build level one and walk past what the filters rule
    // out, without level two, until their walks have cost about as much as
    // its pass (a quarter of a compare per commit): then one query builds
    // it and the later ones look up. The answers stay the walk's.
    {
      if (!sh(none + git + "commit-graph write --reachable --changed-paths") || !reopen(path, repo, owner)) return;
      bump(single);
      std::string what = label + " one HEAD, many queries";
      GraphCounts first = graph_counts([&] { (void)file_last_modified_date(repo, "a"); });
      GraphCounts second = graph_counts([&] { (void)file_last_modified_date(repo, "b"); });
      GraphCounts third_walk{};
      Served third = served_by([&] { third_walk = graph_counts([&] { (void)file_last_modified_date(repo, "d/x"); }); });
      expect_count(what + ": first before the index", first.early, first.early == 1 && first.levels == 0, "1");
      expect_count(what + ": second builds level one", second.levels, second.levels == 1 && second.early == 0, "1");
      expect_count(what + ": second walks past filters", second.filtered, second.filtered == 1, "1");
      expect_count(what + ": third walks past filters", third_walk.filtered, third_walk.filtered == 1, "1");
      expect_count(what + ": third without level two", third.level_two + third.builds,
                   third.level_two == 0 && third.builds == 0, "0");
      const char* cycle[] = {"a", "b", "d/x", "d/y", "c"};
      int asked = 0;
      int64_t builds = 0, walked = 0;
      const uint64_t shared_before = gn::history::store_counts().shared_trees;
      while (builds == 0 && asked < 2 * count + 8) {
        const char* p = cycle[asked++ % 5];
        GraphCounts w{};
        Served s = served_by([&] {
          w = graph_counts([&] { expect_same(file_last_modified_date(repo, p), ref_last_modified_date(repo, p), what + " " + p); });
        });
        builds += s.builds;
        walked += w.filtered;
      }
      expect_count(what + ": walks before level two pays", walked, walked >= 1 && walked < asked, ">= 1");
      expect_count(what + ": level two built once the walks cost as much", builds, builds == 1, "1");
      // The walks of one index read the trees again that the ones before
      // them read: those come from the index's shared trees.
      int64_t shared = static_cast<int64_t>(gn::history::store_counts().shared_trees - shared_before);
      expect_count(what + ": trees shared between walks", shared, shared > 0, "> 0");
      GraphCounts after_walk{};
      Served after = served_by([&] {
        after_walk = graph_counts([&] { expect_same(file_last_modified_date(repo, "a"), ref_last_modified_date(repo, "a"), what + " a from level two"); });
      });
      expect_count(what + ": later from level two", after.level_two, after.level_two == 1 && after_walk.filtered == 0, "1");
    }
    // Filtered walks on four threads at once, each with a handle of its
    // own, on one new index: its filter table, shared trees and level one
    // are met from every thread, and each answer is the walk's.
    {
      std::string what = label + " filtered walks on four threads";
      const char* paths[] = {"a", "b", "c", "d/x", "d/y", "d", "e", "d/"};
      std::vector<std::string> want;
      for (const char* p : paths) {
        auto r = ref_last_modified_date(repo, p);
        want.push_back(show(r));
      }
      bump(single);
      std::vector<std::vector<std::string>> got(4);
      GraphCounts c = graph_counts([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&, t] {
            git_repository* own = nullptr;
            if (git_repository_open(&own, path.c_str()) < 0) return;
            gn::RepoHandle owner(own);
            for (int round = 0; round < 3; ++round) {
              for (size_t k = 0; k < std::size(paths); ++k) {
                auto r = file_last_modified_date(own, paths[(k + t) % std::size(paths)]);
                got[t].push_back(show(r));
              }
            }
          });
        }
        for (std::thread& th : threads) th.join();
      });
      for (int t = 0; t < 4; ++t) {
        for (size_t k = 0; k < got[t].size(); ++k) {
          size_t i = (k + t) % std::size(paths);
          if (got[t][k] == want[i]) continue;
          std::printf("FAIL %s [%s]\n  got:  %s\n  want: %s\n", what.c_str(), paths[i], got[t][k].c_str(),
                      want[i].c_str());
          ++failures;
        }
        expect_count(what + ": answers of a thread", static_cast<int64_t>(got[t].size()),
                     got[t].size() == 3 * std::size(paths), "all");
      }
      expect_count(what + ": filtered walks", c.filtered, c.filtered > 0, "> 0");
    }
    // Older than the history: the commits it lacks are read.
    if (!commit_on_head(repo, "a", "stale" + std::to_string(r), 1700000000).ok() ||
        !commit_on_head(repo, "b", "stale", 1700000100).ok() || !reopen(path, repo, owner)) {
      return setup_failure(__LINE__);
    }
    {
      GraphCounts c = graph_counts([&] { check_walks(repo, single, label + " stale"); });
      expect_count(label + " stale: levels from the graph", c.levels, c.levels > 0, "> 0");
      expect_count(label + " stale: filter skips", c.skips, c.skips > 0, "> 0");
      expect_count(label + " stale: walks before the index", c.early, c.early > 0, "> 0");
    }
    // A chain of two files, the newer one on top of the older.
    if (!sh(none + git + "commit-graph write --reachable --split --changed-paths") ||
        !commit_on_head(repo, "b", "top", 1700000200).ok() ||
        !sh(git + "commit-graph write --reachable --split=no-merge --changed-paths") || !reopen(path, repo, owner)) {
      return;
    }
    {
      std::string lines = read_file(chain);
      expect_count(label + " chain layers", std::count(lines.begin(), lines.end(), '\n'),
                   std::count(lines.begin(), lines.end(), '\n') == 2, "2");
      GraphCounts c = graph_counts([&] { check_walks(repo, chain, label + " chain"); });
      expect_count(label + " chain: levels from the graph", c.levels, c.levels > 0, "> 0");
      expect_count(label + " chain: filter skips", c.skips, c.skips > 0, "> 0");
      expect_count(label + " chain: walks before the index", c.early, c.early > 0, "> 0");
    }
    // Unsound files, each ignored whole: damage the checksum catches, and
    // lies told with a good checksum.
    struct Damage {
      const char* name;
      bool reseal;
      void (*change)(std::string&);
    };
    const Damage damages[] = {
        {"a flipped byte", false, [](std::string& b) { b[chunk_at(b, "CDAT") + 3] ^= 0x40; }},
        {"cut short", false, [](std::string& b) { b.resize(b.size() / 2); }},
        {"a parent past the end", true, [](std::string& b) { put_be32(b, chunk_at(b, "CDAT") + 20, 0x6fffffff); }},
        {"ids out of order", true,
         [](std::string& b) {
           size_t ids = chunk_at(b, "OIDL");
           std::swap_ranges(b.begin() + ids, b.begin() + ids + 20, b.begin() + ids + 20);
         }},
        {"a chunk past the end", true, [](std::string& b) { put_be32(b, 8 + 12 + 8, 0x7fffffff); }},
        {"fewer commits in the fan-out", true, [](std::string& b) { put_be32(b, chunk_at(b, "OIDF") + 255 * 4, 1); }},
    };
    for (const Damage& d : damages) {
      if (!sh(none + git + "commit-graph write --reachable --changed-paths")) return;
      std::string b = read_file(single);
      d.change(b);
      if (d.reseal) reseal(b);
      if (!write_file(single, b) || !reopen(path, repo, owner)) return;
      std::string what = label + " " + d.name;
      GraphCounts c = graph_counts([&] { check_walks(repo, single, what); });
      expect_count(what + ": graphs ignored", c.ignored, c.ignored > 0, "> 0");
      expect_count(what + ": levels from the graph", c.levels, c.levels == 0, "0");
      expect_count(what + ": walks before the index", c.early, c.early == 0, "0");
    }
    // Damaged filters alone: the graph stands, the filters are not used.
    {
      if (!sh(none + git + "commit-graph write --reachable --changed-paths")) return;
      std::string b = read_file(single);
      size_t index = chunk_at(b, "BIDX");
      for (size_t k = 0; k + 4 <= 4 * 4; k += 4) put_be32(b, index + k, 0xfffffff0);
      reseal(b);
      if (!write_file(single, b) || !reopen(path, repo, owner)) return;
      GraphCounts c = graph_counts([&] { check_walks(repo, single, label + " filter offsets past the data"); });
      expect_count(label + " filter offsets past the data: levels", c.levels, c.levels > 0, "> 0");
    }
    // A commit the file names, pruned since.
    {
      if (!sh(none + git + "branch side HEAD~1") || !commit_on_head(repo, "m", "gone", 1700000300).ok() ||
          !sh(git + "update-ref refs/heads/side HEAD") || !sh(git + "reset -q --soft HEAD~1") ||
          !sh(git + "update-ref refs/heads/main HEAD") ||
          !sh(git + "commit-graph write --reachable") || !sh(git + "update-ref -d refs/heads/side") ||
          !sh(git + "reflog expire --expire=now --all") || !sh(git + "repack -adq") ||
          !sh(git + "prune --expire=now") || !reopen(path, repo, owner)) {
        return;
      }
      GraphCounts c = graph_counts([&] { check_walks(repo, single, label + " pruned commit"); });
      expect_count(label + " pruned commit: graphs ignored", c.ignored, c.ignored > 0, "> 0");
      expect_count(label + " pruned commit: levels from the graph", c.levels, c.levels == 0, "0");
    }
  }
}

// Committer times that git stores otherwise in a commit-graph file (0, and
// negative ones, which it keeps as 34 bits near the top) on branches whose
// order depends on them: where libgit2 reads the file its walker orders by
// the stored times, elsewhere by the commits' own; the answers' dates are
// the commits' own in both.
// A history deeper than the early walk reads commit by commit: a path
// changed at HEAD is still answered before the index; one changed only in
// the root commit is left to the index and a filtered walk over it. The
// answers are the walk's either way.
void check_deep_first_query(const std::string& dir) {
  const int kCommits = 9000;
  std::string path = dir + "/deep-graph";
  std::string stream = dir + "/deep-graph.fi";
  {
    std::string s;
    for (int i = 1; i <= kCommits; ++i) {
      std::string n = std::to_string(i) + "\n";
      s += "commit refs/heads/main\ncommitter C <c@example.org> " + std::to_string(1500000000 + i) + " +0000\n";
      s += "data 2\nm\n";
      if (i == 1) s += "M 100644 inline root-only\ndata 5\nroot\n";
      s += "M 100644 inline n\ndata " + std::to_string(n.size()) + "\n" + n;
    }
    if (!write_file(stream, s)) return setup_failure(__LINE__);
  }
  if (!sh("git init -q --bare -b main '" + path + "' && git -C '" + path + "' fast-import --quiet < '" + stream +
          "' && git -C '" + path + "' commit-graph write --reachable --changed-paths")) {
    return;
  }
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) < 0) return setup_failure(__LINE__);
  gn::RepoHandle owner(repo);
  const std::string graph = path + "/objects/info/commit-graph";
  std::string what = "deep history (" + std::to_string(kCommits) + " commits)";
  bump(graph);
  GraphCounts near = graph_counts([&] {
    expect_same(file_last_modified_date(repo, "n"), ref_last_modified_date(repo, "n"), what + " n");
  });
  expect_count(what + ": a change at HEAD before the index", near.early, near.early == 1 && near.levels == 0, "1");
  bump(graph);
  GraphCounts deep = graph_counts([&] {
    expect_same(file_last_modified_date(repo, "root-only"), ref_last_modified_date(repo, "root-only"),
                what + " root-only");
  });
  expect_count(what + ": a change at the root not before the index", deep.early, deep.early == 0, "0");
  expect_count(what + ": ... but from the index and its filters", deep.levels + deep.filtered,
               deep.levels == 1 && deep.filtered == 1, "2");
}

void check_graph_times(const std::string& dir) {
  std::string path = dir + "/graph-times";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  using E = std::vector<std::tuple<std::string, std::string, git_filemode_t>>;
  auto root = commit_files(repo, {{"a", "1", GIT_FILEMODE_BLOB}, {"b", "1", GIT_FILEMODE_BLOB}}, {}, 1000);
  if (!root.ok()) {
    return setup_failure(__LINE__);
  }
  auto l1 = commit_files(repo, E{{"a", "2", GIT_FILEMODE_BLOB}, {"b", "1", GIT_FILEMODE_BLOB}}, {*root}, 0, nullptr);
  auto l2 = commit_files(repo, E{{"a", "3", GIT_FILEMODE_BLOB}, {"b", "1", GIT_FILEMODE_BLOB}}, {*l1}, -100, nullptr);
  auto r1 = commit_files(repo, E{{"a", "1", GIT_FILEMODE_BLOB}, {"b", "2", GIT_FILEMODE_BLOB}}, {*root}, 2000, nullptr);
  auto r2 = commit_files(repo, E{{"a", "4", GIT_FILEMODE_BLOB}, {"b", "2", GIT_FILEMODE_BLOB}}, {*r1}, 1500, nullptr);
  if (!l2.ok() || !r2.ok()) {
    return setup_failure(__LINE__);
  }
  auto merge =
      commit_files(repo, E{{"a", "3", GIT_FILEMODE_BLOB}, {"b", "2", GIT_FILEMODE_BLOB}}, {*l2, *r2}, 3000, nullptr);
  git_reference* ref = nullptr;
  if (!merge.ok() || git_reference_create(&ref, repo, "refs/heads/main", &*merge, 1, nullptr) < 0) {
    return setup_failure(__LINE__);
  }
  git_reference_free(ref);
  if (git_repository_set_head(repo, "refs/heads/main") < 0 || !repack_and_reopen(path, 0, repo, owner)) {
    return setup_failure(__LINE__);
  }
  const std::string git = "git -C '" + path + "' ";
  const std::string single = path + "/objects/info/commit-graph";
  for (const char* write : {"commit-graph write --reachable --changed-paths",
                            "-c commitGraph.generationVersion=1 commit-graph write --reachable --changed-paths"}) {
    if (!sh("rm -f '" + single + "' && " + git + write) || !reopen(path, repo, owner)) return;
    std::string label = std::string("odd commit times, ") + write;
    GraphCounts c = graph_counts([&] { check_walks(repo, single, label); });
    expect_count(label + ": levels from the graph", c.levels, c.levels > 0, "> 0");
  }
}

// A name with bytes >= 0x80, whose version 1 filter keys git hashed as
// signed chars on this machine (and as unsigned ones on others): those keys
// are not asked of version 1 filters, so the commit changing it is found.
void check_graph_high_bytes(const std::string& dir) {
  std::string path = dir + "/graph-high-bytes";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  const std::string name = "\xc3\xa9t\xc3\xa9";
  std::vector<git_oid> ids;
  const char* versions[][2] = {{"1", "1"}, {"1", "2"}, {"2", "2"}, {"3", "2"}, {"4", "2"}};
  for (const auto& v : versions) {
    std::vector<git_oid> parents;
    if (!ids.empty()) parents.push_back(ids.back());
    auto id = commit_files(repo, {{"a", v[0], GIT_FILEMODE_BLOB}, {name, v[1], GIT_FILEMODE_BLOB}}, parents,
                           1000 + 100 * static_cast<int64_t>(ids.size()), ids.empty() ? "refs/heads/main" : nullptr);
    if (!id.ok()) {
      return setup_failure(__LINE__);
    }
    ids.push_back(*id);
  }
  git_reference* ref = nullptr;
  if (git_reference_create(&ref, repo, "refs/heads/main", &ids.back(), 1, nullptr) < 0) {
    return setup_failure(__LINE__);
  }
  git_reference_free(ref);
  if (git_repository_set_head(repo, "refs/heads/main") < 0 || !repack_and_reopen(path, 0, repo, owner) ||
      !sh("git -C '" + path + "' commit-graph write --reachable --changed-paths") || !reopen(path, repo, owner)) {
    return setup_failure(__LINE__);
  }
  const std::string single = path + "/objects/info/commit-graph";
  bump(single);
  auto got = file_latest_modified(repo, name);
  if (!got.ok() || !*got || (*got)->commit_id != hex(ids[1])) {
    std::printf("FAIL high bytes over version 1 filters: latest %s, want %s\n", show(got).c_str(), hex(ids[1]).c_str());
    ++failures;
  }
  GraphCounts c = graph_counts([&] { check_walks(repo, single, "high bytes over version 1 filters"); });
  expect_count("high bytes over version 1 filters: filter skips", c.skips, c.skips > 0, "> 0");
}

// Level one reads the commits HEAD reaches, not every commit the packs
// hold: beside a long unrelated branch packed with it, the first query
// reads fewer objects than that branch has commits; commits above the packs
// (loose ones) are read too, and the packed ones below them by our reader.
// Threads started as the work asks for them: never more than allowed, each
// number once, every one joined before run() returns, the stop flag shared.
void check_growing_threads() {
  for (unsigned most : {1u, 3u, 16u}) {
    std::atomic<bool> stop{false};
    gn::history::set_stop_flag(&stop);
    std::atomic<unsigned> ran{0}, asked{0}, stopped_seen{0};
    std::vector<std::atomic<int>> seen(most + 1);
    gn::history::GrowingThreads* self = nullptr;
    gn::history::GrowingThreads pool(most, [&](unsigned t) {
      if (t < seen.size()) seen[t].fetch_add(1);
      // Each thread asks for two more, well past the bound.
      for (int k = 0; k < 2; ++k) {
        asked.fetch_add(1);
        (void)self->add();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (gn::history::stop_requested()) stopped_seen.fetch_add(1);
      ran.fetch_add(1);
    });
    self = &pool;
    stop.store(true);
    pool.run();
    gn::history::set_stop_flag(nullptr);
    bool once = std::all_of(seen.begin(), seen.begin() + most, [](auto& n) { return n.load() == 1; });
    if (ran.load() != most || pool.started() != most || !once || seen[most].load() != 0 ||
        stopped_seen.load() != most) {
      std::printf("FAIL growing threads (at most %u): %u ran, %u started, stop seen by %u\n", most, ran.load(),
                  pool.started(), stopped_seen.load());
      ++failures;
    }
  }
}

void check_reachable_reads(const std::string& dir, std::mt19937& rng) {
  std::string path = dir + "/reachable";
  git_repository* repo = init_bare(path);
  if (repo == nullptr) return;
  gn::RepoHandle owner(repo);
  constexpr int kOther = 400;
  if (!make_history(repo, rng, kOther).ok() || !sh("git -C '" + path + "' branch -m main other") ||
      !make_history(repo, rng, 30).ok() || !repack_and_reopen(path, 0, repo, owner)) {
    return setup_failure(__LINE__);
  }
  Served first = served_by([&] { (void)file_latest_modified(repo, "missing"); });
  expect_count("beside a long branch: objects from our pack reader", first.pack, first.pack >= 30 && first.pack < kOther,
               ">= 30 and < 400");
  check_repo(repo, "beside a long branch");
  if (!commit_on_head(repo, "a", "loose 1", 1700000000).ok() || !commit_on_head(repo, "b", "loose 2", 1700000100).ok() ||
      !reopen(path, repo, owner)) {
    return setup_failure(__LINE__);
  }
  Served top = served_by([&] { (void)file_latest_modified(repo, "missing"); });
  expect_count("loose above packed: objects read raw", top.odb, top.odb >= 2, ">= 2");
  expect_count("loose above packed: objects from our pack reader", top.pack, top.pack >= 30, ">= 30");
  expect_count("loose above packed: libgit2 objects", top.libgit2, top.libgit2 == 0, "0");
  check_repo(repo, "loose above packed");
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 150;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 7;
  int wide_rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  gn::libgit2_init_once();
  char dir_template[] = "/tmp/history-engine-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 2;
  check_index_bytes(dir_template, seed + 1);
  std::mt19937 rng(seed);
  for (int r = 0; r < rounds; ++r) {
    std::string path = std::string(dir_template) + "/r" + std::to_string(r);
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, path.c_str(), 1) < 0) return 2;
    gn::RepoHandle owner(repo);
    int count = 2 + static_cast<int>(rng() % 40);
    if (!set_up(make_history(repo, rng, count))) return 2;
    // Every other history is packed, so both object stores are read.
    if (r % 2 == 1 && !repack_and_reopen(path, r / 2, repo, owner)) return 2;
    std::string label = "round " + std::to_string(r) + " (" + std::to_string(count) + " commits)";
    check_repo(repo, label);
    check_prefetch(path, label, r % 2 == 1);
    // Writes one line into a file of the git directory and opens the
    // repository again, so the new handle reads it.
    auto write_line_and_reopen = [&](const std::string& file, const char* line) {
      FILE* f = std::fopen(file.c_str(), "w");
      if (f == nullptr) return false;
      std::fprintf(f, "%s\n", line);
      std::fclose(f);
      owner.reset();
      if (git_repository_open(&repo, path.c_str()) < 0) return false;
      owner.reset(repo);
      return true;
    };
    // The same handle after HEAD moved back, then a new handle (often at the
    // old one's address) once a shallow boundary cut the history: nothing
    // kept from earlier queries may answer for the changed history.
    git_object* older = nullptr;
    if (r % 5 == 0 && git_revparse_single(&older, repo, "HEAD~2") == 0) {
      ObjectHandle older_owner(older);
      git_reference* ref = nullptr;
      if (git_reference_create(&ref, repo, "refs/heads/main", git_object_id(older), 1, nullptr) < 0) return 2;
      git_reference_free(ref);
      check_repo(repo, label + " after moving HEAD");
      git_object* cut = nullptr;
      if (git_revparse_single(&cut, repo, "HEAD~1") == 0) {
        ObjectHandle cut_owner(cut);
        char hex[GIT_OID_MAX_HEXSIZE + 1];
        git_oid_tostr(hex, sizeof hex, git_object_id(cut));
        if (!write_line_and_reopen(path + "/shallow", hex)) return 2;
        check_repo(repo, label + " shallow");
        check_prefetch(path, label + " shallow", r % 2 == 1);
      }
    } else {
      git_error_clear();
    }
    // A graft that makes HEAD~1 a root, over a commit-graph file (written
    // first: git writes none while grafts exist) in the form libgit2 reads:
    // its walker then takes the parents from the file and the parent count
    // from the graft.
    git_object* grafted = nullptr;
    if (r % 5 == 2 && git_revparse_single(&grafted, repo, "HEAD~1") == 0) {
      ObjectHandle grafted_owner(grafted);
      char hex[GIT_OID_MAX_HEXSIZE + 1];
      git_oid_tostr(hex, sizeof hex, git_object_id(grafted));
      std::string cmd = "git -C '" + path + "' -c commitGraph.generationVersion=1 commit-graph write --reachable";
      if (std::system(cmd.c_str()) != 0) return 2;
      std::string mk = "mkdir -p '" + path + "/info'";
      if (std::system(mk.c_str()) != 0) return 2;
      if (!write_line_and_reopen(path + "/info/grafts", hex)) return 2;
      check_repo(repo, label + " grafted over a commit-graph");
    } else {
      git_error_clear();
    }
    if (failures > 20) break;
  }
  check_sources(dir_template, rng);
  check_collision_detection();
  check_mode_only_change(dir_template);
  check_odd_commit(dir_template);
  check_stop(dir_template, rng);
  check_unreadable_subtree(dir_template);
  check_unsorted_tree(dir_template);
  check_damaged_index(dir_template);
  check_created_entries(dir_template);
  check_decoded_trees(dir_template);
  check_checked_once(dir_template, rng);
  check_windows(dir_template, rng);
  check_partial_level_two(dir_template, rng);
  check_commit_graphs(dir_template, rng);
  check_graph_times(dir_template);
  check_deep_first_query(dir_template);
  check_graph_high_bytes(dir_template);
  check_reachable_reads(dir_template, rng);
  check_growing_threads();
  // Long histories of one directory, large or small: the bulk query reads
  // them on several threads (packed, as such histories are).
  for (int r = 0; r < wide_rounds && failures <= 20; ++r) {
    std::string path = std::string(dir_template) + "/wide" + std::to_string(r);
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, path.c_str(), 1) < 0) return 2;
    gn::RepoHandle owner(repo);
    int count = 760 + static_cast<int>(rng() % 60);
    int wide = r % 2 == 0 ? kWideFiles : kWideFiles / 10;
    if (!set_up(make_history(repo, rng, count, wide))) return 2;
    if (!repack_and_reopen(path, r / 2, repo, owner)) return 2;
    std::vector<std::string> extra;
    for (int k = 0; k < wide; k += 97) extra.push_back(wide_file(k));
    extra.push_back("w");
    extra.push_back("w/");
    auto before = gn::history::store_counts();
    check_repo(repo, "wide round " + std::to_string(r) + " (" + std::to_string(count) + " commits)", extra);
    // Its passes ran on threads; each such query gives their memory back.
    if (gn::history::store_counts().trims_after_threads == before.trims_after_threads) {
      std::printf("FAIL wide round %d: no query trimmed after its threads\n", r);
      ++failures;
    }
    // The threads of a pass over large trees take from one another what
    // they read; over small ones they keep to their own caches.
    uint64_t shared = gn::history::store_counts().pass_shared_trees - before.pass_shared_trees;
    if ((shared > 0) != (wide == kWideFiles)) {
      std::printf("FAIL wide round %d: %llu trees shared between a pass's threads\n", r,
                  static_cast<unsigned long long>(shared));
      ++failures;
    }
    // A new commit, so that the threads meet an index nobody has built yet.
    git_oid head_id;
    if (git_reference_name_to_id(&head_id, repo, "HEAD") == 0) {
      git_commit* head = nullptr;
      git_signature* sig = nullptr;
      if (git_commit_lookup(&head, repo, &head_id) == 0 && git_signature_new(&sig, "C", "c@example.org", 1600000000, 0) == 0) {
        git_tree* tree = nullptr;
        git_oid id;
        const git_commit* parents[] = {head};
        if (git_commit_tree(&tree, head) == 0) {
          (void)git_commit_create(&id, repo, "HEAD", sig, sig, nullptr, "again\n", tree, 1, parents);
        }
        git_tree_free(tree);
      }
      git_signature_free(sig);
      git_commit_free(head);
    }
    git_error_clear();
    std::vector<std::string> some(extra);
    some.insert(some.end(), std::begin(kQueries), std::begin(kQueries) + 12);
    check_concurrent(repo, path, "wide round " + std::to_string(r), some);
  }
  gn::history::stop_background_work();
  std::string rm = std::string("rm -rf ") + dir_template;
  if (std::system(rm.c_str()) != 0) std::printf("could not remove %s\n", dir_template);
  std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "ok", failures);
  return failures ? 1 : 0;
}
