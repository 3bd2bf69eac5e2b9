// Reference: one reference of a repository, direct or symbolic.
#include <git2.h>

#include <optional>
#include <string>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// libgit2 returns null where a reference has no such id, which becomes an absent value rather than
// an error.
std::optional<std::string> id_or_none(const git_oid* id) {
  if (id == nullptr) return std::nullopt;
  return oid_text(id);
}

// A result kept by the Repository object that keeps this reference.
std::unique_ptr<Reference> beside(const Reference& self, ParentRef owner, git_reference* ref) {
  // The new record shares this reference's alive flag and hangs on the same owner, not on this
  // reference, so it does not need this one to stay reachable.
  return std::make_unique<Reference>(Reference::handle_type::shared(std::move(owner), ref), self.alive);
}

// These four go by the name's prefix alone, without looking at the target: refs/heads/,
// refs/notes/, refs/remotes/ and refs/tags/.
Result<bool> is_branch(Live<Reference> self) { return git_reference_is_branch(self.handle) == 1; }
Result<bool> is_note(Live<Reference> self) { return git_reference_is_note(self.handle) == 1; }
Result<bool> is_remote(Live<Reference> self) { return git_reference_is_remote(self.handle) == 1; }
Result<bool> is_tag(Live<Reference> self) { return git_reference_is_tag(self.handle) == 1; }

// A one-level name passes only in capitals and underscores: "HEAD" and "refs/heads/main" are
// valid, "main" is not.
bool is_valid_name(std::string_view name) { return name_is_valid(name, git_reference_name_is_valid); }

// ReferenceType: Direct 0, Symbolic 1, Unknown 2.
Result<int32_t> kind(Live<Reference> self) {
  switch (git_reference_type(self.handle)) {
    case GIT_REFERENCE_DIRECT: return 0;
    case GIT_REFERENCE_SYMBOLIC: return 1;
    default: return 2;
  }
}

Result<std::optional<std::string>> name(Live<Reference> self) {
  return utf8_text(git_reference_name(self.handle));
}

Result<std::optional<std::string>> shorthand(Live<Reference> self) {
  // Shortens the full name for display: refs/heads/main gives "main", refs/remotes/origin/main
  // gives "origin/main".
  return utf8_text(git_reference_shorthand(self.handle));
}

Result<std::optional<std::string>> symbolic_target(Live<Reference> self) {
  // Absent for a direct reference, just as `target` is absent for a symbolic one; `resolve` first
  // gets an id for either kind.
  return utf8_text(git_reference_symbolic_target(self.handle));
}

Result<std::optional<std::string>> target(Live<Reference> self) {
  return id_or_none(git_reference_target(self.handle));
}

Result<std::optional<std::string>> target_peel(Live<Reference> self) {
  // Reads the peeled id held with the reference and looks up no object, so it is absent when none
  // is recorded, even if the target is an annotated tag.
  return id_or_none(git_reference_target_peel(self.handle));
}

// The tree lives on this reference's chain, so it keeps this reference alive.
Result<std::unique_ptr<Tree>> peel_to_tree(Parent<Reference> self) {
  git_object* obj = nullptr;
  // Follows symbolic references, then tags, then the commit to its tree. Asking for
  // GIT_OBJECT_TREE is what makes the cast below valid.
  GN_GIT(git_reference_peel(&obj, self.handle, GIT_OBJECT_TREE));
  return self.shared<Tree>(reinterpret_cast<git_tree*>(obj), TreeOwner::Reference);
}

// This object keeps its own handle, naming the old name.
Result<std::unique_ptr<Reference>> rename(LiveMut<Reference> self, std::string_view new_name, bool force,
                                          std::string_view log_message) {
  ParentRef owner = same_owner(self.rec);
  GN_ASSIGN(n, c_string(new_name));
  GN_ASSIGN(log, c_string(log_message));
  GN_TRY(refuse_overlong_reference(new_name));
  git_reference* out = nullptr;
  GN_GIT(git_reference_rename(&out, self.handle, n.c_str(), force ? 1 : 0, log.c_str()));
  return beside(self.rec, std::move(owner), out);
}

Result<std::unique_ptr<Reference>> resolve(Live<Reference> self) {
  ParentRef owner = same_owner(self.rec);
  git_reference* out = nullptr;
  // Gives a new handle even when this reference is already direct, so the result is freed
  // independently of it. A symbolic reference whose target does not exist, such as HEAD before the
  // first commit, fails.
  GN_GIT(git_reference_resolve(&out, self.handle));
  return beside(self.rec, std::move(owner), out);
}

}  // namespace

// Only isValidName is static, since it judges a text and needs no Reference object.
void register_reference_class() {
  register_class(ClassId::Reference, {
                                          method<is_branch>("isBranch"),
                                          method<is_note>("isNote"),
                                          method<is_remote>("isRemote"),
                                          method<is_tag>("isTag"),
                                          static_method<is_valid_name>("isValidName"),
                                          method<kind>("kind"),
                                          method<name>("name"),
                                          method<peel_to_tree>("peelToTree"),
                                          method<rename>("rename"),
                                          method<resolve>("resolve"),
                                          method<shorthand>("shorthand"),
                                          method<symbolic_target>("symbolicTarget"),
                                          method<target>("target"),
                                          method<target_peel>("targetPeel"),
                                      });
}

}  // namespace gn
