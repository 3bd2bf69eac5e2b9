#include "history/store/counters.h"

#include <atomic>

namespace gn::history {

namespace {

struct Counters {
  std::atomic<uint64_t> objects[kSources] = {};
  std::atomic<uint64_t> level_two_answers{0};
  std::atomic<uint64_t> level_two_builds{0};
  std::atomic<uint64_t> walks{0};
  std::atomic<uint64_t> trims_after_threads{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

StoreCounts store_counts() {
  Counters& c = counters();
  StoreCounts out;
  for (size_t i = 0; i < kSources; ++i) out.objects[i] = c.objects[i].load(std::memory_order_relaxed);
  out.level_two_answers = c.level_two_answers.load(std::memory_order_relaxed);
  out.level_two_builds = c.level_two_builds.load(std::memory_order_relaxed);
  out.walks = c.walks.load(std::memory_order_relaxed);
  out.trims_after_threads = c.trims_after_threads.load(std::memory_order_relaxed);
  return out;
}

void count_objects(Source s, uint64_t n) {
  if (n != 0) counters().objects[static_cast<size_t>(s)].fetch_add(n, std::memory_order_relaxed);
}
void count_level_two_answer() { counters().level_two_answers.fetch_add(1, std::memory_order_relaxed); }
void count_level_two_build() { counters().level_two_builds.fetch_add(1, std::memory_order_relaxed); }
void count_walk() { counters().walks.fetch_add(1, std::memory_order_relaxed); }
void count_trim_after_threads() { counters().trims_after_threads.fetch_add(1, std::memory_order_relaxed); }

}  // namespace gn::history
