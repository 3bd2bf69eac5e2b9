#include "history/blame_ahead.h"

#include <git2/sys/errors.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history/prefetch.h"
#include "history/store/codec.h"
#include "history/store/oid.h"
#include "history/store/open.h"
#include "history/store/pack_reader.h"
#include "history/store/threads.h"
#include "history/walk_order.h"

// libgit2's own entries for objects read elsewhere (scripts/patches/libgit2).
extern "C" int git_odb__cache_object(git_odb* db, const git_oid* id, git_object_t type, const void* data, size_t len,
                                     int parse);
extern "C" git_object* git_odb__cached_parsed(git_odb* db, const git_oid* id);
extern "C" void (*git_blame__rename_followed)(const git_oid* parent, const char* path);
extern "C" int git_odb__hand_ahead(git_odb* db, const git_oid* id, git_object_t type, const void* data, size_t len,
                                   size_t max_bytes);
extern "C" void git_odb__clear_ahead(git_odb* db);

namespace gn::history {

namespace {

// The reader's delta-base cache: consecutive versions of a tree are deltas
// of each other.
constexpr size_t kDeltaCache = size_t{16} << 20;
// The file's versions held for the blame's reads at most, and how long the
// blobs' threads wait for the blame to take one when that many are held:
// past it those held are ones the blame has gone past.
constexpr size_t kBlobBytesAhead = size_t{64} << 20;
constexpr auto kBlobWait = std::chrono::milliseconds(1);
constexpr int kBlobWaits = 20;
// Reading a version of the file costs about what the blame's diff of it
// costs: two threads keep ahead of it. Checking an object against its id
// and parsing it cost the walk more than finding its way: two threads do
// that, taking up to this many objects from the walk (which checks them
// itself beyond that).
constexpr unsigned kHelpersOfAKind = 2;
constexpr size_t kChecksWaiting = 1024;
constexpr size_t kCheckBytesWaiting = size_t{64} << 20;

std::atomic<uint64_t> started{0};
std::atomic<uint64_t> skipped{0};
std::atomic<uint64_t> commits_walked{0};
std::atomic<uint64_t> handed_over{0};
std::atomic<uint64_t> found_cached{0};
std::atomic<uint64_t> blobs_handed{0};

bool has_grafts(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return true;
  struct stat st;
  return ::stat((std::string(common) + "info/grafts").c_str(), &st) == 0;
}

// An entry of a tree in its raw form ("<octal mode> <name>\0<id>"), found by
// name; false when absent or the tree is not plain.
bool raw_entry(const char* p, size_t len, std::string_view name, git_oid& id, bool& is_tree) {
  const char* end = p + len;
  while (p < end) {
    const char* sp = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
    if (sp == nullptr) return false;
    const char* nm = sp + 1;
    const char* nul = static_cast<const char*>(std::memchr(nm, 0, static_cast<size_t>(end - nm)));
    if (nul == nullptr || end - (nul + 1) < GIT_OID_SHA1_SIZE) return false;
    if (static_cast<size_t>(nul - nm) == name.size() && std::memcmp(nm, name.data(), name.size()) == 0) {
      std::memset(&id, 0, sizeof id);
      std::memcpy(id.id, nul + 1, GIT_OID_SHA1_SIZE);
      is_tree = sp - p == 5 && std::memcmp(p, "40000", 5) == 0;
      return true;
    }
    p = nul + 1 + GIT_OID_SHA1_SIZE;
  }
  return false;
}

// Work handed from the walk to helper threads (under the state's lock).
template <class Item>
struct WorkQueue {
  std::deque<Item> items;
  std::condition_variable told;
  size_t bytes = 0;      // of the items, where they count them
  unsigned busy = 0;     // items taken and not done yet
  unsigned workers = 0;  // threads serving it
  // Nothing left to do, or no one to do it.
  bool drained() const { return workers == 0 || (items.empty() && busy == 0); }
};

}  // namespace

struct BlameReadAhead::State {
  git_odb* odb = nullptr;
  std::shared_ptr<const PackSet> packs;
  std::unique_ptr<PackReader> reader;
  git_oid newest{};
  git_oid oldest{};
  bool has_oldest = false;
  bool first_parent = false;

