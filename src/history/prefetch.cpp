#include "history/prefetch.h"

#include <git2/sys/errors.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "history/store/open.h"
#include "history/store/pack_reader.h"
#include "history/store/threads.h"

// libgit2's own entry for objects read elsewhere (scripts/patches/libgit2).
extern "C" int git_odb__cache_object(git_odb* db, const git_oid* id, git_object_t type, const void* data, size_t len,
                                     int parse);

namespace gn::history {

namespace {

// Index entries a thread takes at least (below it starting threads costs
// more than it saves), threads at most, and entries taken at a time.
constexpr size_t kEntriesPerThread = 8192;
constexpr unsigned kMaxThreads = 16;
constexpr size_t kChunk = 1024;
// Packs with more objects than this are left alone: their commits would
// outgrow libgit2's cache, which then drops entries at random.
constexpr size_t kMaxEntries = size_t{4} << 20;

// The read-ahead takes every commit of the packs, and a walk from HEAD often
// needs half of them or fewer (other branches, tags, and what they reach):
// on one processor it costs more than the walk reading what it needs (on a
// busy machine its threads still get a larger share of it than the walk's
// one thread would).
std::atomic<uint64_t> handed_over{0};
std::atomic<uint64_t> skipped{0};

}  // namespace

unsigned usable_processors() {
#if defined(__linux__) || defined(__FreeBSD__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return cores_at_most(UINT32_MAX);
}

bool read_ahead_pays(unsigned processors) { return processors >= 2; }

size_t prefetch_packed_commits(git_repository* repo) {
  if (!read_ahead_pays(usable_processors())) {
    skipped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::shared_ptr<const PackSet> packs = open_packs(repo);
  if (!packs) return 0;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) < 0) {
    git_error_clear();
    return 0;
  }
  const auto& list = packs->packs();
  std::vector<size_t> first;
  size_t total = 0;
  for (const auto& p : list) {
    first.push_back(total);
    total += p.count;
  }
  if (total == 0 || total > kMaxEntries) {
    git_odb_free(odb);
    return 0;
  }
  unsigned threads = threads_for(total, kEntriesPerThread, kMaxThreads);
  struct Share {
    std::unique_ptr<PackReader> reader;
    std::vector<char> data;
    size_t stored = 0;
  };
  std::vector<Share> parts(threads);
  auto read_share = [&](Share& part, size_t from, size_t to) {
    if (!part.reader) part.reader = std::make_unique<PackReader>(packs, 0);
    size_t k = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), from) - first.begin() - 1);
    for (size_t e = from; e < to; ++e) {
      while (k + 1 < list.size() && e >= first[k + 1]) ++k;
      git_oid id;
      uint64_t offset = 0;
      int stored = 0;
      if (!packs->entry(k, static_cast<uint32_t>(e - first[k]), id, offset, stored) || stored != GIT_OBJECT_COMMIT) {
        continue;
      }
      git_object_t type = GIT_OBJECT_INVALID;
      if (!part.reader->read_whole(k, offset, id, part.data, type) || type != GIT_OBJECT_COMMIT) continue;
      // Parsed here, once, as the lookups after the walk would parse it.
      if (git_odb__cache_object(odb, &id, type, part.data.data(), part.data.size(), 1) < 0) {
        git_error_clear();
        continue;
      }
      ++part.stored;
    }
  };
  // Memory running out ends the read-ahead: what is not in the cache then is
  // read by libgit2 as before.
  std::atomic<bool> short_of_memory{false};
  run_chunks(threads, total, kChunk, [&](unsigned t, size_t from, size_t to) noexcept {
    if (short_of_memory.load(std::memory_order_relaxed)) return;
    try {
      read_share(parts[t], from, to);
    } catch (const std::bad_alloc&) {
      short_of_memory.store(true, std::memory_order_relaxed);
    }
  });
  git_odb_free(odb);
  size_t n = 0;
  for (const Share& part : parts) n += part.stored;
  handed_over.fetch_add(n, std::memory_order_relaxed);
  return n;
}

uint64_t prefetched_commit_count() { return handed_over.load(std::memory_order_relaxed); }

uint64_t prefetch_skipped_count() { return skipped.load(std::memory_order_relaxed); }

}  // namespace gn::history
