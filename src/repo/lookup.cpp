// Finding objects and branches, listing branches, diffing trees.
#include <git2.h>
#include <git2/sys/errors.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/enums.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/options.h"
#include "repo/repository.h"

namespace gn {


namespace {

constexpr const char* kListBranchesFailed = "Failed to list branches";

// Shared by find_branch and by the second pass of branches, so a failed lookup reads the same from
// either.
std::string find_branch_context(std::string_view name) { return find_failed("branch", name); }

// Two-way choice: whatever is not Local becomes the remote-tracking kind. "Both kinds" has no
// BranchType; branches expresses it as an absent filter.
git_branch_t branch_kind(BranchType t) { return t == BranchType::Local ? GIT_BRANCH_LOCAL : GIT_BRANCH_REMOTE; }

// A lookup that answers null drops libgit2's error of the miss.
template <class R>
std::unique_ptr<R> none() {
  drop_git_error();
  return nullptr;
}

// Accepts abbreviated ids. The text length is passed on as the number of hex digits to match, so a
// 7-character text compares 7 digits. Malformed, unknown and ambiguous ids all give null, as does
// a repository whose handle cannot be had; none of these is an error here.
Result<std::unique_ptr<Commit>> find_commit(Repository& self, std::string_view text) {
  auto parent = ParentRef::to(self);
  auto repo = self.repo();
  if (!repo.ok()) return std::unique_ptr<Commit>();
  git_oid id;
  if (git_oid_fromstrn(&id, text.data(), text.size()) < 0) return none<Commit>();
  git_commit* c = nullptr;
  if (git_commit_lookup_prefix(&c, *repo, &id, text.size()) < 0) return none<Commit>();
  return std::make_unique<Commit>(Commit::handle_type::shared(std::move(parent), c), self.alive);
}

// Needs the full id, unlike find_commit. A shorter text still parses, because git_oid_fromstrn
// fills the missing digits with zeros, but the exact lookup then searches for that padded id and
// normally answers null.
Result<std::unique_ptr<Tree>> find_tree(Repository& self, std::string_view text) {
  auto parent = ParentRef::to(self);
  auto repo = self.repo();
  if (!repo.ok()) return std::unique_ptr<Tree>();
  git_oid id;
  if (git_oid_fromstrn(&id, text.data(), text.size()) < 0) return none<Tree>();
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, *repo, &id) < 0) return none<Tree>();
  return std::make_unique<Tree>(Tree::handle_type::shared(std::move(parent), t), self.alive, TreeOwner::Repository);
}

// Stricter than the commit and tree lookups: a malformed id and a missing blob are both errors,
// since GN_GIT makes no exception for GIT_ENOTFOUND.
Result<std::unique_ptr<Blob>> find_blob(Parent<Repository> self, std::string_view text) {
  GN_ASSIGN(id, parse_oid(text));
  git_blob* b = nullptr;
  GN_GIT(git_blob_lookup(&b, self.handle, &id), find_failed("blob from OID", text));
  return self.shared<Blob>(b, BlobOwner::Repository);
}

// The id is parsed before the repository is examined, so malformed text is an error even when the
// repository has no usable handle. Only a missing tag or an unusable repository gives null; other
// failures, such as an id that names another type of object, are reported with the parsed id in
// the message.
Result<std::unique_ptr<Tag>> find_tag(Repository& self, std::string_view text) {
  auto parent = ParentRef::to(self);
  GN_ASSIGN(id, parse_oid(text));
  auto repo = self.repo();
  if (!repo.ok()) return std::unique_ptr<Tag>();
  git_tag* t = nullptr;
  int rc = git_tag_lookup(&t, *repo, &id);
  if (rc == GIT_ENOTFOUND) return none<Tag>();
  if (rc < 0) return git_call_error(rc, find_failed("tag from OID", oid_text(&id)));
  return std::make_unique<Tag>(Tag::handle_type::shared(std::move(parent), t), self.alive);
}

