// Checkout of HEAD, a tree-ish or the index into the working directory (or
// another target directory). None of them moves HEAD.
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

// Runs one checkout call with libgit2 options pointing into `settings`,
// which stays put until the call has returned.
template <class Call>
Status run_checkout(const CheckoutSettings& settings, Call&& call) {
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
  GN_GIT(call(&opts));
  return {};
}

// The options are converted before the disposed check, so their errors show
// even on a disposed repository.
template <class Call>
Status checkout_with(Repository& self, std::optional<CheckoutOptions>& options, Call&& call) {
  GN_ASSIGN(settings, build_checkout_options(std::move(options)));
  GN_ASSIGN(repo, self.repo());
  return run_checkout(settings, [&](const git_checkout_options* o) { return call(repo, o); });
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
