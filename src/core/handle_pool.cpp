#include "core/handle_pool.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace gn {

namespace {

// A few handles: enough for libuv's pool and a little more.
constexpr size_t kMaxIdle = 8;
// An idle handle holds its packs mapped and their files open: let go of it
// once no task has wanted it for a while.
constexpr auto kMaxIdleTime = std::chrono::seconds(5);

struct Idle {
  std::string key;
  OpenStamp stamp;
  RepoHandle repo;
  std::chrono::steady_clock::time_point since;
};

struct Pool {
  std::mutex mu;
  std::vector<Idle> idle;
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> opened{0};
  bool sweeping = false;  // under mu

  // Under mu; frees outside it (a handle's free unmaps its packs).
  void take_stale(std::vector<RepoHandle>& out) {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < idle.size();) {
      if (now - idle[i].since > kMaxIdleTime) {
        out.push_back(std::move(idle[i].repo));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
};

Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

// Idle handles are let go of after kMaxIdleTime even when no task comes:
// one sweeper at a time, while any is idle.
void sweep_later(Pool& p) {
  if (p.sweeping) return;
  p.sweeping = true;
  try {
    std::thread([&p] {
      while (true) {
        std::this_thread::sleep_for(kMaxIdleTime);
        std::vector<RepoHandle> stale;
        std::lock_guard<std::mutex> lock(p.mu);
        p.take_stale(stale);
        if (p.idle.empty()) {
          p.sweeping = false;
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    p.sweeping = false;
  }
}

uint64_t nanos(const struct timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec; }

}  // namespace

bool OpenStamp::operator==(const OpenStamp& o) const {
  return poolable == o.poolable && std::memcmp(parts, o.parts, sizeof parts) == 0;
}

OpenStamp open_stamp_of(const std::string& gitdir) {
  OpenStamp s;
  if (gitdir.empty() || gitdir.back() != '/') return s;
  struct stat st;
  // A linked worktree reads its config from elsewhere; grafts are read at
  // open only: neither is pooled.
  if (::stat((gitdir + "commondir").c_str(), &st) == 0 || ::stat((gitdir + "info/grafts").c_str(), &st) == 0) return s;
  if (::stat(gitdir.c_str(), &st) != 0) return s;
  s.parts[0] = st.st_dev;
  s.parts[1] = st.st_ino;
  if (::stat((gitdir + "config").c_str(), &st) != 0) return s;
  s.parts[2] = st.st_ino;
  s.parts[3] = static_cast<uint64_t>(st.st_size);
  s.parts[4] = nanos(st.st_mtim);
  s.parts[5] = nanos(st.st_ctim);
  if (::stat((gitdir + "objects/pack").c_str(), &st) == 0) {
    s.parts[6] = st.st_ino;
    s.parts[7] = nanos(st.st_mtim);
    s.parts[8] = nanos(st.st_ctim);
  }
  s.poolable = true;
  return s;
}

RepoHandle take_pooled_repository(const std::string& key, const OpenStamp& now) {
  if (!now.poolable) return nullptr;
  Pool& p = pool();
  RepoHandle got;
  std::vector<RepoHandle> stale;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.take_stale(stale);
    // The newest first: its caches are the warmest.
    for (size_t i = p.idle.size(); i-- > 0;) {
      if (p.idle[i].key != key) continue;
      if (p.idle[i].stamp == now) {
        got = std::move(p.idle[i].repo);
        p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      // Opened before something changed: never fit again.
      stale.push_back(std::move(p.idle[i].repo));
      p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  (got ? p.reused : p.opened).fetch_add(1, std::memory_order_relaxed);
  return got;
}

void give_back_repository(std::string key, const OpenStamp& stamp, RepoHandle repo) {
  if (!repo || !stamp.poolable) return;
  Pool& p = pool();
  std::vector<RepoHandle> stale;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.take_stale(stale);
    if (p.idle.size() >= kMaxIdle) {
      stale.push_back(std::move(p.idle.front().repo));
      p.idle.erase(p.idle.begin());
    }
    p.idle.push_back(Idle{std::move(key), stamp, std::move(repo), std::chrono::steady_clock::now()});
    sweep_later(p);
  }
}

void drop_pooled_repositories() {
  Pool& p = pool();
  std::vector<Idle> all;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    all.swap(p.idle);
  }
}

HandlePoolCounts handle_pool_counts() {
  Pool& p = pool();
  HandlePoolCounts c;
  c.reused = p.reused.load(std::memory_order_relaxed);
  c.opened = p.opened.load(std::memory_order_relaxed);
  return c;
}

}  // namespace gn
