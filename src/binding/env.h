// Per-environment and per-thread state of the binding layer.
#pragma once

#include "binding_error.h"
#include "class_list.h"

#include <array>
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

// Constructor registry of the environment served by this thread.
struct ConstructorRegistry {
  std::array<napi_ref, kClassCount> refs{};
};
ConstructorRegistry* current_constructors();
void install_constructors(napi_env env, std::unique_ptr<ConstructorRegistry> reg);

}  // namespace gn