  // Stop, and the renames the blame followed, told on its thread.
  std::mutex lock;
  std::condition_variable told;
  std::condition_variable idle_now;
  bool stop = false;
  bool idle = false;
  std::vector<std::pair<git_oid, std::string>> renames;

  struct Commit {
    git_oid tree{};
    int64_t time = 0;
    std::vector<git_oid> parents;
  };
  // What the path's component at each level is in the trees met so far.
  struct Found {
    bool present = false;
    bool is_tree = false;
    git_oid id{};
  };
  // One path the file had, with the commits met on it.
  struct Path {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::unordered_map<git_oid, Found, OidHash, OidEq>> memo;
    std::unordered_map<git_oid, uint32_t, OidHash, OidEq> known;
  };
  std::vector<std::unique_ptr<Path>> paths;
  std::vector<char> data;
  // The versions of the file for the blobs' threads to read, with their readers.
  WorkQueue<git_oid> blobs_wanted;
  std::condition_variable paced;  // a blob's thread waiting for room
  std::vector<std::unique_ptr<PackReader>> blob_readers;
  // The objects read for the walk, for the checking threads to check and
  // hand over.
  struct Check {
    git_oid id;
    git_object_t type;
    std::vector<char> bytes;
  };
  WorkQueue<Check> to_check;

  ~State() { git_odb_free(odb); }

  bool stopping() {
    std::lock_guard<std::mutex> hold(lock);
    return stop;
  }

  // The path of that text, or null when it has an empty component.
  Path* path_of(const std::string& text) {
    for (auto& p : paths) {
      if (p->text == text) return p.get();
    }
    auto p = std::make_unique<Path>();
    p->text = text;
    for (size_t at = 0; at <= text.size();) {
      size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      if (slash == at) return nullptr;
      p->names.emplace_back(text, at, slash - at);
      at = slash + 1;
    }
    p->memo.resize(p->names.size());
    paths.push_back(std::move(p));
    return paths.back().get();
  }

  // Past this the cache drops entries at random to take new ones, which the
  // blame would then read again.
  static bool cache_full() {
    ssize_t used = 0, allowed = 0;
    if (git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &used, &allowed) < 0) return true;
    return used > allowed / 8 * 7;
  }

