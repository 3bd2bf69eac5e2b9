#include "history/describe.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <git2/sys/errors.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "core/handle.h"
#include "history/store/counters.h"
#include "history/store/oid.h"
#include "history/store/open.h"
#include "history/store/pack_reader.h"
#include "history/store/threads.h"

namespace gn::history {

namespace {

// A thread's own repository for describe_ahead: an object database with an
// in-memory backend only.
struct MemoryRepository {
  OdbHandle odb;
  git_odb_backend* objects = nullptr;  // owned by `odb` once added
  RepoHandle repo;
  size_t held = 0;

  MemoryRepository() {
    git_odb* o = nullptr;
    if (git_odb_new(&o) < 0) return;
    odb.reset(o);
    if (git_mempack_new(&objects) < 0) return;
    if (git_odb_add_backend(o, objects, 1) < 0) {
      objects->free(objects);
      objects = nullptr;
      return;
    }
    git_repository* r = nullptr;
    if (git_repository_wrap_odb(&r, o) == 0) repo.reset(r);
  }
  bool ok() const { return repo != nullptr; }
};

constexpr size_t kDescribeChunk = 64;
constexpr unsigned kDescribeThreads = 8;
// Commits a memory repository holds before it is emptied.
constexpr size_t kMemoryObjects = 256;

}  // namespace

std::vector<std::optional<FileModification>> describe_ahead(const std::shared_ptr<const PackSet>& packs,
                                                            const std::vector<git_oid>& ids) {
  std::vector<std::optional<FileModification>> out(ids.size());
  if (!packs || ids.empty() || !threads_supported()) return out;
  unsigned threads = threads_for(ids.size() + kDescribeChunk, kDescribeChunk, kDescribeThreads);
  struct DescribePart {
    std::unique_ptr<PackReader> reader;
    std::unique_ptr<MemoryRepository> memory;
    std::vector<char> data;
    uint64_t read = 0;
  };
  std::vector<DescribePart> parts(threads);
  run_chunks(threads, ids.size(), kDescribeChunk, [&](unsigned t, size_t from, size_t to) {
    DescribePart& part = parts[t];
    if (!part.reader) {
      part.reader = std::make_unique<PackReader>(packs, size_t{1} << 20);
      part.memory = std::make_unique<MemoryRepository>();
    }
    MemoryRepository& mem = *part.memory;
    if (!mem.ok()) {
      git_error_clear();
      return;
    }
    for (size_t i = from; i < to; ++i) {
      git_object_t type = GIT_OBJECT_INVALID;
      if (!part.reader->read(ids[i], part.data, type) || type != GIT_OBJECT_COMMIT) continue;
      ++part.read;
      git_oid written;
      if (git_odb_write(&written, mem.odb.get(), part.data.data(), part.data.size(), GIT_OBJECT_COMMIT) < 0 ||
          !oid_eq(written, ids[i])) {
        git_error_clear();
        continue;
      }
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, mem.repo.get(), &ids[i]) < 0) {
        git_error_clear();
        continue;
      }
      CommitHandle owner(c);
      auto d = file_modification_from_commit(c);
      if (d.ok()) out[i] = std::move(d).value();
      else git_error_clear();
      if (++mem.held >= kMemoryObjects) {
        git_mempack_reset(mem.objects);
        mem.held = 0;
      }
    }
  });
  for (const DescribePart& part : parts) count_objects(Source::kPack, part.read);
  return out;
}

Result<FileModification> describe_commit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  GN_GIT(git_commit_lookup(&c, repo, &id));
  CommitHandle owner(c);
  return file_modification_from_commit(c);
}

}  // namespace gn::history
