// Commit: the ids, texts, times, parents, tree and signatures of one commit,
// and amended copies of it.
#include <git2.h>

#include <optional>
#include <string>

#include "core/commit_summary.h"
#include "core/handle.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// These texts become the context in front of libgit2's message, except kParentOutOfBounds, which
// stands in for that message, and kInvalidCommitTime, which is handed to the date conversion.
constexpr const char* kFindTreeFailed = "Find tree on commit failed";
constexpr const char* kFindParentFailed = "Find parent commit failed";
constexpr const char* kParentOutOfBounds = "parent index out of bounds";
constexpr const char* kAmendFailed = "Amend commit failed";
constexpr const char* kInvalidCommitTime = "Invalid commit time";

// A text getter and its Bytes twin read the same libgit2 text; the plain one
// answers null for bytes that are not UTF-8.
std::optional<Bytes> bytes_of(const char* s) {
  // Null stays distinct from an empty text: a missing text gives nullopt, "" gives empty Bytes.
  // The length is found by the terminating NUL, so s must be NUL-terminated.
  if (s == nullptr) return std::nullopt;
  return Bytes{s};
}

// ----- ids, counts and time

Result<std::string> id(Live<Commit> self) { return oid_text(git_commit_id(self)); }

Result<std::string> tree_id(Live<Commit> self) { return oid_text(git_commit_tree_id(self)); }

Result<uint32_t> parent_count(Live<Commit> self) { return static_cast<uint32_t>(git_commit_parentcount(self)); }

Result<std::string> parent_id(Live<Commit> self, uint32_t index) {
  // The index counts from 0. libgit2 signals an index past the last parent by a null pointer, not
  // by a return code, so GN_GIT cannot be used and the error is built here: "Find parent commit
  // failed: parent index out of bounds", with code GenericError.
  const git_oid* p = git_commit_parent_id(self, index);
  if (p == nullptr) return to_git_error_with_context(kFindParentFailed, error_from_message(kParentOutOfBounds));
  return oid_text(p);
}

// libgit2 gives the time in whole seconds, without the committer's zone offset.
Result<Date> commit_time(Live<Commit> self) { return date_from_seconds(git_commit_time(self), kInvalidCommitTime); }

// ----- texts

Result<std::optional<std::string>> message(Live<Commit> self) { return utf8_text(git_commit_message(self)); }
// Unlike message_raw_bytes, this text has leading newlines removed by libgit2.
Result<std::optional<Bytes>> message_bytes(Live<Commit> self) { return bytes_of(git_commit_message(self)); }

Result<std::optional<std::string>> message_raw(Live<Commit> self) { return utf8_text(git_commit_message_raw(self)); }
Result<std::optional<Bytes>> message_raw_bytes(Live<Commit> self) { return bytes_of(git_commit_message_raw(self)); }

// The summary of libgit2's git_commit_summary, made in a buffer of the
// thread: libgit2 builds it byte by byte and keeps it with the commit.
const std::string& summary_text(git_commit* c) {
  static thread_local std::string text;
  commit_summary(git_commit_message(c), text);
  return text;
}

Result<std::optional<TextView>> summary(Live<Commit> self) {
  const std::string& text = summary_text(self);
  if (!is_valid_utf8(text)) return std::optional<TextView>();
  return std::optional<TextView>(TextView{text});
}
Result<std::optional<Bytes>> summary_bytes(Live<Commit> self) {
  return std::optional<Bytes>(Bytes{summary_text(self)});
}

Result<std::optional<std::string>> body(Live<Commit> self) { return utf8_text(git_commit_body(self)); }
// A commit whose message has no more than its first paragraph has no body, and answers null.
Result<std::optional<Bytes>> body_bytes(Live<Commit> self) { return bytes_of(git_commit_body(self)); }

Result<std::optional<std::string>> raw_header(Live<Commit> self) { return utf8_text(git_commit_raw_header(self)); }
Result<std::optional<Bytes>> raw_header_bytes(Live<Commit> self) { return bytes_of(git_commit_raw_header(self)); }

Result<std::optional<std::string>> message_encoding(Live<Commit> self) {
  return utf8_text(git_commit_message_encoding(self));
}

Result<Bytes> header_field_bytes(Live<Commit> self, std::string_view field) {
  // A field name holding a NUL is refused here, before libgit2 could look up a shortened name.
  GN_ASSIGN(name, c_string(field));
  GitBuf value;
  // A field that the header lacks is an error with code NotFound, not an empty or null answer.
  GN_GIT(git_commit_header_field(&value, self, name.c_str()));
  // Copied because view() points into the buffer that `value` holds, which ends with this
  // function.
  return Bytes{std::string(value.view())};
}

// ----- related objects

Result<std::unique_ptr<Tree>> tree(Parent<Commit> self) {
  git_tree* t = nullptr;
  // On failure GN_GIT returns at once, so `t` is passed on only after libgit2 has set it.
  GN_GIT(git_commit_tree(&t, self), kFindTreeFailed);
  return self.shared<Tree>(t, TreeOwner::Commit);
}

// The signatures lie inside the commit: only their cells go on the chain.
Result<std::unique_ptr<Signature>> author(Parent<Commit> self) {
  // The pointer is borrowed from the commit and must not be freed separately.
  return self.inner<Signature>(git_commit_author(self));
}