  // The object parsed in libgit2's cache, or read here (its bytes left in
  // `data`) and handed over while the cache has room; false when neither.
  bool fetch(const git_oid& id, git_object_t want, git_object*& cached) {
    cached = git_odb__cached_parsed(odb, &id);
    if (cached != nullptr) {
      found_cached.fetch_add(1, std::memory_order_relaxed);
      if (git_object_type(cached) == want) return true;
      git_object_free(cached);
      cached = nullptr;
      return false;
    }
    // What the walk reads shows it the way; it is checked before it is
    // handed over. Past the cache's room the walk goes on for the versions
    // of the file.
    git_object_t type = GIT_OBJECT_INVALID;
    if (!reader->read(id, data, type, false)) return read_elsewhere(id, want);
    if (type != want) return false;
    if (cache_full()) return true;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (to_check.workers > 0 && to_check.items.size() < kChecksWaiting &&
          to_check.bytes + data.size() <= kCheckBytesWaiting) {
        to_check.bytes += data.size();
        to_check.items.push_back(Check{id, type, data});
        to_check.told.notify_one();
        return true;
      }
    }
    check_and_hand(id, type, data);
    return true;
  }

  // An object our reader does not give (loose, or unusual) as libgit2's
  // object database reads it (checked there; safe beside the blame's
  // reads), handed over parsed.
  bool read_elsewhere(const git_oid& id, git_object_t want) {
    git_odb_object* o = nullptr;
    if (git_odb_read(&o, odb, &id) < 0) {
      git_error_clear();
      return false;
    }
    bool ok = git_odb_object_type(o) == want;
    if (ok) {
      const char* p = static_cast<const char*>(git_odb_object_data(o));
      data.assign(p, p + git_odb_object_size(o));
    }
    git_odb_object_free(o);
    if (!ok || cache_full()) return ok;
    if (git_odb__cache_object(odb, &id, want, data.data(), data.size(), 1) < 0) {
      git_error_clear();
      return true;
    }
    handed_over.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void check_and_hand(const git_oid& id, git_object_t type, const std::vector<char>& bytes) {
    if (!codec::verify(id, type, bytes.data(), bytes.size()) || cache_full()) return;
    if (git_odb__cache_object(odb, &id, type, bytes.data(), bytes.size(), 1) < 0) {
      git_error_clear();
      return;
    }
    handed_over.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes the queue's items one at a time (`took` runs under the lock)
  // and does `work` on each, until the read-ahead stops.
  template <class Item, class Took, class Work>
  void serve(WorkQueue<Item>& q, Took&& took, Work&& work) {
    while (true) {
      Item item;
      {
        std::unique_lock<std::mutex> hold(lock);
        if (q.items.empty() && q.busy == 0) idle_now.notify_all();
        q.told.wait(hold, [this, &q] { return stop || !q.items.empty(); });
        if (stop) return;
        ++q.busy;
        item = std::move(q.items.front());
        q.items.pop_front();
        took(item);
      }
      work(item);
      std::lock_guard<std::mutex> hold(lock);
      --q.busy;
    }
  }

  void check_objects() {
    serve(
        to_check, [this](const Check& c) { to_check.bytes -= c.bytes.size(); },
        [this](const Check& c) { check_and_hand(c.id, c.type, c.bytes); });
  }

  // The walk waits for a rename, and the helpers have done what it gave
  // them (what a queue without threads holds is dropped).
  bool quiet() const { return idle && renames.empty() && blobs_wanted.drained() && to_check.drained(); }

  // A version of the file the blame will read, for the blobs' thread.
  void want_blob(const git_oid& id) {
    std::lock_guard<std::mutex> hold(lock);
    if (blobs_wanted.workers == 0) return;
    blobs_wanted.items.push_back(id);
    blobs_wanted.told.notify_one();
  }

  // Each version of the file the walk met, read and held for the blame's
  // read of it, in the walk's order; on threads of their own, so that the
  // walk stays ahead and the blobs ahead of the blame.
  void hand_blobs(PackReader& reader) {
    std::vector<char> blob;
    serve(
        blobs_wanted, [](const git_oid&) {}, [&](const git_oid& id) { hand_blob(reader, id, blob); });
  }

  void hand_blob(PackReader& reader, const git_oid& id, std::vector<char>& blob) {
    git_object_t type = GIT_OBJECT_INVALID;
    // A large file's versions the blame reads itself, one at a time.
    if (!reader.read(id, blob, type) || type != GIT_OBJECT_BLOB || blob.size() > kBlobBytesAhead / 4) return;
    for (int waits = 0;; ++waits) {
      int rc = git_odb__hand_ahead(odb, &id, type, blob.data(), blob.size(), kBlobBytesAhead);
      if (rc == 0) blobs_handed.fetch_add(1, std::memory_order_relaxed);
      if (rc < 0) git_error_clear();
      if (rc <= 0) return;
      if (waits == kBlobWaits) {
        // Not one taken for so long: the blame has gone past them.
        git_odb__clear_ahead(odb);
        continue;
      }
      std::unique_lock<std::mutex> hold(lock);
      if (paced.wait_for(hold, kBlobWait, [this] { return stop; })) return;
    }
  }

  bool read_commit(const git_oid& id, Commit& out) {
    git_object* cached = nullptr;
    if (!fetch(id, GIT_OBJECT_COMMIT, cached)) return false;
    if (cached == nullptr) return parse_plain_commit(data.data(), data.size(), out.tree, out.time, out.parents);
    auto* c = reinterpret_cast<git_commit*>(cached);
    out.tree = *git_commit_tree_id(c);
    out.time = git_commit_time(c);
    out.parents.clear();
    for (unsigned i = 0, n = git_commit_parentcount(c); i < n; ++i) out.parents.push_back(*git_commit_parent_id(c, i));
    git_object_free(cached);
    return true;
  }

  Found component(Path& path, const git_oid& tree, size_t level) {
    auto& seen = path.memo[level];
    if (auto it = seen.find(tree); it != seen.end()) return it->second;
    Found f;
    git_object* cached = nullptr;
    if (fetch(tree, GIT_OBJECT_TREE, cached)) {
      const std::string& name = path.names[level];
      if (cached != nullptr) {
        if (const git_tree_entry* e = git_tree_entry_byname(reinterpret_cast<git_tree*>(cached), name.c_str())) {
          f.present = true;
          f.is_tree = git_tree_entry_type(e) == GIT_OBJECT_TREE;
          f.id = *git_tree_entry_id(e);
        }
        git_object_free(cached);
      } else {
        f.present = raw_entry(data.data(), data.size(), name, f.id, f.is_tree);
      }
    }
    seen.emplace(tree, f);
    return f;
  }

  // The blob at the path in the tree `root`, as far as our reads tell.
  bool blob_at(Path& path, const git_oid& root, git_oid& blob) {
    git_oid at = root;
    for (size_t level = 0; level < path.names.size(); ++level) {
      Found f = component(path, at, level);
      bool last = level + 1 == path.names.size();
      if (!f.present || f.is_tree == last) return false;
      at = f.id;
    }
    blob = at;
    return true;
  }

  void run(const std::string& path);
};

namespace {

// The read-ahead of the blame running on this thread, told of its renames.
thread_local BlameReadAhead::State* current = nullptr;

void rename_followed(const git_oid* parent, const char* path) {
  BlameReadAhead::State* s = current;
  if (s == nullptr || parent == nullptr || path == nullptr) return;
  try {
    std::lock_guard<std::mutex> hold(s->lock);
    s->renames.emplace_back(*parent, path);
  } catch (const std::bad_alloc&) {
    return;
  }
  s->told.notify_one();
}

// Set once as the module loads, before any blame runs.
struct RenameHook {
  RenameHook() { git_blame__rename_followed = &rename_followed; }
} rename_hook;

}  // namespace

// The blame's walk, as far as the commits and trees tell it: the newest
// commit first; a commit's lines go to the first parent holding the same
// blob, or else to every parent holding the path. Where no parent holds it,
// the walk waits for the blame to tell the path it had there.
void BlameReadAhead::State::run(const std::string& text) {
  struct Node {
    Commit commit;
    Path* path = nullptr;
    git_oid blob{};
    bool holds = false;
  };
  std::vector<Node> nodes;
  auto newer = [&nodes](uint32_t a, uint32_t b) { return nodes[a].commit.time < nodes[b].commit.time; };
  std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(newer)> queue(newer);
  // The commit on the path, and whether it was met before.
  auto visit = [&](Path& path, const git_oid& id, bool& met) -> uint32_t {
    if (auto it = path.known.find(id); it != path.known.end()) {
      met = true;
      return it->second;
    }
    met = false;
    Node n;
    n.path = &path;
    if (read_commit(id, n.commit)) n.holds = blob_at(path, n.commit.tree, n.blob);
    nodes.push_back(std::move(n));
    uint32_t i = static_cast<uint32_t>(nodes.size() - 1);
    path.known.emplace(id, i);
    return i;
  };
  auto start = [&](const git_oid& id, const std::string& at) {
    Path* path = path_of(at);
    if (path == nullptr) return;
    bool met = false;
    uint32_t i = visit(*path, id, met);
    if (!met && nodes[i].holds) queue.push(i);
  };
  start(newest, text);
  uint64_t walked = 0;  // for the stop checks
  std::vector<git_oid> parents;
  while (true) {
    if (queue.empty()) {
      std::vector<std::pair<git_oid, std::string>> more;
      {
        std::unique_lock<std::mutex> hold(lock);
        if (renames.empty()) {
          idle = true;
          idle_now.notify_all();
          told.wait(hold, [this] { return stop || !renames.empty(); });
          idle = false;
        }
        if (stop) break;
        more.swap(renames);
      }
      for (const auto& r : more) start(r.first, r.second);
      continue;
    }
    if ((walked & 63) == 0 && stopping()) break;
    uint32_t c = queue.top();
    queue.pop();
    ++walked;
    commits_walked.fetch_add(1, std::memory_order_relaxed);
    const git_oid self = nodes[c].blob;
    Path& path = *nodes[c].path;
    // A copy: visiting a parent may move the nodes.
    const std::vector<git_oid>& all = nodes[c].commit.parents;
    parents.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first_parent ? std::min<size_t>(all.size(), 1)
                                                                                       : all.size()));
    if (has_oldest) {
      auto it = path.known.find(oldest);
      if (it != path.known.end() && it->second == c) parents.clear();
    }
    for (const git_oid& p : parents) {
      bool met = false;
      uint32_t i = visit(path, p, met);
      if (!nodes[i].holds) continue;
      if (!met) queue.push(i);
      if (oid_eq(nodes[i].blob, self)) break;
      want_blob(nodes[i].blob);
    }
  }
}

