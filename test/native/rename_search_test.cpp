// The rename search for one path against libgit2's whole rename detection.
// Blame asks which deleted file one added path was renamed from; libgit2
// answers that by pairing every added file with every deleted one, while
// the search for the one path measures only the pairs that can decide it.
// On random pairs of trees (near copies, exact copies that tie, files that
// fight over one source, empty and tiny files, a small rename limit, other
// thresholds) every added path must get the source that
// git_diff_find_similar pairs it with, or none when it pairs none. Signatures
// are shared between the rounds as a blame shares them. The measures are
// counted inside libgit2, so a search that falls back to the whole pairing
// or measures every pair fails here without any timing.
//
//   rename_search_test [ROUNDS]
#include <git2.h>

#include "libgit2_check.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
typedef struct git_diff__similarity_cache git_diff__similarity_cache;
int git_diff__similarity_cache_new(git_diff__similarity_cache **out);
void git_diff__similarity_cache_free(git_diff__similarity_cache *cache);
int git_diff__find_rename_source(const char **out, git_diff *diff, const git_diff_find_options *opts, size_t target,
                                 git_diff__similarity_cache *cache);
void git_diff__rename_search_counts(size_t *pairs, size_t *whole);
}

namespace {

// A small deterministic generator, so that a failure can be replayed.
struct Random {
  unsigned long long s;
  unsigned next(unsigned n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((s >> 33) % n);
  }
};

using Files = std::map<std::string, std::string>;

std::string lines_text(Random &r, unsigned n, unsigned vocabulary) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "line " + std::to_string(r.next(vocabulary)) + " of the text\n";
  return out;
}

// The text with some lines dropped, changed or added.
std::string mutate(Random &r, const std::string &text, unsigned percent) {
  std::string out, line;
  for (size_t i = 0; i < text.size(); ++i) {
    line += text[i];
    if (text[i] != '\n' && i + 1 < text.size()) continue;
    const unsigned roll = r.next(100);
    if (roll >= percent)
      out += line;
    else if (roll % 3 == 0)
      out += "changed " + std::to_string(r.next(1000)) + "\n";
    else if (roll % 3 == 1)
      out += line + "added " + std::to_string(r.next(1000)) + "\n";
    line.clear();
  }
  return out;
}

git_tree *write_tree(git_repository *repo, const Files &files) {
  git_treebuilder *tb = nullptr;
  check(git_treebuilder_new(&tb, repo, nullptr), "tree builder");
  for (const auto &[name, body] : files) {
    git_oid id;
    check(git_blob_create_from_buffer(&id, repo, body.data(), body.size()), "blob");
    check(git_treebuilder_insert(nullptr, tb, name.c_str(), &id, GIT_FILEMODE_BLOB), "tree insert");
  }
  git_oid tree_id;
  check(git_treebuilder_write(&tree_id, tb), "tree write");
  git_treebuilder_free(tb);
  git_tree *tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id), "tree lookup");
  return tree;
}

git_diff *tree_diff(git_repository *repo, git_tree *a, git_tree *b) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = 0;
  opts.flags = GIT_DIFF_SKIP_BINARY_CHECK;
  git_diff *diff = nullptr;
  check(git_diff_tree_to_tree(&diff, repo, a, b, &opts), "diff");
  return diff;
}

// A round's trees: deleted sources, added targets made from them, and files
// both trees hold.
void make_round(Random &r, Files &old_files, Files &new_files) {
  const unsigned vocabulary = 5 + r.next(200);
  const unsigned sources = 1 + r.next(12);
  std::vector<std::string> texts;
  for (unsigned i = 0; i < sources; ++i) {
    std::string text;
    switch (r.next(8)) {
      case 0:
        text = "";
        break;
      case 1:
        text = lines_text(r, 1 + r.next(3), vocabulary);
        break;
      case 2:
        text = lines_text(r, 130 + r.next(200), vocabulary);
        break;
      default:
        text = lines_text(r, 3 + r.next(40), vocabulary);
        break;
    }
    texts.push_back(text);
    old_files["s" + std::to_string(r.next(50)) + ".txt"] = text;
  }
  const unsigned targets = 1 + r.next(12);
  for (unsigned i = 0; i < targets; ++i) {
    const std::string &from = texts[r.next(sources)];
    std::string text;
    switch (r.next(6)) {
      case 0:
        text = from;
        break;
      case 1:
        text = lines_text(r, 3 + r.next(40), vocabulary);
        break;
      default:
        text = mutate(r, from, 5 + r.next(60));
        break;
    }
    new_files["t" + std::to_string(r.next(50)) + ".txt"] = text;
  }
  for (unsigned i = r.next(3); i > 0; --i) {
    const std::string name = "k" + std::to_string(i) + ".txt";
    old_files[name] = new_files[name] = lines_text(r, 5, vocabulary);
  }
}

// Every added path: its source by the whole pairing and by the one-path search.
int compare_round(git_repository *repo, git_tree *a, git_tree *b, const git_diff_find_options &opts,
                  git_diff__similarity_cache *cache, const std::string &label) {
  git_diff *whole = tree_diff(repo, a, b);
  check(git_diff_find_similar(whole, &opts), "find similar");
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < git_diff_num_deltas(whole); ++i) {
    const git_diff_delta *d = git_diff_get_delta(whole, i);
    if (d->status == GIT_DELTA_RENAMED) expected[d->new_file.path] = d->old_file.path;
  }
  git_diff_free(whole);

  int failures = 0;
  git_diff *diff = tree_diff(repo, a, b);
  for (size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
    const git_diff_delta *d = git_diff_get_delta(diff, i);
    if (d->status != GIT_DELTA_ADDED) continue;
    const char *found = nullptr;
    check(git_diff__find_rename_source(&found, diff, &opts, i, cache), "rename source");
    const auto it = expected.find(d->new_file.path);
    const std::string want = it == expected.end() ? "(none)" : it->second;
    const std::string got = found ? found : "(none)";
    if (want != got) {
      std::fprintf(stderr, "%s: %s renamed from %s, search says %s\n", label.c_str(), d->new_file.path, want.c_str(),
                   got.c_str());
      ++failures;
    }
  }
  git_diff_free(diff);
  return failures;
}

