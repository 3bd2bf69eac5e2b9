#include "history/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <git2/sys/errors.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "binding/handle.h"

namespace gn::history {

namespace {

// Below this many commits extra repository handles cost more than they save.
constexpr size_t kParallelMinCommits = 500;
// Threads of a pass, at most (and no more than the machine has): with
// decoded trees (no reads, no locks) up to 16; reading trees themselves, up
// to 8, each with caches of its own. libgit2 shares one pack-file object,
// and its locks, among all handles of a repository in the process: through
// it workers gain only while inflating large trees dominates, and lose to
// the locks on many small ones; our own reader takes no lock. The first
// commits are compared here to see which kind the history holds. A
// first-match search mostly ends early: more handles would cost more to
// open than they save.
constexpr unsigned kMaxWorkers = 16;
constexpr unsigned kMaxReadingWorkers = 8;
constexpr size_t kSampleCommits = 64;
constexpr size_t kParallelMinTreeBytes = size_t{4} << 10;
// Commits a worker takes at a time: neighbours in the walk share most trees,
// so a run of them keeps a worker's tree cache useful.
constexpr size_t kBlock = 64;
constexpr size_t kDecodedWorkerBudget = size_t{1} << 20;
// Commits a first-match search checks alone before trying threads.
constexpr size_t kFirstLead = 128;

bool objects_from_environment() {
  return std::getenv("GIT_OBJECT_DIRECTORY") != nullptr || std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES") != nullptr;
}

}  // namespace

std::shared_ptr<const PackSet> repository_packs(git_repository* repo) {
  if (objects_from_environment()) return nullptr;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return nullptr;
  std::string dir(common);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return PackSet::open(dir + "objects");
}

namespace {

// The path worker threads reopen the repository from, each its own handle;
// null when the repository cannot be reopened as it stands.
const char* reopen_path(git_repository* repo) {
  if ((git_libgit2_features() & GIT_FEATURE_THREADS) == 0) return nullptr;
  // Objects found through the environment would not be found by a reopened
  // handle.
  if (objects_from_environment()) return nullptr;
  return git_repository_path(repo);
}

// Runs `work` on this thread's store and, at once, on `count` workers, each
// with a handle (opened on its thread) and a store of its own. The workers'
// caches share the sequential pass's budget; each worker's share of the pack
// set is taken before any thread starts, since this thread's store may let
// go of its own meanwhile.
void run_on_workers(TreeStore& trees, const char* path, unsigned count, const std::function<void(TreeStore&)>& work) {
  // With decoded trees a worker's cache only spares parsing a tree twice.
  size_t budget = trees.decoded() ? kDecodedWorkerBudget : std::max(TreeStore::kBudget / (count + 1), size_t{4} << 20);
  std::shared_ptr<const PackSet> packs = trees.packs();
  std::shared_ptr<const PackedTrees> decoded = trees.decoded();
  run_threads(count + 1, [&](unsigned t) {
    if (t == 0) {
      work(trees);
      return;
    }
    // A worker that cannot reopen the repository leaves its share to the
    // others.
    git_repository* r = nullptr;
    if (git_repository_open_ext(&r, path, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
      git_error_clear();
      return;
    }
    RepoHandle repo(r);
    prime_thread_heap(budget);
    TreeStore store(r, true, budget, packs);
    store.use_decoded(decoded);
    work(store);
  });
}

}  // namespace

Status for_each_commit(TreeStore& trees, size_t count, const std::function<Status(TreeStore&, size_t)>& fn) {
  size_t lead = std::min(count, kSampleCommits);
  for (size_t i = 0; i < lead; ++i) GN_TRY(fn(trees, i));
  unsigned hw = std::thread::hardware_concurrency();
  unsigned workers = std::min(hw == 0 ? 1u : hw, trees.decoded() ? kMaxWorkers : kMaxReadingWorkers);
  const char* path = nullptr;
  // Through libgit2, threads wait on its process-wide pack locks, which pays
  // only on large trees; our own reader takes none.
  bool large = trees.mean_read_bytes() >= kParallelMinTreeBytes;
  bool parallel_pays = large || trees.mostly_packed();
  if (count - lead >= kParallelMinCommits && workers > 1 && parallel_pays) path = reopen_path(trees.repo());
  if (path == nullptr) {
    for (size_t i = lead; i < count; ++i) GN_TRY(fn(trees, i));
    return {};
  }
  std::vector<uint8_t> failed(count, 0);
  std::atomic<size_t> next{lead};
  auto work = [&](TreeStore& store) {
    while (true) {
      size_t from = next.fetch_add(kBlock, std::memory_order_relaxed);
      if (from >= count) return;
      size_t to = std::min(count, from + kBlock);
      for (size_t i = from; i < to; ++i) {
        if (!fn(store, i).ok()) {
          git_error_clear();
          failed[i] = 1;
        }
      }
    }
  };
  run_on_workers(trees, path, workers - 1, work);
  for (size_t i = lead; i < count; ++i) {
    if (failed[i] != 0) GN_TRY(fn(trees, i));
  }
  return {};
}

Result<std::optional<size_t>> find_first_commit(TreeStore& trees, size_t count,
                                                const std::function<Checker(TreeStore&)>& make) {
  using Found = std::optional<size_t>;
  Checker here = make(trees);
  // Most answers lie near the start: threads pay only past it.
  size_t lead = std::min(count, kFirstLead);
  for (size_t i = 0; i < lead; ++i) {
    GN_ASSIGN(r, here(i));
    if (r) return Found(i);
  }
  unsigned hw = std::thread::hardware_concurrency();
  unsigned workers = std::min(hw == 0 ? 1u : hw, kMaxReadingWorkers);
  const char* path = nullptr;
  if (count - lead >= kParallelMinCommits && workers > 1 && trees.mostly_packed()) path = reopen_path(trees.repo());
  if (path == nullptr) {
    for (size_t i = lead; i < count; ++i) {
      GN_ASSIGN(r, here(i));
      if (r) return Found(i);
    }
    return Found();
  }
  constexpr size_t kNotFound = SIZE_MAX;
  std::vector<uint8_t> failed(count, 0);
  std::atomic<size_t> next{lead};
  std::atomic<size_t> found{kNotFound};
  auto work = [&](const Checker& check) {
    while (true) {
      size_t from = next.fetch_add(kBlock, std::memory_order_relaxed);
      if (from >= count || from > found.load(std::memory_order_relaxed)) return;
      size_t to = std::min(count, from + kBlock);
      for (size_t i = from; i < to && i < found.load(std::memory_order_relaxed); ++i) {
        auto r = check(i);
        if (!r.ok()) {
          git_error_clear();
          failed[i] = 1;
          continue;
        }
        if (!*r) continue;
        size_t seen = found.load(std::memory_order_relaxed);
        while (i < seen && !found.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        break;
      }
    }
  };
  run_on_workers(trees, path, workers - 1, [&](TreeStore& store) { work(&store == &trees ? here : make(store)); });
  size_t hit = found.load();
  for (size_t i = lead; i < count && i < hit; ++i) {
    if (failed[i] == 0) continue;
    GN_ASSIGN(r, here(i));
    if (r) return Found(i);
  }
  return hit == kNotFound ? Found() : Found(hit);
}

void run_threads(unsigned count, const std::function<void(unsigned)>& fn) {
  if (count == 0) return;
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (unsigned t = 1; t < count; ++t) {
    try {
      threads.emplace_back(fn, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  fn(0);
  for (std::thread& th : threads) th.join();
}

void run_chunks(unsigned threads, size_t total, size_t chunk,
                const std::function<void(unsigned, size_t, size_t)>& fn) {
  std::atomic<size_t> next{0};
  run_threads(threads, [&](unsigned t) {
    while (true) {
      size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
      if (from >= total) return;
      fn(t, from, std::min(total, from + chunk));
    }
  });
}

void prime_thread_heap(size_t bytes) {
#if defined(__GLIBC__)
  // glibc grows a thread's heap a page at a time, each step an mprotect
  // that waits for the process's memory-map lock while the other workers
  // fault pages in. Blocks below its mmap threshold, taken and given back
  // at once, grow it in a few large steps; the pages are not touched.
  constexpr size_t kStep = size_t{96} << 10;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kStep + 1);
  for (size_t got = 0; got < bytes; got += kStep) {
    void* b = std::malloc(kStep);
    if (b == nullptr) break;
    blocks.push_back(b);
  }
  for (void* b : blocks) std::free(b);
#else
  (void)bytes;
#endif
}

void release_later(std::shared_ptr<const void> keep) {
  if (!keep) return;
  try {
    std::thread([k = std::move(keep)]() mutable { k.reset(); }).detach();
  } catch (const std::system_error&) {
    // `keep` goes here, with the caller's reference.
  }
}

void release_free_memory() {
#if defined(__GLIBC__)
  // malloc_trim walks every arena, taking each one's lock in turn: a thread
  // of its own does it, so that the query need not wait (one at a time).
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return;
  try {
    std::thread([] {
      malloc_trim(0);
      busy.store(false);
    }).detach();
  } catch (const std::system_error&) {
    malloc_trim(0);
    busy.store(false);
  }
#endif
}

}  // namespace gn::history