BlameReadAhead::BlameReadAhead(git_repository* repo, const git_oid& newest, const git_oid* oldest,
                               const std::string& path, bool first_parent) {
  const unsigned processors = usable_processors();
  if (!read_ahead_pays(processors)) {
    skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (path.empty() || current != nullptr || git_repository_is_shallow(repo) != 0 || has_grafts(repo)) return;
  auto s = std::make_unique<State>();
  s->packs = open_packs(repo);
  if (!s->packs) return;
  if (git_repository_odb(&s->odb, repo) < 0) {
    git_error_clear();
    return;
  }
  s->reader = std::make_unique<PackReader>(s->packs, kDeltaCache);
  s->newest = newest;
  if (oldest != nullptr) {
    s->oldest = *oldest;
    s->has_oldest = true;
  }
  s->first_parent = first_parent;
  // Fewer helpers where they would take turns with the walk and the blame.
  const unsigned each = processors >= 5 ? kHelpersOfAKind : 1;
  for (unsigned i = 0; i < each; ++i) s->blob_readers.push_back(std::make_unique<PackReader>(s->packs, kDeltaCache));
  State* raw = s.get();
  // The helpers first, so that the walk finds them.
  auto helper = [this, raw](auto&& body, unsigned& workers) {
    {
      std::lock_guard<std::mutex> hold(raw->lock);
      ++workers;
    }
    try {
      threads_.emplace_back([raw, body, &workers] {
        try {
          body();
        } catch (const std::bad_alloc&) {
          // What is left the blame reads itself.
        }
        std::lock_guard<std::mutex> hold(raw->lock);
        --workers;
        raw->idle_now.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> hold(raw->lock);
      --workers;
    }
  };
  for (unsigned i = 0; i < each; ++i) helper([raw] { raw->check_objects(); }, s->to_check.workers);
  for (auto& reader : s->blob_readers)
    helper([raw, r = reader.get()] { raw->hand_blobs(*r); }, s->blobs_wanted.workers);
  try {
    threads_.emplace_back([raw, path] {
      try {
        raw->run(path);
      } catch (const std::bad_alloc&) {
        // What is not in the cache the blame reads itself.
      }
      std::lock_guard<std::mutex> hold(raw->lock);
      raw->idle = true;
      raw->idle_now.notify_all();
    });
  } catch (const std::system_error&) {
    state_ = std::move(s);
    stop_and_join();
    return;
  }
  state_ = std::move(s);
  current = raw;
  started.fetch_add(1, std::memory_order_relaxed);
}

BlameReadAhead::~BlameReadAhead() {
  if (!state_) return;
  current = nullptr;
  stop_and_join();
  // glibc keeps what the threads freed in their arenas otherwise.
  release_free_memory();
}

void BlameReadAhead::stop_and_join() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stop = true;
  }
  state_->told.notify_all();
  state_->blobs_wanted.told.notify_all();
  state_->paced.notify_all();
  state_->to_check.told.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  git_odb__clear_ahead(state_->odb);
  state_.reset();
}

void BlameReadAhead::wait_idle() {
  if (!state_) return;
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->idle_now.wait(hold, [this] { return state_->quiet(); });
}

BlameReadAheadCounts blame_read_ahead_counts() {
  BlameReadAheadCounts c;
  c.started = started.load(std::memory_order_relaxed);
  c.skipped = skipped.load(std::memory_order_relaxed);
  c.commits = commits_walked.load(std::memory_order_relaxed);
  c.handed = handed_over.load(std::memory_order_relaxed);
  c.in_cache = found_cached.load(std::memory_order_relaxed);
  c.blobs = blobs_handed.load(std::memory_order_relaxed);
  return c;
}

}  // namespace gn::history
