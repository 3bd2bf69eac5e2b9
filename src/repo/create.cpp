// Creating blobs, branches, references and tree builders.
#include <git2.h>

#include <memory>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "core/repo_path.h"
#include "repo/repository.h"

namespace gn {

namespace {

// Writes blobs, branches and references and opens tree builders, handing back either an id text or
// a wrapper object. The blob writers return only the id. The others put the libgit2 object into a
// shared handle together with a reference to its parent repository, and pass on the repository's
// `alive` state. Names and log messages become C strings, and reference names are checked for
// length, before libgit2 writes.
Result<std::string> blob(Live<Repository> self, BufferArg& data) {
  git_oid id;
  GN_GIT(git_blob_create_from_buffer(&id, self.handle, data.data, data.size));
  return oid_text(&id);
}

Result<std::string> blob_path(Live<Repository> self, std::string_view path) {
  GN_ASSIGN(p, c_string(path));
  GN_TRY(refuse_unsafe_worktree_read(git_repository_workdir(self.handle), p, path, LeafRead::Blob));
  git_oid id;
  GN_GIT(git_blob_create_from_disk(&id, self.handle, p.c_str()));
  return oid_text(&id);
}

Result<std::unique_ptr<Branch>> branch(Repository& self, std::string_view name, Commit& commit, bool force) {
  auto parent = ParentRef::to(self);
  GN_ASSIGN(c, commit.get());
  GN_ASSIGN(repo, self.repo());
  GN_TRY(same_repository(repo, git_commit_owner(c), "Commit"));
  std::string context = bracketed("Failed to create branch", name);
  GN_ASSIGN(n, c_string(name, context));
  // The caller's name is the short one, while git stores "main" as "refs/heads/main", so the check
  // gets the prefix as well.
  GN_TRY(refuse_overlong_reference(name, context, "refs/heads/"));
  git_reference* created = nullptr;
  GN_GIT(git_branch_create(&created, repo, n.c_str(), c, force ? 1 : 0), context);
  // The reference from creation is released and the wrapper is built from a fresh lookup among
  // local branches. If that lookup fails, the call reports an error although the branch has been
  // written.
  git_reference_free(created);
  git_reference* ref = nullptr;
  GN_GIT(git_branch_lookup(&ref, repo, n.c_str(), GIT_BRANCH_LOCAL), find_failed("branch", name));
  return std::make_unique<Branch>(Branch::handle_type::shared(std::move(parent), ref), self.alive);
}

Result<std::unique_ptr<Reference>> reference(Repository& self, std::string_view name, std::string_view id_text,
                                             bool force, std::string_view log_message) {
  auto parent = ParentRef::to(self);
  // Parsed before the repository is asked for, so a malformed id is the first failure reported.
  GN_ASSIGN(id, parse_oid(id_text));
  GN_ASSIGN(repo, self.repo());
  std::string context = bracketed("Failed to create reference", name);
  GN_ASSIGN(n, c_string(name, context));
  GN_ASSIGN(log, c_string(log_message, context));
  // The name is already a full reference name here, so no prefix is added.
  GN_TRY(refuse_overlong_reference(name, context));
  git_reference* ref = nullptr;
  GN_GIT(git_reference_create(&ref, repo, n.c_str(), &id, force ? 1 : 0, log.c_str()), context);
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(parent), ref), self.alive);
}

Result<std::unique_ptr<Reference>> reference_symbolic(Parent<Repository> self, std::string_view name, std::string_view target,
                                                      bool force, std::string_view log_message) {
  std::string context = bracketed("Failed to create symbolic reference", name);
  GN_ASSIGN(n, c_string(name, context));
  GN_ASSIGN(t, c_string(target, context));
  GN_ASSIGN(log, c_string(log_message, context));
  GN_TRY(refuse_overlong_reference(name, context));
  // The target is itself a reference name and gets the same check; it need not exist yet.
  GN_TRY(refuse_overlong_reference(target, context));
  git_reference* ref = nullptr;
  GN_GIT(git_reference_symbolic_create(&ref, self.handle, n.c_str(), t.c_str(), force ? 1 : 0, log.c_str()), context);
  return self.shared<Reference>(ref);
}

Result<std::unique_ptr<TreeBuilder>> treebuilder(Repository& self, Tree* tree) {
  auto parent = ParentRef::to(self);
  // Without a tree this stays null and libgit2 starts an empty builder; otherwise the builder
  // begins with the tree's entries.
  git_tree* seed = nullptr;
  if (tree) {
    GN_ASSIGN(t, tree->get());
    seed = t;
  }
  GN_ASSIGN(repo, self.repo());
  if (seed) GN_TRY(same_repository(repo, git_tree_owner(seed), "Tree"));
  git_treebuilder* builder = nullptr;
  GN_GIT(git_treebuilder_new(&builder, repo, seed));
  return std::make_unique<TreeBuilder>(TreeBuilder::handle_type::shared(std::move(parent), builder), self.alive);
}

}  // namespace

void register_creation_methods() {
  register_class(ClassId::Repository, {
                                           method<blob>("blob"),
                                           method<blob_path>("blobPath"),
                                           method<branch>("branch"),
                                           method<reference>("reference"),
                                           method<reference_symbolic>("referenceSymbolic"),
                                           method<treebuilder>("treebuilder"),
                                       });
}

}  // namespace gn
