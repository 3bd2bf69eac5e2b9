// Tree, TreeEntry and TreeIter: the entries of one tree, looked up or
// iterated, and the objects they name.
#include <git2.h>
#include <git2/sys/errors.h>

#include <memory>
#include <optional>
#include <string>

#include "binding/convert.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "core/repo_path.h"
#include "repo/repository.h"

namespace gn {

namespace {

// The Repository argument of TreeEntry.toObject, with the parent reference
// that the new object keeps to it (taken before `this` is unwrapped).
struct RepositoryArg {
  Repository* rec;
  ParentRef parent;
};

}  // namespace

template <>
struct ArgCaster<RepositoryArg> {
  static constexpr int js = 1;
  using holder = RepositoryArg;
  static holder read(Call& c) {
    napi_status st = napi_ok;
    Record* rec = unwrap_record(c.env, c.arg(), ClassId::Repository, &st);
    if (rec == nullptr) fail(st, std::string("Unwrap value [") + class_name(ClassId::Repository) + "] from class Reference failed");
    auto* repo = static_cast<Repository*>(rec);
    return RepositoryArg{repo, ParentRef::to(*repo)};
  }
  static holder& get(holder& h) { return h; }
};

namespace {

using EntryResult = Result<std::unique_ptr<TreeEntry>>;

// A lookup that finds nothing answers null, and drops libgit2's error of the
// miss so that it never shows in a later message.
EntryResult no_entry() {
  git_error_clear();
  return std::unique_ptr<TreeEntry>();
}

// The lookups borrow the entry from the tree's own table, except getPath,
// whose entry is a copy of its own.
EntryResult borrowed_entry(const Parent<Tree>& self, const git_tree_entry* e) {
  if (e == nullptr) return no_entry();
  return self.inner<TreeEntry>(e);
}

EntryResult get(Parent<Tree> self, uint32_t index) {
  return borrowed_entry(self, git_tree_entry_byindex(self, index));
}

// The text is parsed over its whole length: a short one is zero-filled, not
// resolved as a prefix.
EntryResult get_id(Parent<Tree> self, std::string_view text) {
  git_oid id;
  if (git_oid_fromstrn(&id, text.data(), text.size()) < 0) return no_entry();
  return borrowed_entry(self, git_tree_entry_byid(self, &id));
}

EntryResult get_name(Parent<Tree> self, std::string_view name) {
  auto n = str_to_c_string(name);
  auto* s = std::get_if<std::string>(&n);
  if (s == nullptr) return no_entry();
  return borrowed_entry(self, git_tree_entry_byname(self, s->c_str()));
}

EntryResult get_path(Parent<Tree> self, std::string_view path) {
  auto p = repo_relative_path(path);
  if (!p.ok()) return no_entry();
  git_tree_entry* e = nullptr;
  if (git_tree_entry_bypath(&e, self, p->c_str()) < 0) return no_entry();
  return self.shared<TreeEntry>(e);
}

Result<std::string> id(Live<Tree> self) { return oid_text(git_tree_id(self.handle)); }

Result<bool> is_empty(Live<Tree> self) { return git_tree_entrycount(self) == 0; }

Result<uint32_t> size(Live<Tree> self) { return static_cast<uint32_t>(git_tree_entrycount(self)); }

// One step of a TreeIter: the next entry, detached from the lookups' cells
// and pointing into the tree, which its parent reference keeps alive.
std::optional<napi_value> next_entry(napi_env env, Record& rec) {
  auto& it = static_cast<TreeIter&>(rec);
  if (!it.is_alive_now()) return std::nullopt;
  TreeIterState* st = it.handle.get();
  if (st == nullptr || st->next >= st->count) return std::nullopt;
  const git_tree_entry* e = git_tree_entry_byindex(st->tree, static_cast<size_t>(st->next++));
  if (e == nullptr) return std::nullopt;
  auto entry = std::make_unique<TreeEntry>(
      TreeEntry::handle_type::borrowed(it.handle.parent()->copy(), const_cast<git_tree_entry*>(e)), it.alive);
  return new_instance(env, std::move(entry));
}

Result<Iterator> entries(Parent<Tree> self) {
  auto* st = new TreeIterState{self.handle, 0, git_tree_entrycount(self)};
  return Iterator{self.shared<TreeIter>(st), next_entry};
}

// ----- TreeEntry

Result<std::string> entry_id(Live<TreeEntry> self) { return oid_text(git_tree_entry_id(self)); }

Result<std::string> name(Live<TreeEntry> self) {
  std::string_view n = git_tree_entry_name(self);
  if (!is_valid_utf8(n)) return make_error(GitErrorCode::GenericError, msg::kInvalidUtf8);
  return std::string(n);
}

Result<Bytes> name_bytes(Live<TreeEntry> self) { return Bytes{git_tree_entry_name(self)}; }

// The object is looked up by id in the repository given, which may be
// another than the tree's: libgit2 reads only the entry's id and mode. The
// new object's handle follows that repository.
Result<std::unique_ptr<GitObject>> to_object(Live<TreeEntry> self, RepositoryArg& repo) {
  GN_ASSIGN(r, repo.rec->repo());
  git_object* obj = nullptr;
  GN_GIT(git_tree_entry_to_object(&obj, r, self));
  return std::make_unique<GitObject>(GitObject::handle_type::shared(std::move(repo.parent), obj), repo.rec->alive);
}

}  // namespace

void register_tree_class() {
  register_class(ClassId::Tree, {
                                     method<entries>("entries"),
                                     method<get>("get"),
                                     method<get_id>("getId"),
                                     method<get_name>("getName"),
                                     method<get_path>("getPath"),
                                     method<id>("id"),
                                     method<is_empty>("isEmpty"),
                                     method<size>("size"),
                                 });
  register_class(ClassId::TreeEntry, {
                                          method<entry_id>("id"),
                                          method<name>("name"),
                                          method<name_bytes>("nameBytes"),
                                          method<to_object>("toObject"),
                                      });
}

}  // namespace gn
