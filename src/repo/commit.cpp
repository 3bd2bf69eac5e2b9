// Writing commits and tags, deleting, listing and visiting tags.
#include <git2.h>
#include <git2/sys/errors.h>

#include <optional>
#include <string>
#include <vector>

#include "repo/task.h"
#include "core/init.h"
#include "binding/callback.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {


namespace {

// Gives JavaScript's Repository its commit and tag methods. commit does its work during the call,
// while commitAsync copies what it needs into a GitCommitTask and leaves the writing to a worker
// thread; both end in create_commit. The tag writers collect their objects through tag_inputs,
// which refuses a target from another repository, and the two annotated forms share
// write_annotated_tag. Text is turned into C strings and reference names are checked for length
// before libgit2 is asked to write. tagForeach calls back into JavaScript from inside libgit2's
// walk.
constexpr const char* kTagCreateFailed = "Failed to create tag";
constexpr const char* kTagAnnotationFailed = "Failed to create tag annotation";
constexpr const char* kTagLightweightFailed = "Failed to create lightweight tag";
constexpr const char* kTagNamesFailed = "Failed to get tag names";
// Callers give short tag names, but git stores "v1" as "refs/tags/v1", 12 bytes instead of 2, so
// the length check is given this prefix too.
constexpr const char* kTagsPrefix = "refs/tags/";

// Frees the string list on every return path. It starts out empty so that disposal is valid even
// when filling it failed, and it cannot be copied because two owners would free the same strings.
struct StrArray {
  git_strarray a{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&a); }
};

// ----- commits

using ParentCommits = std::vector<CommitHandle>;

Result<CommitHandle> lookup_parent(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo, &id);
  if (rc < 0) return git_call_error(rc, find_failed("commit from OID", oid_text(&id)));
  return CommitHandle(c);
}

// The parents of a new commit from their id texts, in list order, each id
// parsed before `repo_of` gives the repository to look it up in; the first
// failure ends the walk and releases what was found.
template <class RepoOf>
Result<ParentCommits> parent_commits(const std::vector<std::string>& ids, RepoOf&& repo_of) {
  ParentCommits out;
  out.reserve(ids.size());
  for (const std::string& text : ids) {
    GN_ASSIGN(id, parse_oid(text));
    // An empty list never gets here, so a root commit does not test the repository through
    // `repo_of`; commit therefore asks for the repository again itself.
    Result<git_repository*> repo = repo_of();
    if (!repo.ok()) return std::move(repo).error();
    GN_ASSIGN(c, lookup_parent(*repo, id));
    out.push_back(std::move(c));
  }
  return out;
}

Result<ParentCommits> parent_commits_from_ids(git_repository* repo, const std::vector<std::string>& ids) {
  libgit2_init_once();
  return parent_commits(ids, [repo] { return Result<git_repository*>(repo); });
}

// The synchronous twin tests the repository before each lookup.
Result<ParentCommits> resolve_parent_commits(const Repository& self, const std::vector<std::string>& ids) {
  return parent_commits(ids, [&self] { return self.repo(); });
}

// Borrows every pointer it is given, so the callers keep the signatures, tree and parents alive
// until it returns. The result is the new commit's id as text.
Result<std::string> create_commit(git_repository* repo, const std::optional<std::string>& update_ref,
                                  const git_signature* author, const git_signature* committer, std::string_view message,
                                  const git_tree* tree, const ParentCommits& parents) {
  // Left empty, this passes null to libgit2, which then writes the commit object without moving
  // any reference. When a reference is given, libgit2 requires the first parent to be its current
  // tip.
  std::optional<std::string> ref;
  if (update_ref) {
    GN_ASSIGN(r, c_string(*update_ref));
    GN_TRY(refuse_overlong_reference(*update_ref));
    // The checked string has to outlive this block, because its `c_str()` is read by
    // git_commit_create below.
    ref = std::move(r);
  }
  GN_ASSIGN(msg, c_string(message));
  // libgit2 wants an array of plain pointers. They are borrowed from `parents` in the same order,
  // which becomes the parent order of the commit; no parents gives a count of 0 and a root commit.
  std::vector<const git_commit*> ptrs;
  ptrs.reserve(parents.size());
  for (const auto& p : parents) ptrs.push_back(p.get());
  git_oid id;
  // The null after the committer is the message encoding, which git then takes to be UTF-8.
  GN_GIT(git_commit_create(&id, repo, ref ? ref->c_str() : nullptr, author, committer, nullptr, msg.c_str(), tree,
                           ptrs.size(), ptrs.data()));
  return oid_text(&id);
}

