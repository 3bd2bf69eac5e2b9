// The records of the object-model classes. Each class's methods live in its
// own family folder; the records are here so that producers in any family
// can make them.
#pragma once

#include <git2.h>

#include <cstring>
#include <string>

#include "binding/derived.h"

namespace gn {

inline void tree_entry_free(git_tree_entry* e) { git_tree_entry_free(e); }
inline void signature_free(git_signature* s) { git_signature_free(s); }
template <class T>
inline void noop_free(T*) {}

struct Commit : HandleRecord<ClassId::Commit, git_commit, git_commit_free> {
  using HandleRecord::HandleRecord;
};

enum class TreeOwner : uint8_t { Repository = 0, Reference = 1, Commit = 2 };
struct Tree : HandleRecord<ClassId::Tree, git_tree, git_tree_free> {
  Tree(handle_type h, AliveFlag a, TreeOwner k) : HandleRecord(std::move(h), std::move(a)), owner_kind(k) {}
  TreeOwner owner_kind;
};

struct TreeEntry : HandleRecord<ClassId::TreeEntry, git_tree_entry, tree_entry_free> {
  using HandleRecord::HandleRecord;
};

// Where a TreeIter stands; the tree is kept alive by the iterator's parent
// reference to its Tree.
struct TreeIterState {
  const git_tree* tree;
  uint64_t next;
  uint64_t count;
};
inline void tree_iter_state_free(TreeIterState* s) { delete s; }
struct TreeIter : HandleRecord<ClassId::TreeIter, TreeIterState, tree_iter_state_free> {
  using HandleRecord::HandleRecord;
};

struct TreeBuilder : HandleRecord<ClassId::TreeBuilder, git_treebuilder, git_treebuilder_free> {
  using HandleRecord::HandleRecord;
};

enum class BlobOwner : uint8_t { GitObject = 0, Repository = 1 };
struct Blob : HandleRecord<ClassId::Blob, git_blob, git_blob_free> {
  Blob(handle_type h, AliveFlag a, BlobOwner k) : HandleRecord(std::move(h), std::move(a)), owner_kind(k) {}
  int64_t external_size() const override {
    const git_blob* b = handle.get();
    return b ? static_cast<int64_t>(git_blob_rawsize(b)) : 0;
  }
  BlobOwner owner_kind;
};

struct Tag : HandleRecord<ClassId::Tag, git_tag, git_tag_free> {
  using HandleRecord::HandleRecord;
};

struct GitObject : HandleRecord<ClassId::GitObject, git_object, git_object_free> {
  using HandleRecord::HandleRecord;
};

struct Signature : HandleRecord<ClassId::Signature, git_signature, signature_free> {
  using HandleRecord::HandleRecord;
};

struct Reference : HandleRecord<ClassId::Reference, git_reference, git_reference_free> {
  using HandleRecord::HandleRecord;
};

struct Branch : HandleRecord<ClassId::Branch, git_reference, git_reference_free> {
  using HandleRecord::HandleRecord;
};

struct RevWalk : HandleRecord<ClassId::RevWalk, git_revwalk, git_revwalk_free> {
  using HandleRecord::HandleRecord;
  // Set once a step has failed: libgit2 may yield more ids after a failure,
  // but the walk they belong to is no longer the one asked for.
  bool failed = false;
  // Ids yielded since the walk began; the sorting asked for and whether
  // anything was hidden since the walker was last reset (libgit2 resets it
  // at the end of a walk), which tell how much of the history a walk reads.
  uint32_t yielded = 0;
  uint32_t sorting = 0;
  bool hides = false;
  void walker_reset() {
    yielded = 0;
    sorting = 0;
    hides = false;
  }
};

struct Index : HandleRecord<ClassId::Index, git_index, git_index_free> {
  using HandleRecord::HandleRecord;
};

struct Config : HandleRecord<ClassId::Config, git_config, git_config_free> {
  using HandleRecord::HandleRecord;
};

struct Diff : HandleRecord<ClassId::Diff, git_diff, git_diff_free> {
  using HandleRecord::HandleRecord;
  // The deltas and their paths, which make up most of a diff's memory.
  int64_t external_size() const override {
    const git_diff* d = handle.get();
    if (d == nullptr) return 0;
    size_t n = git_diff_num_deltas(d);
    int64_t bytes = 0;
    auto length = [](const char* p) { return p ? std::strlen(p) + 1 : 0; };
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(d, i);
      bytes += static_cast<int64_t>(sizeof *delta + length(delta->old_file.path) + length(delta->new_file.path));
    }
    return bytes;
  }
  // Each merge frees the deltas that earlier DiffDelta and DiffFile objects
  // point into.
  uint64_t merges = 0;
};

inline GitError merged_diff_error(ClassId id) {
  return make_error(GitErrorCode::GenericError, std::string("The Diff was merged after this ") + class_name(id) + " was made");
}

// Points into its Diff; the parent reference keeps the Diff alive, and a
// merge of the Diff since it was made leaves it unusable.
template <ClassId Id, class T>
struct DiffPart : HandleRecord<Id, T, noop_free<T>> {
  using Base = HandleRecord<Id, T, noop_free<T>>;
  DiffPart(typename Base::handle_type h, AliveFlag a, uint64_t merges_seen)
      : Base(std::move(h), std::move(a)), merges(merges_seen) {}
  Result<T*> get() const {
    if (!this->is_alive_now()) return disposed_error();
    if (diff().merges != merges) return merged_diff_error(Id);
    return this->handle.get();
  }
  const Diff& diff() const { return static_cast<const Diff&>(*this->handle.parent()->owner()); }
  uint64_t merges;
};
struct DiffDelta : DiffPart<ClassId::DiffDelta, const git_diff_delta> {
  using DiffPart::DiffPart;
};
struct DiffFile : DiffPart<ClassId::DiffFile, const git_diff_file> {
  using DiffPart::DiffPart;
};

struct Remote : HandleRecord<ClassId::Remote, git_remote, git_remote_free> {
  Remote(handle_type h, AliveFlag a, std::string path, std::optional<uint32_t> flags)
      : HandleRecord(std::move(h), std::move(a)), repo_path(std::move(path)), saved_open_flags(flags) {}
  std::string repo_path;
  std::optional<uint32_t> saved_open_flags;
};

}  // namespace gn
