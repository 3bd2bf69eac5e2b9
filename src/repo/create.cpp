// Creating blobs, branches, references and tree builders.
#include <git2.h>

#include <memory>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {

namespace {

std::string bracketed(const char* what, std::string_view name) { return std::string(what) + " [" + std::string(name) + "]"; }

Result<std::string> blob(Repository& self, BufferArg& data) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  git_oid id;
  GN_GIT(git_blob_create_from_buffer(&id, *repo, data.data, data.size));
  return oid_text(&id);
}

Result<std::string> blob_path(Repository& self, std::string_view path) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  auto p = c_string(path);
  if (!p.ok()) return std::move(p).error();
  git_oid id;
  GN_GIT(git_blob_create_from_disk(&id, *repo, p->c_str()));
  return oid_text(&id);
}

Result<std::unique_ptr<Branch>> branch(Repository& self, std::string_view name, Commit& commit, bool force) {
  auto parent = ParentRef::to(self);
  auto c = commit.get();
  if (!c.ok()) return std::move(c).error();
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  GN_TRY(same_repository(*repo, git_commit_owner(*c), "Commit"));
  std::string context = bracketed("Failed to create branch", name);
  auto n = c_string(name, context);
  if (!n.ok()) return std::move(n).error();
  git_reference* created = nullptr;
  GN_GIT(git_branch_create(&created, *repo, n->c_str(), *c, force ? 1 : 0), context);
  git_reference_free(created);
  repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  git_reference* ref = nullptr;
  GN_GIT(git_branch_lookup(&ref, *repo, n->c_str(), GIT_BRANCH_LOCAL), bracketed("Find branch", name) + " failed");
  return std::make_unique<Branch>(Branch::handle_type::shared(std::move(parent), ref), self.alive);
}

Result<std::unique_ptr<Reference>> reference(Repository& self, std::string_view name, std::string_view id_text,
                                             bool force, std::string_view log_message) {
  auto parent = ParentRef::to(self);
  auto id = parse_oid(id_text);
  if (!id.ok()) return std::move(id).error();
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  std::string context = bracketed("Failed to create reference", name);
  auto n = c_string(name, context);
  if (!n.ok()) return std::move(n).error();
  auto log = c_string(log_message, context);
  if (!log.ok()) return std::move(log).error();
  git_reference* ref = nullptr;
  GN_GIT(git_reference_create(&ref, *repo, n->c_str(), &*id, force ? 1 : 0, log->c_str()), context);
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(parent), ref), self.alive);
}

Result<std::unique_ptr<Reference>> reference_symbolic(Repository& self, std::string_view name, std::string_view target,
                                                      bool force, std::string_view log_message) {
  auto parent = ParentRef::to(self);
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  std::string context = bracketed("Failed to create symbolic reference", name);
  auto n = c_string(name, context);
  if (!n.ok()) return std::move(n).error();
  auto t = c_string(target, context);
  if (!t.ok()) return std::move(t).error();
  auto log = c_string(log_message, context);
  if (!log.ok()) return std::move(log).error();
  git_reference* ref = nullptr;
  GN_GIT(git_reference_symbolic_create(&ref, *repo, n->c_str(), t->c_str(), force ? 1 : 0, log->c_str()), context);
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(parent), ref), self.alive);
}

Result<std::unique_ptr<TreeBuilder>> treebuilder(Repository& self, Tree* tree) {
  auto parent = ParentRef::to(self);
  git_tree* seed = nullptr;
  if (tree) {
    auto t = tree->get();
    if (!t.ok()) return std::move(t).error();
    seed = *t;
  }
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  if (seed) GN_TRY(same_repository(*repo, git_tree_owner(seed), "Tree"));
  git_treebuilder* builder = nullptr;
  GN_GIT(git_treebuilder_new(&builder, *repo, seed));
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
