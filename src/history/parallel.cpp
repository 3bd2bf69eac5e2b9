#include "history/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <git2/sys/errors.h>

#include "core/handle.h"
#include "history/store/open.h"
#include "history/store/threads.h"

namespace gn::history {

namespace {

// Below this many commits extra repository handles cost more than they save.
constexpr size_t kParallelMinCommits = 500;
// A pass takes a thread for about this many commits: each brings a handle,
// a reader and caches of its own, which on a short history cost more (in
// memory and in processor time) than the thread saves.
constexpr size_t kCommitsPerWorker = 500;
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

}  // namespace

namespace {

// The threads of a pass over `count` commits: one for about
// kCommitsPerWorker, at least two (so that any pass threads pay on is
// spread), no more than the processors there are.
unsigned pass_threads(size_t count, unsigned at_most) {
  size_t wanted = std::max<size_t>(count / kCommitsPerWorker, 2);
  return static_cast<unsigned>(std::min<size_t>(wanted, cores_at_most(at_most)));
}

// Runs `work` on this thread's store and, at once, on `count` workers, each
// with a handle (opened on its thread) and a store of its own. The workers'
// caches share the sequential pass's budget; each worker's share of the pack
// set is taken before any thread starts, since this thread's store may let
// go of its own meanwhile.
// A worker's cache budget: with decoded trees its cache only spares parsing
// a tree twice.
size_t worker_budget(const TreeStore& trees, unsigned count) {
  return trees.decoded() ? kDecodedWorkerBudget : std::max(TreeStore::kBudget / (count + 1), size_t{4} << 20);
}

// A pass over every commit meets each version of a tree about once: its
// workers' caches need to hold only the trees of a few neighbouring
// commits (and the delta bases they are built on), so they are sized by the
// trees read so far, within the budget above (less memory, and more of it
// in the processor's caches). A long history's trees sit on long delta
// chains, which larger caches spare resolving again (see below).
constexpr size_t kLongPass = 8192;
constexpr size_t kPassTreesPerWorker = 64;
constexpr size_t kLongPassTreesPerWorker = 256;
constexpr size_t kMinPassWorkerBudget = size_t{256} << 10;
size_t pass_worker_budget(const TreeStore& trees, unsigned count, size_t commits) {
  size_t most = worker_budget(trees, count);
  if (trees.decoded()) return most;
  size_t per = commits < kLongPass ? kPassTreesPerWorker : kLongPassTreesPerWorker;
  return std::clamp(trees.mean_read_bytes() * per, std::min(most, kMinPassWorkerBudget), most);
}

// The trees a pass's threads share: a version is mostly met again within a
// few hundred reads of the first time, by the thread at the neighbouring
// commits, so on a short history the set holds about that many reads for
// each thread (a larger one holds trees long after their neighbours were
// compared, and costs more than it saves); on a long one, whose versions
// are rebuilt from long delta chains, a few thousand reads. That pays only
// where trees are large (reading one again inflates and checks many
// kilobytes); on small ones the threads' own caches and delta bases serve
// as well, and the shared trees would only cost memory.
constexpr size_t kPassSharedReads = 64;  // for each thread
constexpr size_t kLongPassSharedReads = 4096;
constexpr size_t kPassSharedMinTreeBytes = size_t{4} << 10;
constexpr size_t kMaxPassShared = size_t{32} << 20;
size_t pass_shared_budget(const TreeStore& trees, unsigned threads, size_t commits) {
  if (trees.decoded() || !trees.packs() || trees.mean_read_bytes() < kPassSharedMinTreeBytes) return 0;
  size_t reads = commits < kLongPass ? kPassSharedReads * threads : kLongPassSharedReads;
  // Twice the bytes: a cached tree holds its entries parsed as well.
  return std::min(trees.mean_read_bytes() * 2 * reads, kMaxPassShared);
}

// On a long history trees are mostly stored as deltas on long chains, whose
// bases a pass resolves again and again (see PackedTrees); where they are
// not decoded ahead, the workers' readers keep more of those bases: they
// cost less than parsed trees and spare inflating whole chains.
constexpr size_t kLongPassReaderShare = 3;
constexpr size_t kMaxLongPassReader = size_t{4} << 20;
size_t pass_reader_budget(const TreeStore& trees, size_t count, size_t budget) {
  if (trees.decoded() || count < kLongPass) return TreeStore::kHalfBudget;
  return std::max(budget / 2, std::min(budget * kLongPassReaderShare, kMaxLongPassReader));
}

void run_on_workers(TreeStore& trees, const char* path, unsigned count, size_t budget,
                    const std::function<void(TreeStore&)>& work, size_t reader_budget = TreeStore::kHalfBudget) {
  std::shared_ptr<const PackSet> packs = trees.packs();
  std::shared_ptr<const PackedTrees> decoded = trees.decoded();
  run_threads(count + 1, [&](unsigned t) {
    if (t == 0) {
      work(trees);
      return;
    }
    git_repository* r = open_worker_handle(path);
    if (r == nullptr) return;
    RepoHandle repo(r);
    prime_thread_heap(budget);
    auto store = open_direct_store(r, budget, packs, decoded, reader_budget);
    store->share(trees.pass_trees());
    work(*store);
  });
}

}  // namespace

Status for_each_commit(TreeStore& trees, size_t count, const std::function<Status(TreeStore&, size_t)>& fn) {
  return for_each_commit_windows(trees, count, count, fn, nullptr);
}

Status for_each_commit_windows(TreeStore& trees, size_t count, size_t window,
                               const std::function<Status(TreeStore&, size_t)>& fn,
                               const std::function<Status(size_t, size_t)>& done) {
  window = std::max<size_t>(window, 1);
  return for_each_commit_windows(trees, count, [window](size_t) { return window; }, fn, done);
}

Status for_each_commit_windows(TreeStore& trees, size_t count, const std::function<size_t(size_t)>& window_at,
                               const std::function<Status(TreeStore&, size_t)>& fn,
                               const std::function<Status(size_t, size_t)>& done) {
  auto window_done = [&](size_t from, size_t to) -> Status { return done ? done(from, to) : Status{}; };
  auto end_of = [&](size_t from) { return std::min(count, from + std::max<size_t>(window_at(from), 1)); };
  // The window being done here: [seq_from, seq_to).
  size_t seq_from = 0, seq_to = end_of(0);
  // Runs item i here, then the end of its window when it is the last one.
  auto here = [&](size_t i) -> Status {
    if (i % kBlock == 0 && stop_requested()) return stopped_error();
    GN_TRY(fn(trees, i));
    if (i + 1 == seq_to) {
      GN_TRY(window_done(seq_from, seq_to));
      seq_from = seq_to;
      seq_to = end_of(seq_from);
    }
    return {};
  };
  size_t lead = std::min(count, kSampleCommits);
  for (size_t i = 0; i < lead; ++i) GN_TRY(here(i));
  unsigned workers = pass_threads(count, trees.decoded() ? kMaxWorkers : kMaxReadingWorkers);
  const char* path = nullptr;
  // Through libgit2, threads wait on its process-wide pack locks, which pays
  // only on large trees; our own reader takes none.
  bool large = trees.mean_read_bytes() >= kParallelMinTreeBytes;
  bool parallel_pays = large || trees.mostly_packed();
  if (count - lead >= kParallelMinCommits && workers > 1 && parallel_pays) path = worker_open_path(trees.repo());
  if (path == nullptr) {
    for (size_t i = lead; i < count; ++i) GN_TRY(here(i));
    return {};
  }
  // The workers take blocks of the current window; once it is all done,
  // this thread redoes in order what they failed on and ends the window
  // while they wait, then the next one starts. The same workers (and their
  // handles and caches) serve every window.
  std::vector<uint8_t> failed(count, 0);
  std::mutex mu;
  std::condition_variable cv;
  size_t win_from = seq_from;
  size_t win_to = seq_to;
  size_t next = lead;
  size_t busy = 0;
  bool finished = false;
  Status result;
  auto work = [&](TreeStore& store) {
    const bool coordinator = &store == &trees;
    std::unique_lock<std::mutex> lock(mu);
    while (!finished) {
      if (next < win_to && !stop_requested()) {
        // Smaller blocks as the window runs out, so that no thread is
        // left with a long one while the others wait at its end.
        size_t block = std::clamp<size_t>((win_to - next) / (2 * (size_t{workers})), 1, kBlock);
        size_t from = next, to = std::min(win_to, from + block);
        next = to;
        ++busy;
        lock.unlock();
        for (size_t i = from; i < to; ++i) {
          if (!fn(store, i).ok()) {
            git_error_clear();
            failed[i] = 1;
          }
        }
        lock.lock();
        if (--busy == 0) cv.notify_all();
        continue;
      }
      if (!coordinator || busy != 0) {
        cv.wait(lock);
        continue;
      }
      // Every block of the window is done (or the pass stopped): only this
      // thread runs now.
      Status st;
      if (stop_requested()) {
        // Blocks a stopped worker left are not done.
        st = stopped_error();
      } else {
        lock.unlock();
        for (size_t i = std::max(win_from, lead); i < win_to && st.ok(); ++i) {
          if (failed[i] != 0) st = fn(trees, i);
        }
        if (st.ok()) st = window_done(win_from, win_to);
        lock.lock();
      }
      if (!st.ok() || win_to == count) {
        result = std::move(st);
        finished = true;
      } else {
        win_from = win_to;
        win_to = end_of(win_from);
        next = win_from;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<PassTrees> shared = trees.pass_trees();
  if (size_t shared_budget = pass_shared_budget(trees, workers, count); shared_budget != 0) {
    trees.share(std::make_shared<PassTrees>(shared_budget));
  }
  size_t budget = pass_worker_budget(trees, workers - 1, count);
  run_on_workers(trees, path, workers - 1, budget, work, pass_reader_budget(trees, count, budget));
  trees.share(std::move(shared));
  return result;
}

Result<std::optional<size_t>> find_first_commit(TreeStore& trees, size_t count,
                                                const std::function<Checker(TreeStore&)>& make) {
  using Found = std::optional<size_t>;
  Checker here = make(trees);
  // Most answers lie near the start: threads pay only past it.
  size_t lead = std::min(count, kFirstLead);
  for (size_t i = 0; i < lead; ++i) {
    if (i % kBlock == 0 && stop_requested()) return stopped_error();
    GN_ASSIGN(r, here(i));
    if (r) return Found(i);
  }
  unsigned workers = cores_at_most(kMaxReadingWorkers);
  const char* path = nullptr;
  if (count - lead >= kParallelMinCommits && workers > 1 && trees.mostly_packed())
    path = worker_open_path(trees.repo());
  if (path == nullptr) {
    for (size_t i = lead; i < count; ++i) {
      if (i % kBlock == 0 && stop_requested()) return stopped_error();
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
      if (from >= count || from > found.load(std::memory_order_relaxed) || stop_requested()) return;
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
  run_on_workers(trees, path, workers - 1, worker_budget(trees, workers - 1),
                 [&](TreeStore& store) { work(&store == &trees ? here : make(store)); });
  if (stop_requested()) return stopped_error();
  size_t hit = found.load();
  for (size_t i = lead; i < count && i < hit; ++i) {
    if (failed[i] == 0) continue;
    GN_ASSIGN(r, here(i));
    if (r) return Found(i);
  }
  return hit == kNotFound ? Found() : Found(hit);
}

}  // namespace gn::history