// Here the repository is examined first, so an unusable one gives null even for malformed text,
// the reverse of find_tag. An ambiguous prefix is an error and not null, because only
// GIT_ENOTFOUND counts as a miss.
Result<std::unique_ptr<Tag>> find_tag_by_prefix(Repository& self, std::string_view text) {
  auto parent = ParentRef::to(self);
  auto repo = self.repo();
  if (!repo.ok()) return std::unique_ptr<Tag>();
  std::string context = find_failed("tag from OID", text);
  git_oid id;
  GN_GIT(git_oid_fromstrn(&id, text.data(), text.size()), context);
  git_tag* t = nullptr;
  int rc = git_tag_lookup_prefix(&t, *repo, &id, text.size());
  if (rc == GIT_ENOTFOUND) return none<Tag>();
  if (rc < 0) return git_call_error(rc, context);
  return std::make_unique<Tag>(Tag::handle_type::shared(std::move(parent), t), self.alive);
}

Result<std::unique_ptr<Branch>> find_branch(Parent<Repository> self, std::string_view name, BranchType type) {
  std::string context = find_branch_context(name);
  GN_ASSIGN(n, c_string(name, context));
  if (reference_name_too_long(name)) {
    const char* kind = type == BranchType::Local ? "local" : "remote-tracking";
    return to_git_error_with_context(
        context, Libgit2Error{"cannot locate " + std::string(kind) + " branch '" + echo_arg(name) + "'",
                              GIT_EINVALIDSPEC, GIT_ERROR_REFERENCE});
  }
  git_reference* ref = nullptr;
  int rc = git_branch_lookup(&ref, self.handle, n.c_str(), branch_kind(type));
  if (rc == GIT_ENOTFOUND) return none<Branch>();
  if (rc < 0) return git_call_error(rc, context);
  return self.shared<Branch>(ref);
}

// Works in two passes: the first copies names and kinds out of the iterator, the second looks each
// branch up again to build its record. The inner block ends the iterator's life before the second
// pass starts. The result is all or nothing, as one failure discards the records already made.
Result<std::vector<std::unique_ptr<Branch>>> branches(Parent<Repository> self, std::optional<BranchType> filter) {
  struct Listed {
    std::string name;
    git_branch_t kind;
  };
  std::vector<Listed> listed;
  {
    // Has to precede the iterator: it makes an unreadable packed-refs file fail every listing and
    // not just the first one.
    GN_GIT(check_packed_refs(self.handle), kListBranchesFailed);
    git_branch_iterator* raw_iter = nullptr;
    GN_GIT(git_branch_iterator_new(&raw_iter, self.handle, filter ? branch_kind(*filter) : GIT_BRANCH_ALL), kListBranchesFailed);
    // Owns the iterator from here on, so the early returns in the loop release it.
    BranchIteratorHandle iter(raw_iter);
    for (;;) {
      git_reference* raw = nullptr;
      git_branch_t kind = GIT_BRANCH_LOCAL;
      int rc = git_branch_next(&raw, &kind, iter.get());
      // The normal end of the iteration, not a failure; the error state is cleared so that it
      // cannot be mistaken for a later one.
      if (rc == GIT_ITEROVER) {
        drop_git_error();
        break;
      }
      if (rc < 0) return git_call_error(rc);
      // Freed at the end of each round. The name read below points into this reference, so it must
      // be copied into the list before then.
      ReferenceHandle ref(raw);
      const char* name = nullptr;
      GN_GIT(git_branch_name(&name, ref.get()));
      // A name that is not valid UTF-8 is left out silently; the listing goes on.
      if (is_valid_utf8(name)) listed.push_back({name, kind});
    }
  }
  std::vector<std::unique_ptr<Branch>> out;
  out.reserve(listed.size());
  for (const Listed& b : listed) {
    git_reference* ref = nullptr;
    // The kind is needed beside the name: a local branch "origin/main" and a remote-tracking
    // "origin/main" have the same short name. A branch deleted since the first pass makes the
    // whole call fail.
    GN_GIT(git_branch_lookup(&ref, self.handle, b.name.c_str(), b.kind), find_branch_context(b.name));
    out.push_back(self.shared<Branch>(ref));
  }
  return out;
}

