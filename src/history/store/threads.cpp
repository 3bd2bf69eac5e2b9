#include "history/store/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "history/store/counters.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace gn::history {

namespace {

// Passes of this thread that ran on other threads too.
thread_local uint64_t threaded_passes = 0;

thread_local const std::atomic<bool>* tls_stop = nullptr;

// Queries running and queries begun, and whether one that ran threads
// ended since the last trim. The trim waits for a quiet second: trimming
// between the queries of a burst would take the arenas' locks from under
// the running ones and hand back pages the next one faults in again.
std::atomic<uint32_t> running_queries{0};
std::atomic<uint64_t> queries_begun{0};
std::atomic<bool> threads_ran{false};
std::atomic<bool> trim_waiting{false};

void trim_when_quiet() {
  if (trim_waiting.exchange(true)) return;
  try {
    std::thread([] {
      while (true) {
        uint64_t begun = queries_begun.load(std::memory_order_acquire);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (running_queries.load(std::memory_order_acquire) == 0 &&
            queries_begun.load(std::memory_order_acquire) == begun) {
          break;
        }
      }
      trim_waiting.store(false);
      release_free_memory();
    }).detach();
  } catch (const std::system_error&) {
    trim_waiting.store(false);
    release_free_memory();
  }
}

}  // namespace

void set_stop_flag(const std::atomic<bool>* flag) { tls_stop = flag; }

bool stop_requested() { return tls_stop != nullptr && tls_stop->load(std::memory_order_relaxed); }

GitError stopped_error() { return GitError{"The operation was cancelled", GitErrorCode::GenericError}; }

TrimAfterThreads::TrimAfterThreads() : passes_(threaded_passes) {
  queries_begun.fetch_add(1, std::memory_order_acq_rel);
  running_queries.fetch_add(1, std::memory_order_acq_rel);
}

TrimAfterThreads::~TrimAfterThreads() {
  if (threaded_passes != passes_) threads_ran.store(true, std::memory_order_release);
  if (running_queries.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!threads_ran.exchange(false, std::memory_order_acq_rel)) return;
  count_trim_after_threads();
  trim_when_quiet();
}

void run_threads(unsigned count, const std::function<void(unsigned)>& fn) {
  if (count == 0) return;
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (unsigned t = 1; t < count; ++t) {
    try {
      threads.emplace_back([&fn, t, stop = tls_stop] {
        tls_stop = stop;
        fn(t);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (!threads.empty()) ++threaded_passes;
  fn(0);
  for (std::thread& th : threads) th.join();
}

struct GrowingThreads::Impl {
  unsigned most;
  std::function<void(unsigned)> fn;
  const std::atomic<bool>* stop;
  std::mutex mu;
  std::vector<std::thread> threads;
};

GrowingThreads::GrowingThreads(unsigned most, std::function<void(unsigned)> fn) : impl_(std::make_unique<Impl>()) {
  impl_->most = std::max(most, 1u);
  impl_->fn = std::move(fn);
  impl_->stop = tls_stop;
}

GrowingThreads::~GrowingThreads() = default;

bool GrowingThreads::add() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  unsigned t = started_.load(std::memory_order_relaxed);
  if (t >= m.most) return false;
  try {
    m.threads.emplace_back([this, t] {
      tls_stop = impl_->stop;
      impl_->fn(t);
    });
  } catch (const std::system_error&) {
    // No more: the running ones do the rest.
    m.most = t;
    return false;
  }
  started_.store(t + 1, std::memory_order_relaxed);
  return true;
}

void GrowingThreads::run() {
  Impl& m = *impl_;
  m.fn(0);
  // A thread adds others only while it runs, so once every thread listed
  // has been joined, none is left.
  for (size_t joined = 0;; ++joined) {
    std::thread next;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (joined == m.threads.size()) break;
      next = std::move(m.threads[joined]);
    }
    next.join();
  }
  if (!m.threads.empty()) ++threaded_passes;
}

unsigned cores_at_most(unsigned at_most) {
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(1u, std::min(hw == 0 ? 1u : hw, at_most));
}

unsigned threads_for(size_t work, size_t per_thread, unsigned at_most) {
  size_t wanted = std::max<size_t>(1, work / per_thread);
  return static_cast<unsigned>(std::min<size_t>(wanted, cores_at_most(at_most)));
}

void run_chunks(unsigned threads, size_t total, size_t chunk, const std::function<void(unsigned, size_t, size_t)>& fn) {
  std::atomic<size_t> next{0};
  run_threads(threads, [&](unsigned t) {
    while (true) {
      size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
      if (from >= total || stop_requested()) return;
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

namespace {

// The runs of run_in_background: never destroyed, since one may end while
// the process exits.
struct Background {
  std::mutex mu;
  std::condition_variable ended;
  std::list<std::atomic<bool>> flags;
};
Background& background() {
  static auto* b = new Background();
  return *b;
}

}  // namespace

bool run_in_background(std::function<void()> fn) {
  Background& b = background();
  std::list<std::atomic<bool>>::iterator flag;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    flag = b.flags.emplace(b.flags.end(), false);
  }
  try {
    std::thread([fn = std::move(fn), flag]() mutable {
      tls_stop = &*flag;
      {
        // Whatever it holds goes before it counts as ended.
        std::function<void()> job = std::move(fn);
        job();
      }
      tls_stop = nullptr;
      Background& b = background();
      std::lock_guard<std::mutex> lock(b.mu);
      b.flags.erase(flag);
      b.ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(b.mu);
    b.flags.erase(flag);
    return false;
  }
  return true;
}

void stop_background_work() {
  Background& b = background();
  std::unique_lock<std::mutex> lock(b.mu);
  for (std::atomic<bool>& f : b.flags) f.store(true, std::memory_order_relaxed);
  // A pass reads its flag once per block of commits.
  b.ended.wait_for(lock, std::chrono::seconds(5), [&] { return b.flags.empty(); });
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