// The objects of commit and commitAsync, each checked in this order.
struct CommitObjects {
  const git_signature* author;
  const git_signature* committer;
  const git_tree* tree;
};

// The pointers still belong to the wrappers. commit uses them within the call, but commit_task
// must copy what they point to before its task leaves the thread.
Result<CommitObjects> commit_objects(const Signature& author, const Signature& committer, const Tree& tree) {
  GN_ASSIGN(a, author.get());
  GN_ASSIGN(c, committer.get());
  GN_ASSIGN(t, tree.get());
  return CommitObjects{a, c, t};
}

Result<std::string> commit(Repository& self, std::optional<std::string> update_ref, Signature& author,
                           Signature& committer, std::string_view message, Tree& tree,
                           std::optional<std::vector<std::string>> parents) {
  GN_ASSIGN(objects, commit_objects(author, committer, tree));
  // A missing parent list counts as an empty one. Parent ids are resolved before the tree's owner
  // is compared, so a bad id is reported ahead of a foreign tree.
  GN_ASSIGN(found, resolve_parent_commits(self, parents ? *parents : std::vector<std::string>{}));
  GN_ASSIGN(repo, self.repo());
  // Signatures are plain data to libgit2, whichever commit they came from.
  GN_TRY(same_repository(repo, git_tree_owner(objects.tree), "Tree"));
  return create_commit(repo, update_ref, objects.author, objects.committer, message, objects.tree, found);
}

// commitAsync: signatures are copied and the tree is carried by id, so the
// worker touches nothing of the calling repository (and a tree of another
// repository is simply looked up again by its id).
struct GitCommitTask final : RepositoryTask {
  explicit GitCommitTask(RepositorySnapshot s) : RepositoryTask(ClassId::GitCommitTask, std::move(s)) {}

  // Looks up the tree, then the parents, in the repository handle given to the task, and keeps
  // them owned by handles until the commit is written. The id is stored as plain text because
  // creating a JavaScript value needs the environment, which only resolve receives.
  Status run(git_repository* repo) override {
    git_tree* raw_tree = nullptr;
    int rc = git_tree_lookup(&raw_tree, repo, &tree_id);
    if (rc < 0) return git_call_error(rc, find_failed("tree from OID", oid_text(&tree_id)));
    TreeHandle t(raw_tree);
    GN_ASSIGN(found, parent_commits_from_ids(repo, parents));
    GN_ASSIGN(id, create_commit(repo, update_ref, author.get(), committer.get(), message, t.get(), found));
    result = std::move(id);
    return {};
  }
  napi_value resolve(napi_env env) override { return string_to_napi(env, result); }

  // Everything from here to `tree_id` is filled in by commit_task before the task is queued and is
  // owned by the task; `result` is set only when run succeeds.
  std::string message;
  std::vector<std::string> parents;
  std::optional<std::string> update_ref;
  SignatureHandle author;
  SignatureHandle committer;
  git_oid tree_id{};
  std::string result;
};

// The copy is allocated separately by libgit2, so it stays valid after the commit or wrapper that
// held the original is gone.
Result<SignatureHandle> copy_signature(const git_signature* s) {
  git_signature* out = nullptr;
  GN_GIT(git_signature_dup(&out, s));
  return SignatureHandle(out);
}

// The text and list parameters are references so that they can be moved out of commit_async's own
// arguments instead of being copied again.
Result<std::unique_ptr<Task>> commit_task(Repository& self, std::optional<std::string>& update_ref, Signature& author,
                                          Signature& committer, std::string& message, Tree& tree,
                                          std::optional<std::vector<std::string>>& parents) {
  // Only the check matters here, the pointer is dropped. It makes a repository failure come before
  // any signature or tree failure, whereas commit checks those objects first.
  GN_TRY(self.repo());
  GN_ASSIGN(objects, commit_objects(author, committer, tree));
  GN_ASSIGN(snapshot, RepositorySnapshot::take(self));
  auto task = std::make_unique<GitCommitTask>(std::move(snapshot));
  GN_ASSIGN(ac, copy_signature(objects.author));
  GN_ASSIGN(cc, copy_signature(objects.committer));
  task->author = std::move(ac);
  task->committer = std::move(cc);
  task->tree_id = *git_tree_id(objects.tree);
  task->message = std::move(message);
  task->update_ref = std::move(update_ref);
  if (parents) task->parents = std::move(*parents);
  return std::unique_ptr<Task>(std::move(task));
}