Result<std::unique_ptr<Signature>> committer(Parent<Commit> self) {
  return self.inner<Signature>(git_commit_committer(self));
}

// Owned: freed with the new object, which shares only the AliveFlag.
Result<std::unique_ptr<Commit>> parent(Live<Commit> self, uint32_t index) {
  git_commit* p = nullptr;
  // Here libgit2 itself reports an index out of range, so no null test is needed as in parent_id.
  GN_GIT(git_commit_parent(&p, self, index), kFindParentFailed);
  return std::make_unique<Commit>(Commit::handle_type::owned(p), self->alive);
}

Result<std::unique_ptr<GitObject>> as_object(Live<Commit> self) {
  git_object* obj = nullptr;
  // libgit2 objects share a common header, which is what makes the cast to git_object valid. The
  // duplicate is a reference of its own, so the new GitObject can release it without taking the
  // commit away from `self`.
  GN_GIT(git_object_dup(&obj, reinterpret_cast<git_object*>(self.handle)));
  return std::make_unique<GitObject>(GitObject::handle_type::owned(obj), self->alive);
}

// ----- amend

// An optional text as a NUL-terminated copy, failing in amend's terms.
Result<std::optional<std::string>> amend_text(const std::optional<std::string>& text) {
  // An absent text stays absent, which is different from an empty one: absent keeps the commit's
  // old value, while "" is passed on as a replacement.
  if (!text) return std::optional<std::string>();
  GN_ASSIGN(copy, c_string(*text, kAmendFailed));
  return std::optional<std::string>(std::move(copy));
}

// The pointer is borrowed from `s`, so the optional must outlive its use. In amend the copies are
// locals that last until after the libgit2 call.
const char* c_str_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// A null argument means "keep the old signature" and passes through as null; a Signature whose
// get() fails gives its error instead. The result is borrowed and not freed by amend.
Result<const git_signature*> signature_of(const Signature* s) {
  if (s == nullptr) return static_cast<const git_signature*>(nullptr);
  GN_ASSIGN(sig, s->get());
  return static_cast<const git_signature*>(sig);
}

// Signatures are plain data to libgit2, wherever they come from; a tree of
// another repository would be written into this one's history unchecked.
Result<std::string> amend(Live<Commit> self, std::optional<std::string> update_ref, Signature* author,
                          Signature* committer, std::optional<std::string> message_encoding,
                          std::optional<std::string> message, Tree* tree) {
  // All arguments are checked before git_commit_amend runs, so a refused one leaves no new commit
  // and no moved reference.
  GN_ASSIGN(author_sig, signature_of(author));
  GN_ASSIGN(committer_sig, signature_of(committer));
  const git_tree* new_tree = nullptr;
  // Without a tree, new_tree stays null and the amended commit keeps the tree of `self`.
  if (tree) {
    GN_ASSIGN(t, tree->get());
    // Compares the repositories that own the commit and the tree, and must come before the pointer
    // is stored for the call.
    GN_TRY(same_repository(git_commit_owner(self), git_tree_owner(t), "Tree"));
    new_tree = t;
  }
  GN_ASSIGN(ref, amend_text(update_ref));
  // Works on the caller's text after amend_text has accepted it, so a name with a NUL fails there
  // first.
  if (update_ref) GN_TRY(refuse_overlong_reference(*update_ref, kAmendFailed));
  GN_ASSIGN(encoding, amend_text(message_encoding));
  GN_ASSIGN(msg, amend_text(message));
  git_oid out;
  // Writes a new commit and leaves `self` as it was. Each null argument keeps the old value,
  // except a null ref, which means that no reference is moved. When a ref is given, libgit2
  // requires this commit to be its current tip and fails otherwise.
  GN_GIT(git_commit_amend(&out, self, c_str_or_null(ref), author_sig, committer_sig, c_str_or_null(encoding),
                          c_str_or_null(msg), new_tree),
         kAmendFailed);
  return oid_text(&out);
}

}  // namespace

void register_commit_class() {
  // The quoted names are the ones JavaScript uses; commit_time appears there as "time".
  register_class(ClassId::Commit, {
                                       method<amend>("amend"),
                                       method<as_object>("asObject"),
                                       method<author>("author"),
                                       method<body>("body"),
                                       method<body_bytes>("bodyBytes"),
                                       method<committer>("committer"),
                                       method<header_field_bytes>("headerFieldBytes"),
                                       method<id>("id"),
                                       method<message>("message"),
                                       method<message_bytes>("messageBytes"),
                                       method<message_encoding>("messageEncoding"),
                                       method<message_raw>("messageRaw"),
                                       method<message_raw_bytes>("messageRawBytes"),
                                       method<parent>("parent"),
                                       method<parent_count>("parentCount"),
                                       method<parent_id>("parentId"),
                                       method<raw_header>("rawHeader"),
                                       method<raw_header_bytes>("rawHeaderBytes"),
                                       method<summary>("summary"),
                                       method<summary_bytes>("summaryBytes"),
                                       method<commit_time>("time"),
                                       method<tree>("tree"),
                                       method<tree_id>("treeId"),
                                   });
}

}  // namespace gn
