// Writing commits and tags, deleting, listing and visiting tags.
#include <git2.h>
#include <git2/sys/errors.h>

#include <optional>
#include <string>
#include <vector>

#include "repo/task.h"
#include "binding/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {


namespace {

constexpr const char* kTagCreateFailed = "Failed to create tag";
constexpr const char* kTagAnnotationFailed = "Failed to create tag annotation";
constexpr const char* kTagLightweightFailed = "Failed to create lightweight tag";
constexpr const char* kTagNamesFailed = "Failed to get tag names";

struct StrArray {
  git_strarray a{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&a); }
};

// ----- repository checks of object arguments

// A commit's signature belongs to the commit's repository; one made by the
// Signature class belongs to none.
const git_repository* signature_owner(const Signature& s) {
  const ParentRef* p = s.handle.parent();
  if (p == nullptr || p->owner() == nullptr || p->owner()->class_id != ClassId::Commit) return nullptr;
  const git_commit* c = static_cast<const Commit*>(p->owner())->handle.get();
  return c ? git_commit_owner(c) : nullptr;
}

Status signatures_and_tree_of(const git_repository* repo, const Signature& author, const Signature& committer,
                              const git_tree* tree) {
  GN_TRY(same_repository(repo, signature_owner(author), "Signature"));
  GN_TRY(same_repository(repo, signature_owner(committer), "Signature"));
  return same_repository(repo, git_tree_owner(tree), "Tree");
}

// ----- commits

using ParentCommits = std::vector<CommitHandle>;

Result<CommitHandle> lookup_parent(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo, &id);
  if (rc < 0) return git_call_error(rc, "Find commit from OID [" + oid_text(&id) + "] failed");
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
    auto id = parse_oid(text);
    if (!id.ok()) return std::move(id).error();
    Result<git_repository*> repo = repo_of();
    if (!repo.ok()) return std::move(repo).error();
    auto c = lookup_parent(*repo, *id);
    if (!c.ok()) return std::move(c).error();
    out.push_back(std::move(c).value());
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

Result<std::string> create_commit(git_repository* repo, const std::optional<std::string>& update_ref,
                                  const git_signature* author, const git_signature* committer, std::string_view message,
                                  const git_tree* tree, const ParentCommits& parents) {
  std::optional<std::string> ref;
  if (update_ref) {
    auto r = c_string(*update_ref);
    if (!r.ok()) return std::move(r).error();
    ref = std::move(r).value();
  }
  auto msg = c_string(message);
  if (!msg.ok()) return std::move(msg).error();
  std::vector<const git_commit*> ptrs;
  ptrs.reserve(parents.size());
  for (const auto& p : parents) ptrs.push_back(p.get());
  git_oid id;
  GN_GIT(git_commit_create(&id, repo, ref ? ref->c_str() : nullptr, author, committer, nullptr, msg->c_str(), tree,
                           ptrs.size(), ptrs.data()));
  return oid_text(&id);
}

// The objects of commit and commitAsync, each checked in this order.
struct CommitObjects {
  const git_signature* author;
  const git_signature* committer;
  const git_tree* tree;
};

Result<CommitObjects> commit_objects(const Signature& author, const Signature& committer, const Tree& tree) {
  auto a = author.get();
  if (!a.ok()) return std::move(a).error();
  auto c = committer.get();
  if (!c.ok()) return std::move(c).error();
  auto t = tree.get();
  if (!t.ok()) return std::move(t).error();
  return CommitObjects{*a, *c, *t};
}

Result<std::string> commit(Repository& self, std::optional<std::string> update_ref, Signature& author,
                           Signature& committer, std::string_view message, Tree& tree,
                           std::optional<std::vector<std::string>> parents) {
  auto objects = commit_objects(author, committer, tree);
  if (!objects.ok()) return std::move(objects).error();
  auto found = resolve_parent_commits(self, parents ? *parents : std::vector<std::string>{});
  if (!found.ok()) return std::move(found).error();
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  GN_TRY(signatures_and_tree_of(*repo, author, committer, objects->tree));
  return create_commit(*repo, update_ref, objects->author, objects->committer, message, objects->tree, *found);
}

// commitAsync: signatures are copied and the tree is carried by id, so the
// worker touches nothing of the calling repository (and a tree of another
// repository is simply looked up again by its id).
struct GitCommitTask final : RepositoryTask {
  explicit GitCommitTask(RepositorySnapshot s) : RepositoryTask(ClassId::GitCommitTask, std::move(s)) {}