// Failures while preparing the task are thrown from the call itself. Parent ids are still unparsed
// text at this point, so a malformed or unknown one shows up only when the task runs.
napi_value commit_async(Repository& self, Env env, std::optional<std::string> update_ref, Signature& author,
                        Signature& committer, std::string message, Tree& tree,
                        std::optional<std::vector<std::string>> parents, std::optional<AbortSignal> signal) {
  auto task = commit_task(self, update_ref, author, committer, message, tree, parents);
  if (!task.ok()) throw GitErrorException{std::move(task).error()};
  return queue_task(env.env, std::move(task).value(), signal);
}

// ----- tags

// The checks shared by the tag writers: the flags, then the repository,
// then where the objects come from.
struct TagInputs {
  git_repository* repo;
  const git_object* target;
  // Null for a lightweight tag, which has no tag object to record a tagger in.
  const git_signature* tagger;
};

Result<TagInputs> tag_inputs(Repository& self, GitObject& target, Signature* tagger) {
  GN_ASSIGN(obj, target.get());
  const git_signature* sig = nullptr;
  if (tagger) {
    GN_ASSIGN(s, tagger->get());
    sig = s;
  }
  GN_ASSIGN(repo, self.repo());
  // The target is handed to libgit2 as an object pointer, not as an id to look up again, so it
  // must come from this same repository.
  GN_TRY(same_repository(repo, git_object_owner(obj), "GitObject"));
  return TagInputs{repo, obj, sig};
}

// tag and tagAnnotation read the same inputs in the same order; `write`
// makes the tag object and gives its id. Only `tag` writes a reference.
template <class Write>
Result<std::string> write_annotated_tag(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                                        std::string_view message, const char* failed, bool writes_reference,
                                        Write&& write) {
  GN_ASSIGN(in, tag_inputs(self, target, &tagger));
  GN_ASSIGN(n, c_string(name, failed));
  GN_ASSIGN(m, c_string(message, failed));
  // tagAnnotation stores only a tag object, so its name never becomes a reference path and is not
  // held to the length limit.
  if (writes_reference) GN_TRY(refuse_overlong_reference(name, failed, kTagsPrefix));
  git_oid id;
  GN_GIT(write(&id, in, n.c_str(), m.c_str()), failed);
  return oid_text(&id);
}

Result<std::string> tag(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                        std::string_view message, bool force) {
  return write_annotated_tag(self, name, target, tagger, message, kTagCreateFailed, true,
                             [force](git_oid* id, const TagInputs& in, const char* n, const char* m) {
                               return git_tag_create(id, in.repo, n, in.target, in.tagger, m, force ? 1 : 0);
                             });
}

Result<std::string> tag_annotation(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                                   std::string_view message) {
  return write_annotated_tag(self, name, target, tagger, message, kTagAnnotationFailed, false,
                             [](git_oid* id, const TagInputs& in, const char* n, const char* m) {
                               return git_tag_annotation_create(id, in.repo, n, in.target, in.tagger, m);
                             });
}

// No tag object is made: the reference points straight at the target, and the id returned is the
// target's own.
Result<std::string> tag_lightweight(Repository& self, std::string_view name, GitObject& target, bool force) {
  GN_ASSIGN(in, tag_inputs(self, target, nullptr));
  GN_ASSIGN(n, c_string(name, kTagLightweightFailed));
  GN_TRY(refuse_overlong_reference(name, kTagLightweightFailed, kTagsPrefix));
  git_oid id;
  GN_GIT(git_tag_create_lightweight(&id, in.repo, n.c_str(), in.target, force ? 1 : 0), kTagLightweightFailed);
  return oid_text(&id);
}