// A move of n files, a few changed: the search for one of them measures
// about 2n pairs, where the whole pairing measures about n^2 / 2.
int check_move_cost(git_repository *repo, git_diff__similarity_cache *cache) {
  Random r{7};
  Files old_files, new_files;
  const unsigned n = 300;
  for (unsigned i = 0; i < n; ++i) {
    const std::string text = "file " + std::to_string(i) + "\n" + lines_text(r, 20, 1000);
    old_files["a" + std::to_string(i) + ".c"] = text;
    new_files["b" + std::to_string(i) + ".c"] = i % 10 ? text : mutate(r, text, 20);
  }
  git_tree *a = write_tree(repo, old_files), *b = write_tree(repo, new_files);
  git_diff *diff = tree_diff(repo, a, b);
  git_diff_find_options opts = GIT_DIFF_FIND_OPTIONS_INIT;
  opts.flags = GIT_DIFF_FIND_RENAMES;
  size_t pairs0, whole0, pairs1, whole1;
  git_diff__rename_search_counts(&pairs0, &whole0);
  int failures = 0;
  for (const size_t target : {size_t(n + 17), size_t(n + 150)}) {
    const char *found = nullptr;
    check(git_diff__find_rename_source(&found, diff, &opts, target, cache), "rename source");
    const std::string want = "a" + std::string(git_diff_get_delta(diff, target)->new_file.path).substr(1);
    if (!found || want != found) {
      std::fprintf(stderr, "move: %s renamed from %s, search says %s\n",
                   git_diff_get_delta(diff, target)->new_file.path, want.c_str(), found ? found : "(none)");
      ++failures;
    }
  }
  git_diff__rename_search_counts(&pairs1, &whole1);
  std::printf("move of %u files: %zu pairs measured for two paths, %zu whole searches\n", n, pairs1 - pairs0,
              whole1 - whole0);
  if (whole1 != whole0 || pairs1 - pairs0 > 5 * n) {
    std::fprintf(stderr, "the search for one path measured %zu pairs (whole searches: %zu)\n", pairs1 - pairs0,
                 whole1 - whole0);
    ++failures;
  }
  git_diff_free(diff);
  git_tree_free(a);
  git_tree_free(b);
  return failures;
}

// Options the search does not cover run the whole pairing, counted.
int check_whole_fallback(git_repository *repo, git_diff__similarity_cache *cache) {
  Files old_files{{"a.txt", "one\ntwo\nthree\nfour\n"}},
      new_files{{"a.txt", "one\n"}, {"b.txt", "one\ntwo\nthree\nfour\n"}};
  git_tree *a = write_tree(repo, old_files), *b = write_tree(repo, new_files);
  git_diff_find_options opts = GIT_DIFF_FIND_OPTIONS_INIT;
  opts.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES;
  size_t pairs0, whole0, pairs1, whole1;
  git_diff__rename_search_counts(&pairs0, &whole0);
  const int failures = compare_round(repo, a, b, opts, cache, "copies");
  git_diff__rename_search_counts(&pairs1, &whole1);
  git_tree_free(a);
  git_tree_free(b);
  if (whole1 - whole0 != 1) {
    std::fprintf(stderr, "copies: %zu whole searches, expected 1\n", whole1 - whole0);
    return failures + 1;
  }
  return failures;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned rounds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 400;
  check(git_libgit2_init(), "init");
  const std::string dir = temp_dir("gn-rename-search");
  git_repository *repo = nullptr;
  check(git_repository_init(&repo, dir.c_str(), 1), "repository init");
  git_diff__similarity_cache *cache = nullptr;
  check(git_diff__similarity_cache_new(&cache), "cache");

  const unsigned thresholds[] = {0, 20, 50, 60, 90, 100};
  const unsigned limits[] = {0, 1, 2, 4, 1000};
  int failures = 0;
  size_t pairs0, whole0, pairs1, whole1;
  git_diff__rename_search_counts(&pairs0, &whole0);
  for (unsigned round = 0; round < rounds; ++round) {
    Random r{1000003ULL * round + 1};
    Files old_files, new_files;
    make_round(r, old_files, new_files);
    git_diff_find_options opts = GIT_DIFF_FIND_OPTIONS_INIT;
    opts.flags = GIT_DIFF_FIND_RENAMES;
    opts.rename_threshold = static_cast<uint16_t>(thresholds[r.next(6)]);
    opts.rename_limit = limits[r.next(5)];
    git_tree *a = write_tree(repo, old_files), *b = write_tree(repo, new_files);
    failures += compare_round(repo, a, b, opts, cache, "round " + std::to_string(round));
    git_tree_free(a);
    git_tree_free(b);
  }
  git_diff__rename_search_counts(&pairs1, &whole1);
  std::printf("%u random rounds: %zu pairs measured, %zu whole searches\n", rounds, pairs1 - pairs0, whole1 - whole0);
  if (whole1 != whole0) {
    std::fprintf(stderr, "the random rounds fell back to the whole pairing %zu times\n", whole1 - whole0);
    ++failures;
  }

  failures += check_move_cost(repo, cache);
  failures += check_whole_fallback(repo, cache);

  git_diff__similarity_cache_free(cache);
  git_repository_free(repo);
  git_libgit2_shutdown();
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  if (failures) std::fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
