// The iterator protocol of TreeIter, Deltas and RevWalk: each instance is its
// own iterator with next, return and throw.
#pragma once

#include <optional>

#include "glue.h"

namespace gn {

// Produces the next value, or nullopt when exhausted (or the repository is
// gone). Throws BindingException when a value cannot be made.
using IterStep = std::optional<napi_value> (*)(napi_env env, Record& rec);

// Attaches the protocol to a freshly made instance of an iterable class.
void attach_iterator(napi_env env, napi_value obj, IterStep step);

// Makes a new instance for `rec` and attaches the protocol.
napi_value new_iterator_instance(napi_env env, std::unique_ptr<Record> rec, IterStep step);

// A method result that is an iterator: the record of an iterable class and
// its step.
struct Iterator {
  std::unique_ptr<Record> rec;
  IterStep step;
};
inline napi_value to_js(napi_env env, Iterator it) { return new_iterator_instance(env, std::move(it.rec), it.step); }

}  // namespace gn