// Takes the short name, as libgit2 adds the prefix. Only the reference goes; the tag object of an
// annotated tag stays in the object database.
Status tag_delete(Live<Repository> self, std::string_view name) {
  GN_ASSIGN(n, c_string(name));
  GN_TRY(refuse_overlong_reference(name, {}, kTagsPrefix));
  GN_GIT(git_tag_delete(self.handle, n.c_str()));
  return {};
}

Result<std::vector<std::string>> tag_names(Live<Repository> self, std::optional<std::string_view> pattern) {
  // Stays empty when no pattern is given, which libgit2 treats as matching every tag.
  std::string p;
  if (pattern) {
    GN_ASSIGN(c, c_string(*pattern, kTagNamesFailed));
    p = std::move(c);
  }
  // git_tag_list_match drops every failure of its walk: the packed
  // references are checked here.
  GN_GIT(check_packed_refs(self.handle), kTagNamesFailed);
  StrArray list;
  GN_GIT(git_tag_list_match(&list.a, p.c_str(), self.handle), kTagNamesFailed);
  std::vector<std::string> out;
  out.reserve(list.a.count);
  for (size_t i = 0; i < list.a.count; ++i) {
    std::string_view s(list.a.strings[i]);
    // Names that are not UTF-8 are left out without an error, so three tags with one such name
    // give a list of two. The others are copied before `list` frees them.
    if (is_valid_utf8(s)) out.emplace_back(s);
  }
  return out;
}

// tagForeach: the JavaScript function runs inside libgit2's walk.
struct TagVisit {
  CallbackFrame frame;
  napi_value fn;
};

// Returns 0 to go on and -1 to stop. The name is the full reference, such as "refs/tags/v1", and
// is passed as bytes because git does not promise that it is UTF-8. For an annotated tag the id is
// that of the tag object, not of its target.
int visit_tag_step(TagVisit& v, const char* name, const git_oid* oid) {
  napi_env env = v.frame.env();
  std::string id = oid_text(oid);
  const napi_property_descriptor props[] = {
      {"id", nullptr, nullptr, nullptr, nullptr, string_to_napi(env, id), napi_default_jsproperty, nullptr},
      {"nameBytes", nullptr, nullptr, nullptr, nullptr, buffer_to_napi(env, name), napi_default_jsproperty, nullptr},
  };
  napi_value arg = create_object_with_properties(env, props, 2);
  auto ret = v.frame.call(v.fn, 1, &arg);
  // Anything but `true` stops the visit, a value that cannot be called too.
  if (!ret) return -1;
  bool keep = false;
  // The type is tested first, so truthy values such as 1 or a non-empty string end the visit as
  // `undefined` does.
  if (type_of(env, *ret) == napi_boolean) keep = bool_from_napi(env, *ret);
  return keep ? 0 : -1;
}

// Called from C code, which an exception must not unwind through; the step therefore runs inside
// the frame. `payload` is the TagVisit on tag_foreach's stack, valid because the walk is
// synchronous.
int visit_tag(const char* name, git_oid* oid, void* payload) noexcept {
  auto& v = *static_cast<TagVisit*>(payload);
  return v.frame.run([&] { return visit_tag_step(v, name, oid); });
}

Status tag_foreach(Live<Repository> self, Env env, JsValue callback) {
  GN_GIT(check_packed_refs(self.handle));
  TagVisit v{CallbackFrame(env.env), callback.value};
  int rc = git_tag_foreach(self, visit_tag, &v);
  // The frame is finished and asked about a stop before `rc` is looked at, so an early stop by the
  // callback counts as success and only libgit2's own failures reach the last test.
  v.frame.finish();
  // libgit2 records a stop of ours as an error of its own.
  if (v.frame.stopped()) return {};
  if (rc < 0) return git_call_error(rc);
  return {};
}

}  // namespace

// The functions above are local to this source file, so a new method becomes reachable from
// JavaScript only through an entry here.
void register_commit_methods() {
  register_class(ClassId::Repository, {
                                           method<commit>("commit"),
                                           method<commit_async>("commitAsync"),
                                           method<tag>("tag"),
                                           method<tag_annotation>("tagAnnotation"),
                                           method<tag_lightweight>("tagLightweight"),
                                           method<tag_delete>("tagDelete"),
                                           method<tag_names>("tagNames"),
                                           method<tag_foreach>("tagForeach"),
                                       });
}

}  // namespace gn