// ----- diffs

Status tree_alive(const Tree* tree) {
  // A null tree is a legal argument and passes; only a tree that was given has to be usable.
  if (tree == nullptr) return {};
  GN_TRY(tree->get());
  return {};
}

// Reads the tree's raw handle, so tree_alive must have succeeded first. A null tree belongs to no
// repository and passes.
Status tree_of(const git_repository* repo, const Tree* tree) {
  return tree ? same_repository(repo, git_tree_owner(tree->handle.get()), "Tree") : Status{};
}

// libgit2 takes a null tree as an empty one, so every file of the other side then shows as added
// or deleted.
git_tree* tree_handle(const Tree* tree) { return tree ? tree->handle.get() : nullptr; }

// The steps shared by the three diffs; `run` makes the diff.
template <class Run>
Result<std::unique_ptr<Diff>> diff_with(Repository& self, const Tree* old_tree, const Tree* new_tree,
                                         const std::optional<DiffOptions>& options, Run&& run) {
  // The order decides which error wins: the trees first, then the options, then the repository,
  // and last whether they belong together. The ownership check compares against the repository
  // handle, so it cannot move up.
  auto parent = ParentRef::to(self);
  GN_TRY(tree_alive(old_tree));
  GN_TRY(tree_alive(new_tree));
  GN_ASSIGN(opts, diff_options_to_libgit2(options));
  GN_ASSIGN(repo, self.repo());
  GN_TRY(tree_of(repo, old_tree));
  GN_TRY(tree_of(repo, new_tree));
  git_diff* diff = nullptr;
  // The options are a local of this function and `run` is called right here, so the callers'
  // lambdas may capture their arguments by reference.
  GN_GIT(run(&diff, repo, &opts));
  return std::make_unique<Diff>(Diff::handle_type::shared(std::move(parent), diff), self.alive);
}

Result<std::unique_ptr<Diff>> diff_tree_to_tree(Repository& self, Tree* old_tree, Tree* new_tree,
                                                const std::optional<DiffOptions>& options) {
  return diff_with(self, old_tree, new_tree, options, [&](git_diff** out, git_repository* repo, git_diff_options* o) {
    return git_diff_tree_to_tree(out, repo, tree_handle(old_tree), tree_handle(new_tree), o);
  });
}

// The new side is the working directory, so no second tree is checked. The index is not consulted
// for staged changes.
Result<std::unique_ptr<Diff>> diff_tree_to_workdir(Repository& self, Tree* old_tree,
                                                   const std::optional<DiffOptions>& options) {
  return diff_with(self, old_tree, nullptr, options, [&](git_diff** out, git_repository* repo, git_diff_options* o) {
    return git_diff_tree_to_workdir(out, repo, tree_handle(old_tree), o);
  });
}

// Takes staged changes into account as well: a file deleted in the index counts as deleted even if
// it still lies in the working directory.
Result<std::unique_ptr<Diff>> diff_tree_to_workdir_with_index(Repository& self, Tree* old_tree,
                                                              const std::optional<DiffOptions>& options) {
  return diff_with(self, old_tree, nullptr, options, [&](git_diff** out, git_repository* repo, git_diff_options* o) {
    return git_diff_tree_to_workdir_with_index(out, repo, tree_handle(old_tree), o);
  });
}

}  // namespace

// Adds to the same ClassId as the other register functions for Repository; the strings are the
// names JavaScript calls.
void register_lookup_methods() {
  register_class(ClassId::Repository, {
                                           method<find_commit>("findCommit"),
                                           method<find_tree>("findTree"),
                                           method<find_blob>("findBlob"),
                                           method<find_tag>("findTag"),
                                           method<find_tag_by_prefix>("findTagByPrefix"),
                                           method<find_branch>("findBranch"),
                                           method<branches>("branches"),
                                           method<diff_tree_to_tree>("diffTreeToTree"),
                                           method<diff_tree_to_workdir>("diffTreeToWorkdir"),
                                           method<diff_tree_to_workdir_with_index>("diffTreeToWorkdirWithIndex"),
                                       });
}

}  // namespace gn
