/*
 * Lets successive queries from one HEAD go over a single recorded walk instead of starting anew. A
 * query takes the repository's cache out of a process-wide list, reads commits by position, the
 * recorded ones first, and gives the cache back. While taken it is absent from the list, so the
 * mutex guards the list and not the walks. A cache is reused only while HEAD, the git directory
 * and the stamps of the shallow and grafts files all match.
 */
#include "history/walk_cache.h"

#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace gn {

namespace history {

Result<std::optional<uint32_t>> RecordedWalk::at(size_t i) {
  // Each call reads at most one further commit, so `i` may be at most emitted.size(): with 3
  // recorded, at(2) replays the third and at(3) reads and records the fourth.
  if (i < emitted.size()) return std::optional<uint32_t>(emitted[i]);
  if (done) return std::optional<uint32_t>();
  auto next = walk.next();
  if (!next.ok()) return std::move(next).error();
  if (!*next) {
    done = true;
    return std::optional<uint32_t>();
  }
  emitted.push_back(**next);
  return next;
}

namespace {

FileStamp stamp_of(const std::string& file) {
  FileStamp f;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return f;
}

// A cache beyond this many commits is not kept.
constexpr size_t kWalkCacheMaxCommits = size_t{1} << 19;
constexpr size_t kWalkCacheMaxRepos = 4;

std::mutex walk_caches_mu;
// Callers hold walk_caches_mu. The list is never destroyed, so no cached walk is torn down at
// process exit.
std::vector<std::pair<git_repository*, std::unique_ptr<WalkCache>>>& walk_caches() {
  static auto* caches = new std::vector<std::pair<git_repository*, std::unique_ptr<WalkCache>>>();
  return *caches;
}

struct Stamps {
  std::string gitdir;
  FileStamp shallow, grafts;
};

Stamps stamps_of(git_repository* repo) {
  Stamps s;
  const char* path = git_repository_path(repo);
  const char* common = git_repository_commondir(repo);
  if (path != nullptr) {
    s.gitdir = path;
    s.shallow = stamp_of(s.gitdir + "shallow");
  }
  if (common != nullptr) s.grafts = stamp_of(std::string(common) + "info/grafts");
  return s;
}

}  // namespace

Result<std::unique_ptr<WalkCache>> take_walk_cache(git_repository* repo, const git_oid& head) {
  // Stamped before the walk starts: a file replaced while the walk runs then differs from its
  // stamp at the next take.
  Stamps now = stamps_of(repo);
  std::unique_ptr<WalkCache> c;
  {
    std::lock_guard<std::mutex> lock(walk_caches_mu);
    auto& all = walk_caches();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->first != repo) continue;
      c = std::move(it->second);
      all.erase(it);
      break;
    }
  }
  if (c && oid_eq(c->head, head) && c->gitdir == now.gitdir && c->shallow == now.shallow && c->grafts == now.grafts) {
    return c;
  }
  // A stale cache is freed by this assignment, after the lock is released.
  c = std::make_unique<WalkCache>(repo);
  git_oid_cpy(&c->head, &head);
  c->gitdir = std::move(now.gitdir);
  c->shallow = now.shallow;
  c->grafts = now.grafts;
  GN_TRY(c->walk.start(head));
  return c;
}

void give_back_walk_cache(git_repository* repo, std::unique_ptr<WalkCache> c) {
  if (c->g.size() > kWalkCacheMaxCommits) return;
  std::lock_guard<std::mutex> lock(walk_caches_mu);
  auto& all = walk_caches();
  // Another query may have given one back meanwhile; the newer replaces it, keeping one per
  // handle. Doing this before the limit check spares the other repositories' caches.
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->first == repo) {
      all.erase(it);
      break;
    }
  }
  if (all.size() >= kWalkCacheMaxRepos) all.erase(all.begin());
  all.emplace_back(repo, std::move(c));
}

}  // namespace history

void history_cache_drop(git_repository* repo) {
  // Declared before the lock, so destroyed after it: the walk is freed with the mutex already
  // released.
  std::unique_ptr<history::WalkCache> dropped;
  std::lock_guard<std::mutex> lock(history::walk_caches_mu);
  auto& all = history::walk_caches();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->first != repo) continue;
    dropped = std::move(it->second);
    all.erase(it);
    break;
  }
}

}  // namespace gn
