#include "history/store/counters.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace gn::history {

namespace {

struct Counters {
  std::atomic<uint64_t> objects[kSources] = {};
  std::atomic<uint64_t> level_two_answers{0};
  std::atomic<uint64_t> level_two_builds{0};
  std::atomic<uint64_t> walks{0};
  std::atomic<uint64_t> trims_after_threads{0};
  std::atomic<uint64_t> graph_levels{0};
  std::atomic<uint64_t> graph_ignored{0};
  std::atomic<uint64_t> graph_commits{0};
  std::atomic<uint64_t> bloom_skips{0};
  std::atomic<uint64_t> bloom_compares{0};
  std::atomic<uint64_t> early_walks{0};
  std::atomic<uint64_t> filtered_walks{0};
  std::atomic<uint64_t> shared_trees{0};
  std::atomic<uint64_t> pass_shared_trees{0};
  std::atomic<uint64_t> partial_answers{0};
  std::atomic<uint64_t> commits_read_whole{0};
  std::atomic<uint64_t> entries_equal_by_bytes{0};
  std::atomic<uint64_t> background_builds{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

// Inflates are counted per entry on many threads at once: each thread adds
// to its own counts (no shared cache line), folded into the totals when it
// ends. The registry is never destroyed, as threads may end after exit
// starts.
struct ThreadInflates;
struct InflateRegistry {
  std::mutex mu;
  std::vector<ThreadInflates*> live;
  uint64_t whole = 0, stream = 0;  // of threads that ended
};
InflateRegistry& inflate_registry() {
  static InflateRegistry* r = new InflateRegistry;
  return *r;
}
struct ThreadInflates {
  std::atomic<uint64_t> whole{0}, stream{0};
  ThreadInflates() {
    InflateRegistry& r = inflate_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.push_back(this);
  }
  ~ThreadInflates() {
    InflateRegistry& r = inflate_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.whole += whole.load(std::memory_order_relaxed);
    r.stream += stream.load(std::memory_order_relaxed);
    for (auto& t : r.live) {
      if (t == this) {
        t = r.live.back();
        r.live.pop_back();
        break;
      }
    }
  }
};
thread_local ThreadInflates thread_inflates;

}  // namespace

StoreCounts store_counts() {
  Counters& c = counters();
  StoreCounts out;
  for (size_t i = 0; i < kSources; ++i) out.objects[i] = c.objects[i].load(std::memory_order_relaxed);
  out.level_two_answers = c.level_two_answers.load(std::memory_order_relaxed);
  out.level_two_builds = c.level_two_builds.load(std::memory_order_relaxed);
  out.walks = c.walks.load(std::memory_order_relaxed);
  out.trims_after_threads = c.trims_after_threads.load(std::memory_order_relaxed);
  out.graph_levels = c.graph_levels.load(std::memory_order_relaxed);
  out.graph_ignored = c.graph_ignored.load(std::memory_order_relaxed);
  out.graph_commits = c.graph_commits.load(std::memory_order_relaxed);
  out.bloom_skips = c.bloom_skips.load(std::memory_order_relaxed);
  out.bloom_compares = c.bloom_compares.load(std::memory_order_relaxed);
  out.early_walks = c.early_walks.load(std::memory_order_relaxed);
  out.filtered_walks = c.filtered_walks.load(std::memory_order_relaxed);
  out.shared_trees = c.shared_trees.load(std::memory_order_relaxed);
  out.pass_shared_trees = c.pass_shared_trees.load(std::memory_order_relaxed);
  {
    InflateRegistry& r = inflate_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    out.inflated_whole = r.whole;
    out.inflated_stream = r.stream;
    for (const ThreadInflates* t : r.live) {
      out.inflated_whole += t->whole.load(std::memory_order_relaxed);
      out.inflated_stream += t->stream.load(std::memory_order_relaxed);
    }
  }
  out.partial_answers = c.partial_answers.load(std::memory_order_relaxed);
  out.commits_read_whole = c.commits_read_whole.load(std::memory_order_relaxed);
  out.entries_equal_by_bytes = c.entries_equal_by_bytes.load(std::memory_order_relaxed);
  out.background_builds = c.background_builds.load(std::memory_order_relaxed);
  return out;
}

void count_objects(Source s, uint64_t n) {
  if (n != 0) counters().objects[static_cast<size_t>(s)].fetch_add(n, std::memory_order_relaxed);
}
void count_level_two_answer() { counters().level_two_answers.fetch_add(1, std::memory_order_relaxed); }
void count_level_two_build() { counters().level_two_builds.fetch_add(1, std::memory_order_relaxed); }
void count_walk() { counters().walks.fetch_add(1, std::memory_order_relaxed); }
void count_trim_after_threads() { counters().trims_after_threads.fetch_add(1, std::memory_order_relaxed); }
void count_graph_level(uint64_t commits) {
  counters().graph_levels.fetch_add(1, std::memory_order_relaxed);
  counters().graph_commits.fetch_add(commits, std::memory_order_relaxed);
}
void count_early_walk() { counters().early_walks.fetch_add(1, std::memory_order_relaxed); }
void count_filtered_walk() { counters().filtered_walks.fetch_add(1, std::memory_order_relaxed); }
void count_shared_trees(uint64_t n) { counters().shared_trees.fetch_add(n, std::memory_order_relaxed); }
void count_pass_shared_trees(uint64_t n) { counters().pass_shared_trees.fetch_add(n, std::memory_order_relaxed); }
void count_inflated(uint64_t whole, uint64_t stream) {
  // Only this thread writes its counts: a plain add, published for readers.
  ThreadInflates& t = thread_inflates;
  if (whole != 0) t.whole.store(t.whole.load(std::memory_order_relaxed) + whole, std::memory_order_relaxed);
  if (stream != 0) t.stream.store(t.stream.load(std::memory_order_relaxed) + stream, std::memory_order_relaxed);
}
void count_partial_answer() { counters().partial_answers.fetch_add(1, std::memory_order_relaxed); }
void count_entries_equal_by_bytes(uint64_t n) {
  counters().entries_equal_by_bytes.fetch_add(n, std::memory_order_relaxed);
}
void count_commits_read_whole(uint64_t n) { counters().commits_read_whole.fetch_add(n, std::memory_order_relaxed); }
void count_background_build() { counters().background_builds.fetch_add(1, std::memory_order_relaxed); }
void count_graph_ignored() { counters().graph_ignored.fetch_add(1, std::memory_order_relaxed); }
void count_bloom(uint64_t skips, uint64_t compares) {
  counters().bloom_skips.fetch_add(skips, std::memory_order_relaxed);
  counters().bloom_compares.fetch_add(compares, std::memory_order_relaxed);
}

}  // namespace gn::history
