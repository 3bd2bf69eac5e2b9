// Diff: its deltas as an iterator of DiffDelta objects.
#include <git2.h>

#include <string>

#include "binding/iterator.h"
#include "binding/method.h"
#include "object/records.h"

namespace gn {

namespace {

// Iteration state; it lives on the Diff's finalize chain, so it never
// outlives the git_diff it reads.
struct DeltasState {
  git_diff* diff;
  size_t next = 0;
  size_t count = 0;
};
void deltas_state_free(DeltasState* s) { delete s; }

struct Deltas : HandleRecord<ClassId::Deltas, DeltasState, deltas_state_free> {
  using HandleRecord::HandleRecord;
};

std::optional<napi_value> next_delta(napi_env env, Record& rec) {
  auto& d = static_cast<Deltas&>(rec);
  if (!d.is_alive_now()) return std::nullopt;
  DeltasState* s = d.handle.get();
  if (s == nullptr || s->next >= s->count) return std::nullopt;
  const git_diff_delta* delta = git_diff_get_delta(s->diff, s->next++);
  if (delta == nullptr) return std::nullopt;
  // The delta lies inside the diff: its object keeps the Diff alive.
  ParentRef keep = d.handle.parent()->copy();
  return new_instance(env, std::make_unique<DiffDelta>(DiffDelta::handle_type::borrowed(std::move(keep), delta), d.alive));
}

napi_value deltas(Diff& self, Env env) {
  auto parent = ParentRef::to(self);
  auto diff = self.get();
  if (!diff.ok()) throw GitErrorException{std::move(diff).error()};
  auto* state = new DeltasState{*diff, 0, git_diff_num_deltas(*diff)};
  auto rec = std::make_unique<Deltas>(Deltas::handle_type::shared(std::move(parent), state), self.alive);
  return new_iterator_instance(env.env, std::move(rec), next_delta);
}

Result<uint32_t> status(Live<DiffDelta> self) {
  auto s = static_cast<uint32_t>((self.handle)->status);
  if (s > GIT_DELTA_CONFLICTED) return make_error(GitErrorCode::GenericError, "unknown diff status: " + std::to_string(s));
  return s;
}

}  // namespace

void register_diff_class() {
  register_class(ClassId::Diff, {method<deltas>("deltas")});
  register_class(ClassId::Deltas, {}, true);
  register_class(ClassId::DiffDelta, {method<status>("status")});
}

}  // namespace gn
