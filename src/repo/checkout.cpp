// Checkout of HEAD, a tree-ish or the index into the working directory (or
// another target directory). None of them moves HEAD.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"
#include "repo/options.h"
#include "repo/repository.h"

namespace gn {

namespace {

// What reaches libgit2: the strategy and NUL-checked copies of the texts.
struct CheckoutSettings {
  unsigned int strategy = GIT_CHECKOUT_SAFE;
  std::vector<std::string> paths;
  std::optional<std::string> target_dir;
};

Result<CheckoutSettings> build_checkout_options(std::optional<CheckoutOptions> options) {
  CheckoutSettings out;
  if (!options) return out;
  if (options->force.value_or(false)) out.strategy = GIT_CHECKOUT_FORCE;
  if (options->recreate_missing.value_or(false)) out.strategy |= GIT_CHECKOUT_RECREATE_MISSING;
  if (options->allow_conflicts.value_or(false)) out.strategy |= GIT_CHECKOUT_ALLOW_CONFLICTS;
  if (options->paths) {
    out.paths.reserve(options->paths->size());
    for (const auto& p : *options->paths) {
      GN_ASSIGN(c, c_string(p));
      out.paths.push_back(std::move(c));
    }
  }
  if (options->target_dir) {
    GN_ASSIGN(c, c_string(*options->target_dir));
    out.target_dir = std::move(c);
  }
  return out;
}

// libgit2 writes a path through a symbolic link that stands where the tree
// has a directory (a link it does not know of: git would replace it). Each
// path libgit2 is about to write is checked, before anything is written: a
// link among its leading components is left to libgit2 when the baseline
// (HEAD's tree) has a file there, since libgit2 then removes it first; a
// forced checkout removes any other one, as git does; a safe checkout fails.
struct LinkGuard {
  std::string root;            // the target directory, with a trailing '/'
  TreeHandle baseline;         // null for an unborn HEAD
  bool force = false;
  std::optional<GitError> error;
};

bool baseline_has_file(const LinkGuard& g, const std::string& prefix) {
  if (!g.baseline) return false;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, g.baseline.get(), prefix.c_str()) < 0) {
    drop_git_error();
    return false;
  }
  TreeEntryHandle entry(raw);
  return git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE;
}

// 0 to let libgit2 write `path`; otherwise the error is recorded.
int guard_path(LinkGuard& g, const char* path) {
  const std::string_view p(path);
  for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
    const std::string prefix(p.substr(0, slash));
    const std::string full = g.root + prefix;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode) || baseline_has_file(g, prefix)) return 0;
    if (!g.force) {
      g.error = GitError{"Checkout of '" + echo_arg(p) + "' refused: '" + echo_arg(prefix) +
                             "' is a symbolic link in the working tree",
                         GitErrorCode::Conflict};
      return -1;
    }
    if (unlink(full.c_str()) != 0) {
      g.error = GitError{"Checkout of '" + echo_arg(p) + "' failed: cannot remove the symbolic link '" +
                             echo_arg(prefix) + "': " + std::strerror(errno),
                         GitErrorCode::GenericError};
      return -1;
    }
    return 0;
  }
  return 0;
}

int guard_notify(git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                 const git_diff_file*, void* payload) {
  return guard_path(*static_cast<LinkGuard*>(payload), path);
}

Result<LinkGuard> link_guard(git_repository* repo, const CheckoutSettings& settings) {
  LinkGuard g;
  g.force = (settings.strategy & GIT_CHECKOUT_FORCE) != 0;
  if (settings.target_dir) {
    g.root = *settings.target_dir;
  } else if (const char* workdir = git_repository_workdir(repo)) {
    g.root = workdir;
  }
  if (!g.root.empty() && g.root.back() != '/') g.root += '/';
  git_reference* raw_head = nullptr;
  if (git_repository_head(&raw_head, repo) < 0) {
    drop_git_error();
    return g;
  }
  ReferenceHandle head(raw_head);
  git_object* tree = nullptr;
  if (git_reference_peel(&tree, head.get(), GIT_OBJECT_TREE) < 0) {
    drop_git_error();
    return g;
  }
  g.baseline.reset(reinterpret_cast<git_tree*>(tree));
  return g;
}

// Runs one checkout call with libgit2 options pointing into `settings`,
// which stays put until the call has returned.
template <class Call>
Status run_checkout(git_repository* repo, const CheckoutSettings& settings, Call&& call) {
  git_checkout_options opts;
  GN_GIT(git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION));
  opts.checkout_strategy = settings.strategy;
  std::vector<char*> path_ptrs;
  path_ptrs.reserve(settings.paths.size());
  for (const auto& p : settings.paths) path_ptrs.push_back(const_cast<char*>(p.c_str()));
  if (!path_ptrs.empty()) {
    opts.paths.strings = path_ptrs.data();
    opts.paths.count = path_ptrs.size();
  }
  if (settings.target_dir) opts.target_directory = settings.target_dir->c_str();
  GN_ASSIGN(guard, link_guard(repo, settings));
  if (!guard.root.empty()) {
    opts.notify_flags = GIT_CHECKOUT_NOTIFY_UPDATED;
    opts.notify_cb = guard_notify;
    opts.notify_payload = &guard;
  }
  int rc = call(&opts);
  if (guard.error) {
    drop_git_error();
    return std::move(*guard.error);
  }
  GN_GIT(rc);
  return {};
}

// The options are converted before the disposed check, so their errors show
// even on a disposed repository.
template <class Call>
Status checkout_with(Repository& self, std::optional<CheckoutOptions>& options, Call&& call) {
  GN_ASSIGN(settings, build_checkout_options(std::move(options)));
  GN_ASSIGN(repo, self.repo());
  return run_checkout(repo, settings, [&](const git_checkout_options* o) { return call(repo, o); });
}

Status checkout_head(Repository& self, std::optional<CheckoutOptions>& options) {
  return checkout_with(self, options, [](git_repository* r, const git_checkout_options* o) { return git_checkout_head(r, o); });
}

Status checkout_index(Repository& self, std::optional<CheckoutOptions>& options) {
  return checkout_with(self, options,
                       [](git_repository* r, const git_checkout_options* o) { return git_checkout_index(r, nullptr, o); });
}

Status checkout_tree(Repository& self, GitObject& treeish, std::optional<CheckoutOptions>& options) {
  GN_ASSIGN(object, treeish.get());
  return checkout_with(self, options,
                       [&](git_repository* r, const git_checkout_options* o) { return git_checkout_tree(r, object, o); });
}

}  // namespace

void register_checkout_methods() {
  register_class(ClassId::Repository, {
                                          method<checkout_head>("checkoutHead"),
                                          method<checkout_tree>("checkoutTree"),
                                          method<checkout_index>("checkoutIndex"),
                                      });
}

}  // namespace gn
