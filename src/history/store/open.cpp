#include "history/store/open.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <git2/sys/errors.h>
#include <git2/repository.h>

namespace gn::history {

namespace {

bool objects_from_environment() {
  return std::getenv("GIT_OBJECT_DIRECTORY") != nullptr || std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES") != nullptr;
}

}  // namespace

std::shared_ptr<const PackSet> open_packs(git_repository* repo) {
  if (objects_from_environment()) return nullptr;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return nullptr;
  std::string dir(common);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // PackSet::open refuses a directory with alternates.
  return PackSet::open(dir + "objects");
}

bool threads_supported() { return (git_libgit2_features() & GIT_FEATURE_THREADS) != 0; }

const char* worker_open_path(git_repository* repo) {
  if (!threads_supported()) return nullptr;
  // Objects found through the environment would not be found by a reopened
  // handle.
  if (objects_from_environment()) return nullptr;
  return git_repository_path(repo);
}

git_repository* open_worker_handle(const char* path) {
  git_repository* r = nullptr;
  if (git_repository_open_ext(&r, path, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
    git_error_clear();
    return nullptr;
  }
  return r;
}

bool commits_from_bytes(bool shallow, bool grafts) { return !shallow && !grafts; }

std::unique_ptr<TreeStore> open_direct_store(git_repository* repo, size_t budget) {
  return open_direct_store(repo, budget, open_packs(repo));
}

std::unique_ptr<TreeStore> open_direct_store(git_repository* repo, size_t budget, std::shared_ptr<const PackSet> packs,
                                             std::shared_ptr<const PackedTrees> decoded, size_t reader_budget) {
  auto store = std::make_unique<TreeStore>(repo, true, budget, std::move(packs), reader_budget);
  if (decoded) store->use_decoded(std::move(decoded));
  return store;
}

std::unique_ptr<TreeStore> open_cached_store(git_repository* repo) { return std::make_unique<TreeStore>(repo, false); }

}  // namespace gn::history
