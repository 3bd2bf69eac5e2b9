// Threads and memory of the engine's passes: plain threads (no Node-API),
// and the memory they leave behind given back to the system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/result.h"

namespace gn::history {

// The stop flag of the task running on this thread: the task runner sets
// it, run_threads hands it to the threads of a pass, and environment
// teardown raises it. The long loops read it once per block and end the
// query with stopped_error() (never delivered: its environment is gone).
void set_stop_flag(const std::atomic<bool>* flag);
bool stop_requested();
GitError stopped_error();

// Hands the memory of the threaded passes queries ran back to the system
// once no query has run for a second (see release_free_memory): glibc keeps
// what worker threads freed in their arenas otherwise, gigabytes after a
// burst of bulk queries. One per query, on the query's thread.
class TrimAfterThreads {
 public:
  TrimAfterThreads();
  ~TrimAfterThreads();
  TrimAfterThreads(const TrimAfterThreads&) = delete;
  TrimAfterThreads& operator=(const TrimAfterThreads&) = delete;

 private:
  uint64_t passes_;
};

// Runs `fn(t)` for every t below `count`: t = 0 on the calling thread once
// the others are started on threads of their own; returns when every one
// has returned. A thread that cannot be started leaves its t (and those
// after it) undone: callers share work so that others, or a later pass, do
// it.
void run_threads(unsigned count, const std::function<void(unsigned)>& fn);

// Threads started as the work asks for them: `fn(t)` runs here (t = 0)
// and, for each add() that finds room below `most`, on a thread of its own
// (t = 1, 2, ...), with this thread's stop flag. Work whose parallelism
// shows only as it goes (branches met while following a history) then
// pays for no thread it cannot use. Returns when every one has returned;
// add() may be called from any of them.
class GrowingThreads {
 public:
  GrowingThreads(unsigned most, std::function<void(unsigned)> fn);
  ~GrowingThreads();
  GrowingThreads(const GrowingThreads&) = delete;
  GrowingThreads& operator=(const GrowingThreads&) = delete;
  // Runs fn(0) here, then waits for every thread added.
  void run();
  // Starts one more thread; false when `most` run already or none starts.
  bool add();
  unsigned started() const { return started_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<unsigned> started_{1};
};

// Work its takers add to as they go (the branches a history walk meets,
// the directories a listing finds): a taker with nothing to take waits
// while others work, since they may add more, and the work is over once
// nothing is queued and no one works (or the query stopped).
template <class T>
class GrowingWork {
 public:
  void push(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(std::move(item));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return todo_.size();
  }
  // The newest item; false once the work is over. Each item taken is
  // followed by done().
  bool take(T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    while (todo_.empty() && busy_ > 0) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      cv_.wait(lock);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (todo_.empty() || stop_requested()) {
      cv_.notify_all();
      return false;
    }
    // More left: wake the next taker.
    if (todo_.size() > 1 && waiting() > 0) cv_.notify_one();
    out = std::move(todo_.back());
    todo_.pop_back();
    ++busy_;
    return true;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--busy_ == 0 && todo_.empty()) cv_.notify_all();
  }
  // Adds [from, to); true when a taker waited for it.
  template <class It>
  bool give(It from, It to) {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.insert(todo_.end(), from, to);
    bool woken = waiting() > 0;
    if (woken) cv_.notify_one();
    return woken;
  }
  // Takers waiting (read without the lock: a hint).
  unsigned waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> todo_;
  unsigned busy_ = 0;
  std::atomic<unsigned> waiting_{0};
};

// The processors there are (at least one), at most `at_most`.
unsigned cores_at_most(unsigned at_most);

// Threads for `work` items when each thread should have at least
// `per_thread` of them: at least one, at most cores_at_most(at_most).
unsigned threads_for(size_t work, size_t per_thread, unsigned at_most);

// Runs `fn(t, from, to)` over [0, total) in runs of `chunk`, on `threads`
// threads (see run_threads) that take runs as they come: the ones started
// first take more. `t` is the running thread's number.
void run_chunks(unsigned threads, size_t total, size_t chunk, const std::function<void(unsigned, size_t, size_t)>& fn);

// Hands the memory freed after a large pass back to the system where the
// allocator keeps it otherwise (glibc's per-thread arenas), soon after
// the call, on a thread of its own.
void release_free_memory();

// Lets go of `keep` on a thread of its own (freeing large mapped sets costs
// the caller otherwise), or here when no thread starts.
void release_later(std::shared_ptr<const void> keep);

// Runs `fn` on a thread of its own that may outlive its caller, with a stop
// flag of its own (which the threads of its passes share); false, `fn` not
// run, when no thread starts.
bool run_in_background(std::function<void()> fn);
// Raises the stop flag of everything run_in_background runs and waits (a
// few seconds at most) until it has ended: environment teardown, after
// which nothing of the module may still run. Work so stopped is not lost:
// what it would have given is made again when asked.
void stop_background_work();

// Readies the calling thread's share of the heap for about `bytes` of
// allocations (see parallel.cpp).
void prime_thread_heap(size_t bytes);

}  // namespace gn::history
