// Per-environment and per-thread state of the binding layer.
#pragma once

#include "binding_error.h"
#include "class_list.h"

#include <array>
#include <utility>
#include <vector>
#include <memory>
#include <shared_mutex>

namespace gn {


// Releases references to JavaScript values from threads other than the
// environment's own, through a thread-safe function.
struct CustomGcState {
  std::shared_mutex lock;
  napi_threadsafe_function tsfn = nullptr;
  bool closed = false;
};

// The calling thread's CustomGC state (set at registration), or null.
std::shared_ptr<CustomGcState> current_custom_gc();
void set_current_custom_gc(std::shared_ptr<CustomGcState> gc);

// Deletes a reference to a JavaScript value from any thread.
void drop_function_reference(napi_env env, napi_ref ref, const std::shared_ptr<CustomGcState>& gc);

// The owner map of an environment: a WeakMap from each derived object to the
// object it came from, and the map's own `set`.
struct OwnerMap {
  napi_ref map = nullptr;
  napi_ref set = nullptr;
  // make(C, owner): a new instance of C holding its edge to owner.
  napi_ref make = nullptr;
};
OwnerMap new_owner_map(napi_env env);  // throws BindingException
void free_owner_map(napi_env env, OwnerMap& m);

// Constructor registry of the environment served by this thread, with the
// environment's owner map; freed by the environment's clean-up.
struct ConstructorRegistry {
  std::array<napi_ref, kClassCount> refs{};
  OwnerMap owners;
  // The values of the module's own scripts, by their source (env_script).
  std::vector<std::pair<const char*, napi_ref>> scripts;
};

// The value of the module's own script `source` (a text of static storage
// duration, compared by address), run once per environment and kept. Fails
// as the binding layer does when the script cannot run.
napi_value env_script(napi_env env, const char* source);
ConstructorRegistry* current_constructors();
void install_constructors(napi_env env, std::unique_ptr<ConstructorRegistry> reg);

}  // namespace gn
