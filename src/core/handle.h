// RAII owners for libgit2 handles: one owner, released exactly once.
#pragma once

#include <git2.h>

#include <memory>

namespace gn {

template <auto Free>
struct FreeFn {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeFn<Free>>;

using RepoHandle = Handle<git_repository, git_repository_free>;
using CommitHandle = Handle<git_commit, git_commit_free>;
using TreeHandle = Handle<git_tree, git_tree_free>;
using TreeEntryHandle = Handle<git_tree_entry, git_tree_entry_free>;
using BlobHandle = Handle<git_blob, git_blob_free>;
using TagHandle = Handle<git_tag, git_tag_free>;
using ObjectHandle = Handle<git_object, git_object_free>;
using ReferenceHandle = Handle<git_reference, git_reference_free>;
using RevwalkHandle = Handle<git_revwalk, git_revwalk_free>;
using DiffHandle = Handle<git_diff, git_diff_free>;
using IndexHandle = Handle<git_index, git_index_free>;
using ConfigHandle = Handle<git_config, git_config_free>;
using SignatureHandle = Handle<git_signature, git_signature_free>;
using RemoteHandle = Handle<git_remote, git_remote_free>;
using StatusListHandle = Handle<git_status_list, git_status_list_free>;
using BlameHandle = Handle<git_blame, git_blame_free>;
using OdbHandle = Handle<git_odb, git_odb_free>;
using TreeBuilderHandle = Handle<git_treebuilder, git_treebuilder_free>;
using SubmoduleHandle = Handle<git_submodule, git_submodule_free>;
using ReferenceIteratorHandle = Handle<git_reference_iterator, git_reference_iterator_free>;
using BranchIteratorHandle = Handle<git_branch_iterator, git_branch_iterator_free>;
using PatchHandle = Handle<git_patch, git_patch_free>;

// A git_strarray that libgit2 filled and that disposes of itself.
struct GitStrArray {
  git_strarray array{nullptr, 0};
  GitStrArray() = default;
  GitStrArray(const GitStrArray&) = delete;
  GitStrArray& operator=(const GitStrArray&) = delete;
  ~GitStrArray() { git_strarray_dispose(&array); }
  git_strarray* operator&() { return &array; }  // NOLINT(google-runtime-operator)
};

// A git_buf that disposes of itself.
struct GitBuf {
  git_buf buf = GIT_BUF_INIT;
  GitBuf() = default;
  GitBuf(const GitBuf&) = delete;
  GitBuf& operator=(const GitBuf&) = delete;
  ~GitBuf() { git_buf_dispose(&buf); }
  git_buf* operator&() { return &buf; }  // NOLINT(google-runtime-operator)
  std::string_view view() const { return buf.ptr ? std::string_view(buf.ptr, buf.size) : std::string_view(); }
};

}  // namespace gn