  Status run(git_repository* repo) override {
    git_tree* raw_tree = nullptr;
    int rc = git_tree_lookup(&raw_tree, repo, &tree_id);
    if (rc < 0) return git_call_error(rc, "Find tree from OID [" + oid_text(&tree_id) + "] failed");
    TreeHandle t(raw_tree);
    auto found = parent_commits_from_ids(repo, parents);
    if (!found.ok()) return std::move(found).error();
    auto id = create_commit(repo, update_ref, author.get(), committer.get(), message, t.get(), *found);
    if (!id.ok()) return std::move(id).error();
    result = std::move(id).value();
    return {};
  }
  napi_value resolve(napi_env env) override { return string_to_napi(env, result); }

  std::string message;
  std::vector<std::string> parents;
  std::optional<std::string> update_ref;
  SignatureHandle author;
  SignatureHandle committer;
  git_oid tree_id{};
  std::string result;
};

Result<SignatureHandle> copy_signature(const git_signature* s) {
  git_signature* out = nullptr;
  GN_GIT(git_signature_dup(&out, s));
  return SignatureHandle(out);
}

Result<std::unique_ptr<Task>> commit_task(Repository& self, std::optional<std::string>& update_ref, Signature& author,
                                          Signature& committer, std::string& message, Tree& tree,
                                          std::optional<std::vector<std::string>>& parents) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  auto objects = commit_objects(author, committer, tree);
  if (!objects.ok()) return std::move(objects).error();
  auto snapshot = RepositorySnapshot::take(self);
  if (!snapshot.ok()) return std::move(snapshot).error();
  auto task = std::make_unique<GitCommitTask>(std::move(snapshot).value());
  auto ac = copy_signature(objects->author);
  if (!ac.ok()) return std::move(ac).error();
  auto cc = copy_signature(objects->committer);
  if (!cc.ok()) return std::move(cc).error();
  task->author = std::move(ac).value();
  task->committer = std::move(cc).value();
  task->tree_id = *git_tree_id(objects->tree);
  task->message = std::move(message);
  task->update_ref = std::move(update_ref);
  if (parents) task->parents = std::move(*parents);
  return std::unique_ptr<Task>(std::move(task));
}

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
  const git_signature* tagger;
};

Result<TagInputs> tag_inputs(Repository& self, GitObject& target, Signature* tagger) {
  auto obj = target.get();
  if (!obj.ok()) return std::move(obj).error();
  const git_signature* sig = nullptr;
  if (tagger) {
    auto s = tagger->get();
    if (!s.ok()) return std::move(s).error();
    sig = *s;
  }
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  GN_TRY(same_repository(*repo, git_object_owner(*obj), "GitObject"));
  if (tagger) GN_TRY(same_repository(*repo, signature_owner(*tagger), "Signature"));
  return TagInputs{*repo, *obj, sig};
}

// tag and tagAnnotation read the same inputs in the same order; `write`
// makes the tag object and gives its id.
template <class Write>
Result<std::string> write_annotated_tag(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                                        std::string_view message, const char* failed, Write&& write) {
  auto in = tag_inputs(self, target, &tagger);
  if (!in.ok()) return std::move(in).error();
  auto n = c_string(name, failed);
  if (!n.ok()) return std::move(n).error();
  auto m = c_string(message, failed);
  if (!m.ok()) return std::move(m).error();
  git_oid id;
  GN_GIT(write(&id, *in, n->c_str(), m->c_str()), failed);
  return oid_text(&id);
}

Result<std::string> tag(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                        std::string_view message, bool force) {
  return write_annotated_tag(self, name, target, tagger, message, kTagCreateFailed,
                             [force](git_oid* id, const TagInputs& in, const char* n, const char* m) {
                               return git_tag_create(id, in.repo, n, in.target, in.tagger, m, force ? 1 : 0);
                             });
}

Result<std::string> tag_annotation(Repository& self, std::string_view name, GitObject& target, Signature& tagger,
                                   std::string_view message) {
  return write_annotated_tag(self, name, target, tagger, message, kTagAnnotationFailed,
                             [](git_oid* id, const TagInputs& in, const char* n, const char* m) {
                               return git_tag_annotation_create(id, in.repo, n, in.target, in.tagger, m);
                             });
}

