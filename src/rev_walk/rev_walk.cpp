// Repository.revWalk and the RevWalk class: a walk over history that is its
// own JavaScript iterator of commit ids.
#include <git2.h>

#include <new>
#include <optional>

#include "binding/convert.h"
#include "binding/method.h"
#include "binding/names.h"
#include "history/prefetch.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/repository.h"

namespace gn {

namespace {

// The packs' commits are read ahead into the handle's object cache on
// several threads (once per handle), where libgit2 would inflate them one by
// one on this thread, for the walk and for the lookups after it, when a walk
// reads most of the history anyway: a sorted walk with nothing hidden reads
// every commit it reaches before its first id; an unsorted one that goes on
// past this many commits most likely reads the history through.
constexpr uint32_t kPrefetchAfter = 512;

void prefetch_commits(RevWalk& walk) {
  const ParentRef* parent = walk.handle.parent();
  Record* owner = parent ? parent->owner() : nullptr;
  if (owner == nullptr || owner->class_id != ClassId::Repository) return;
  auto& repo = static_cast<Repository&>(*owner);
  if (repo.commits_prefetched || !repo.is_open()) return;
  repo.commits_prefetched = true;
  try {
    history::prefetch_packed_commits(repo.handle);
  } catch (const std::bad_alloc&) {
    // The walk reads its commits itself.
  }
}

// One step of the walk. A disposed repository ends it quietly; any other
// failure is thrown once, and the walk stays finished afterwards.
std::optional<napi_value> next_commit(napi_env env, Record& rec) {
  auto& walk = static_cast<RevWalk&>(rec);
  if (!walk.is_alive_now() || walk.failed) return std::nullopt;
  if (walk.yielded == 0 && walk.sorting != 0 && !walk.hides) prefetch_commits(walk);
  git_oid id;
  int rc = git_revwalk_next(&id, walk.handle.get());
  if (rc == GIT_ITEROVER) {
    (void)last_git_error(rc);
    walk.walker_reset();
    return std::nullopt;
  }
  if (rc < 0) {
    walk.failed = true;
    throw GitErrorException{git_call_error(rc)};
  }
  if (++walk.yielded == kPrefetchAfter) prefetch_commits(walk);
  // Hexadecimal digits: no UTF-8 to decode, no string to allocate.
  char text[GIT_OID_SHA1_HEXSIZE + 1];
  git_oid_tostr(text, sizeof text, &id);
  napi_value v = nullptr;
  NAPI_OK(napi_create_string_latin1(env, text, GIT_OID_SHA1_HEXSIZE, &v), "Failed to create a JavaScript string");
  return v;
}

Result<Iterator> rev_walk(Parent<Repository> self) {
  git_revwalk* walker = nullptr;
  GN_GIT(git_revwalk_new(&walker, self));
  return Iterator{self.shared<RevWalk>(walker), next_commit};
}

// An id text is parsed over its whole length, never resolved as a prefix.
Result<git_oid> walk_id(std::string_view text) {
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return git_call_error(rc, "Invalid oid");
  return id;
}

Status push(LiveMut<RevWalk> self, std::string_view text) {
  GN_ASSIGN(id, walk_id(text));
  GN_GIT(git_revwalk_push(self, &id));
  return {};
}

Status hide(LiveMut<RevWalk> self, std::string_view text) {
  GN_ASSIGN(id, walk_id(text));
  GN_GIT(git_revwalk_hide(self, &id));
  self->hides = true;
  return {};
}

// What a call does to the walk's own account of the walker.
template <int (*Call)(git_revwalk*, const char*)>
void note_call(RevWalk& walk) {
  if (Call == git_revwalk_hide_glob || Call == git_revwalk_hide_ref || Call == git_revwalk_push_range)
    walk.hides = true;
}
template <int (*Call)(git_revwalk*)>
void note_call(RevWalk& walk) {
  if (Call == git_revwalk_hide_head) walk.hides = true;
  if (Call == git_revwalk_reset) walk.walker_reset();
}

// The calls that take a reference name, glob or range as a C string; names
// and ranges are read by their capped kinds.
template <int (*Call)(git_revwalk*, const char*), class Text = std::string_view>
Status with_text(LiveMut<RevWalk> self, const Text& text) {
  GN_ASSIGN(c, c_string(text));
  GN_GIT(Call(self, c.c_str()));
  note_call<Call>(self.rec);
  return {};
}

// The calls that take the walker alone.
template <int (*Call)(git_revwalk*)>
Status plain(LiveMut<RevWalk> self) {
  GN_GIT(Call(self));
  note_call<Call>(self.rec);
  return {};
}

// Only the three sorting bits reach libgit2.
Status set_sorting(LiveMut<RevWalk> self, uint32_t mode) {
  GN_GIT(git_revwalk_sorting(self, mode & (GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME | GIT_SORT_REVERSE)));
  // Sorting a walk under way starts it again.
  if (self->yielded != 0) self->walker_reset();
  self->sorting = mode & (GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME | GIT_SORT_REVERSE);
  return {};
}

}  // namespace

void register_rev_walk_class() {
  register_class(ClassId::Repository, {
                                           method<rev_walk>("revWalk"),
                                       });
  register_class(ClassId::RevWalk, {
                                        chain<hide>("hide"),
                                        chain<with_text<git_revwalk_hide_glob>>("hideGlob"),
                                        chain<plain<git_revwalk_hide_head>>("hideHead"),
                                        chain<with_text<git_revwalk_hide_ref, RefName>>("hideRef"),
                                        chain<push>("push"),
                                        chain<with_text<git_revwalk_push_glob>>("pushGlob"),
                                        chain<plain<git_revwalk_push_head>>("pushHead"),
                                        chain<with_text<git_revwalk_push_range, RevRange>>("pushRange"),
                                        chain<with_text<git_revwalk_push_ref, RefName>>("pushRef"),
                                        chain<plain<git_revwalk_reset>>("reset"),
                                        chain<set_sorting>("setSorting"),
                                        chain<plain<git_revwalk_simplify_first_parent>>("simplifyFirstParent"),
                                    });
}

}  // namespace gn