Result<std::string> tag_lightweight(Repository& self, std::string_view name, GitObject& target, bool force) {
  auto in = tag_inputs(self, target, nullptr);
  if (!in.ok()) return std::move(in).error();
  auto n = c_string(name, kTagLightweightFailed);
  if (!n.ok()) return std::move(n).error();
  git_oid id;
  GN_GIT(git_tag_create_lightweight(&id, in->repo, n->c_str(), in->target, force ? 1 : 0), kTagLightweightFailed);
  return oid_text(&id);
}

Status tag_delete(Repository& self, std::string_view name) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  auto n = c_string(name);
  if (!n.ok()) return std::move(n).error();
  GN_GIT(git_tag_delete(*repo, n->c_str()));
  return {};
}

Result<std::vector<std::string>> tag_names(Repository& self, std::optional<std::string_view> pattern) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  StrArray list;
  if (pattern) {
    auto p = c_string(*pattern, kTagNamesFailed);
    if (!p.ok()) return std::move(p).error();
    GN_GIT(git_tag_list_match(&list.a, p->c_str(), *repo), kTagNamesFailed);
  } else {
    GN_GIT(git_tag_list(&list.a, *repo), kTagNamesFailed);
  }
  std::vector<std::string> out;
  out.reserve(list.a.count);
  for (size_t i = 0; i < list.a.count; ++i) {
    std::string_view s(list.a.strings[i]);
    if (is_valid_utf8(s)) out.emplace_back(s);
  }
  return out;
}

// tagForeach: the JavaScript function runs inside libgit2's walk. Nothing
// may unwind through libgit2's frames, so a throw of the function stays
// pending and a failure of ours is held until the walk has returned.
struct TagVisit {
  napi_env env;
  napi_value fn;
  bool stopped = false;  // we answered libgit2 with a stop
  bool threw = false;    // the function threw; its exception is pending
  std::optional<BindingError> failure;
};

int visit_tag_step(TagVisit& v, const char* name, const git_oid* oid) {
  napi_env env = v.env;
  std::string id = oid_text(oid);
  napi_property_descriptor props[2] = {
      {"id", nullptr, nullptr, nullptr, nullptr, string_to_napi(env, id), napi_default_jsproperty, nullptr},
      {"nameBytes", nullptr, nullptr, nullptr, nullptr, buffer_to_napi(env, name), napi_default_jsproperty, nullptr},
  };
  napi_value arg = create_object_with_properties(env, props, 2);
  napi_value undef = undefined_value(env);
  napi_value ret = nullptr;
  napi_status st = napi_call_function(env, undef, v.fn, 1, &arg, &ret);
  if (st == napi_pending_exception) {
    v.threw = true;
    return -1;
  }
  // Anything but `true` stops the visit, a value that cannot be called too.
  if (st != napi_ok) return -1;
  bool keep = false;
  if (type_of(env, ret) == napi_boolean) keep = bool_from_napi(env, ret);
  return keep ? 0 : -1;
}

int visit_tag(const char* name, git_oid* oid, void* payload) noexcept {
  auto& v = *static_cast<TagVisit*>(payload);
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(v.env, &scope) != napi_ok) {
    v.failure = BindingError(napi_generic_failure, "Failed to open a handle scope");
    v.stopped = true;
    return -1;
  }
  int rc = -1;
  try {
    rc = visit_tag_step(v, name, oid);
  } catch (BindingException& e) {
    v.failure = std::move(e.error);
  } catch (...) {
    v.failure = BindingError(napi_generic_failure, "Failed to visit a tag");
  }
  napi_close_handle_scope(v.env, scope);
  if (rc != 0) v.stopped = true;
  return rc;
}

Status tag_foreach(Repository& self, Env env, JsValue callback) {
  auto repo = self.repo();
  if (!repo.ok()) return std::move(repo).error();
  TagVisit v{env.env, callback.value};
  int rc = git_tag_foreach(*repo, visit_tag, &v);
  if (v.threw) {
    git_error_clear();
    throw PendingJsException{};
  }
  if (v.failure) {
    git_error_clear();
    fail(std::move(*v.failure));
  }
  if (v.stopped) {
    // libgit2 records the stop as an error of its own.
    git_error_clear();
    return {};
  }
  if (rc < 0) return git_call_error(rc);
  return {};
}

}  // namespace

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
