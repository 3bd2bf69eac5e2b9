// Module start-up: registration of exports and classes in each environment.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "async.h"
#include "enums.h"
#include "env.h"
#include "families.h"
#include "glue.h"
#include "core/init.h"
#include "method.h"
#include "teardown.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Used while an environment waits for the first registration to finish: a pause hint that keeps
// the core on x86, a yield to the scheduler elsewhere.
#define GN_CPU_RELAX() _mm_pause()
#else
#define GN_CPU_RELAX() std::this_thread::yield()
#endif

namespace gn {

napi_value diff_buffers_cb(napi_env env, napi_callback_info info);
napi_value default_constructor(napi_env env, napi_callback_info info);

namespace {

// ----- per-thread state

thread_local std::shared_ptr<CustomGcState> tls_custom_gc;
// Holds Node-API references, which are valid only with the environment that made them, so the
// registry belongs to one thread and is freed by that thread's cleanup hook.
thread_local std::unique_ptr<ConstructorRegistry> tls_constructors;

// Environments registered and not yet cleaned up. The one that raises it from 0 registers without
// waiting.
std::atomic<uint64_t> env_count{0};
// Set at the end of a registration and never reset, so the wait in register_module can only happen
// while the very first one is running.
std::atomic<bool> registration_done{false};
// Starts at 1 because env_cleanup sets the current marker to 0 for "no environment". It only
// counts up, so a reloaded environment gets a new marker.
std::atomic<uint64_t> next_env_marker{1};

// ----- the export list

using Creator = napi_value (*)(napi_env);
struct ExportEntry {
  const char* name;
  Creator create;
};

// A string literal cannot be a template argument, so the name must be an array with static
// storage. Each instantiation is then a plain function that fits the Creator pointer in the export
// table.
template <const char* Name>
napi_value enum_creator(napi_env env) {
  return create_enum_object(env, Name);
}

napi_value is_git_error_cb(napi_env env, napi_callback_info info);

napi_value create_diff_buffers(napi_env env) {
  napi_value fn = nullptr;
  napi_status st = napi_create_function(env, "diffBuffers", NAPI_AUTO_LENGTH, diff_buffers_cb, nullptr, &fn);
  if (st != napi_ok) fail(st, "Failed to register function `diff_buffers`");
  return fn;
}

napi_value create_is_git_error(napi_env env) {
  napi_value fn = nullptr;
  napi_status st = napi_create_function(env, "isGitError", NAPI_AUTO_LENGTH, is_git_error_cb, nullptr, &fn);
  if (st != napi_ok) fail(st, "Failed to register function `is_git_error`");
  return fn;
}

// Makes one such array per enum: GN_ENUM_NAME(Sort) defines kSort holding "Sort", which serves
// both as export name and as template argument.
#define GN_ENUM_NAME(N) constexpr char k##N[] = #N;
GN_ENUM_NAME(CloneLocal)
GN_ENUM_NAME(RepositoryState)
GN_ENUM_NAME(RepositoryOpenFlags)
GN_ENUM_NAME(BranchType)
GN_ENUM_NAME(ConfigLevel)
GN_ENUM_NAME(Delta)
GN_ENUM_NAME(FileMode)
GN_ENUM_NAME(DiffFlags)
GN_ENUM_NAME(ObjectType)
GN_ENUM_NAME(Direction)
GN_ENUM_NAME(FetchPrune)
GN_ENUM_NAME(AutotagOption)
GN_ENUM_NAME(CredentialType)
GN_ENUM_NAME(RemoteRedirect)
GN_ENUM_NAME(RemoteUpdateFlags)
GN_ENUM_NAME(Sort)
GN_ENUM_NAME(ReferenceType)
#undef GN_ENUM_NAME

const ExportEntry kExports[] = {
    {"diffBuffers", create_diff_buffers},
    {kCloneLocal, enum_creator<kCloneLocal>},
    {kRepositoryState, enum_creator<kRepositoryState>},
    {kRepositoryOpenFlags, enum_creator<kRepositoryOpenFlags>},
    {kBranchType, enum_creator<kBranchType>},
    {kConfigLevel, enum_creator<kConfigLevel>},
    {kDelta, enum_creator<kDelta>},
    {kFileMode, enum_creator<kFileMode>},
    {kDiffFlags, enum_creator<kDiffFlags>},
    {"diffFlagsContains", create_diff_flags_contains},
    {kObjectType, enum_creator<kObjectType>},
    {kDirection, enum_creator<kDirection>},
    {kFetchPrune, enum_creator<kFetchPrune>},
    {kAutotagOption, enum_creator<kAutotagOption>},
    {kCredentialType, enum_creator<kCredentialType>},
    {kRemoteRedirect, enum_creator<kRemoteRedirect>},
    {kRemoteUpdateFlags, enum_creator<kRemoteUpdateFlags>},
    {"credTypeContains", create_cred_type_contains},
    {kSort, enum_creator<kSort>},
    {kReferenceType, enum_creator<kReferenceType>},
    {"GitErrorCode", create_git_error_code_object},
    {"isGitError", create_is_git_error},
};

// Taken exclusively while a thread creates and sets its plain exports, so environments starting at
// the same time do this one after another.
std::shared_mutex& export_lock() {
  static std::shared_mutex m;
  return m;
}
// Guards the process-wide class table: exclusive while the families fill it, shared while
// environments read it to define their classes.
std::shared_mutex& class_lock() {
  static std::shared_mutex m;
  return m;
}

// ----- isGitError

napi_value is_git_error_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c{env};
    read_call_info(c, info, 1);
    napi_value v = c.argv[0];
    // Reading `code` can run a getter that throws. A negative answer clears that exception, so the
    // caller gets false instead of an error from the test itself. The check for a non-error value
    // returns before any property is read and does not need this.
    auto answer = [&](bool b) -> napi_value {
      if (!b) {
        bool pending = false;
        napi_value ignored;
        if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
      }
      return bool_to_napi(env, b);
    };
    bool is_err = false;
    if (napi_is_error(env, v, &is_err) != napi_ok || !is_err) return bool_to_napi(env, false);
    napi_value obj = nullptr;
    NAPI_OK(napi_coerce_to_object(env, v, &obj), "");
    napi_value code = nullptr;
    if (napi_get_named_property(env, obj, "code", &code) != napi_ok) return answer(false);
    napi_valuetype t = napi_undefined;
    if (napi_typeof(env, code, &t) != napi_ok || t != napi_string) return answer(false);
    // Room for 63 bytes and the terminator; a longer code is cut to 63 bytes before it is compared
    // with the names.
    char buf[64];
    size_t len = 0;
    if (napi_get_value_string_utf8(env, code, buf, sizeof buf, &len) != napi_ok) return answer(false);
    std::string_view s(buf, len);
    for (int i = 0; i < kGitErrorCodeCount; ++i) {
      if (s == git_error_code_name(static_cast<GitErrorCode>(i))) return answer(true);
    }
    return answer(false);
  });
}

// ----- CustomGC

napi_value custom_gc_noop(napi_env, napi_callback_info) { return nullptr; }

void custom_gc_finalize(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<CustomGcState>*>(data);
  {
    std::unique_lock lk((*holder)->lock);
    (*holder)->closed = true;
  }
  // The lock is released before this line because the holder may be the last owner of the state,
  // and the mutex is destroyed along with it.
  delete holder;
}

// Runs on the environment's own thread for each reference queued by drop_function_reference. The
// reference is deleted when its count reaches 0 or the unref fails: a count of 1 drops to 0 and
// goes, a count of 2 drops to 1 and stays.
void custom_gc_call(napi_env env, napi_value, void*, void* data) {
  auto ref = static_cast<napi_ref>(data);
  // Node-API passes a null env for items still queued while the threadsafe function is torn down;
  // no call can be made then.
  if (env == nullptr || ref == nullptr) return;
  uint32_t count = 0;
  napi_status st = napi_reference_unref(env, ref, &count);
  if (st != napi_ok || count == 0) {
    napi_status ds = napi_delete_reference(env, ref);
    if (ds != napi_ok) throw_error(env, BindingError(ds, "Failed to delete reference in Custom GC"));
  }
  if (st != napi_ok) throw_error(env, BindingError(st, "Failed to unref reference in Custom GC"));
}

// ----- registration steps; each failure is kept, not thrown at once

struct Registration {
  napi_env env;
  napi_value exports;
  std::optional<BindingError> first_error;

  // Only the first failure survives, since one exception is thrown at the end. If two exports
  // fail, the later one is dropped, but everything after them is still attempted.
  void keep(BindingError e) {
    if (!first_error) first_error = std::move(e);
  }
  template <class Fn>
  void step(Fn&& fn) {
    try {
      fn();
    } catch (BindingException& e) {
      keep(std::move(e.error));
    } catch (PendingJsException&) {
      // The JavaScript exception is not cleared here; only its status is recorded, with no message
      // of its own.
      keep(BindingError(napi_pending_exception, ""));
    }
  }
};

// Creates the channel through which other threads hand references back to this one. A failure
// before the threadsafe function exists leaves the thread without a state, and
// drop_function_reference then deletes directly if given that null state.
void setup_custom_gc(Registration& r) {
  napi_env env = r.env;
  napi_value fn = nullptr;
  napi_status st = napi_create_function(env, "custom_gc", 9, custom_gc_noop, nullptr, &fn);
  if (st != napi_ok) return r.keep(BindingError(st, "Create Custom GC Function in napi_register_module_v1 failed"));
  napi_value name = nullptr;
  st = napi_create_string_utf8(env, "CustomGC", NAPI_AUTO_LENGTH, &name);
  if (st != napi_ok) return r.keep(BindingError(st, "Create async resource string in napi_register_module_v1"));
  auto state = std::make_shared<CustomGcState>();
  // A heap-allocated owner passed as finalize data: it keeps the state alive until
  // custom_gc_finalize has marked it closed, even if the thread has let go of its own pointer.
  auto* holder = new std::shared_ptr<CustomGcState>(state);
  napi_threadsafe_function tsfn = nullptr;
  // A queue size of 0 means no limit, and the initial thread count is 1.
  st = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, holder, custom_gc_finalize, nullptr, custom_gc_call, &tsfn);
  if (st != napi_ok) {
    // No finalizer runs for a function that was never created, so the holder must be freed here.
    delete holder;
    return r.keep(BindingError(st, "Create Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
  }
  state->tsfn = tsfn;
  // Without this the threadsafe function would keep the event loop alive and the process could not
  // exit by itself.
  st = napi_unref_threadsafe_function(env, tsfn);
  tls_custom_gc = state;
  if (st != napi_ok) r.keep(BindingError(st, "Unref Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
}

// Puts Iterator.prototype behind the class's prototype, so that instances inherit the built-in
// iterator helpers and pass `instanceof Iterator`. It runs as one step: a failure is recorded and
// the class is still exported.
void link_iterator_prototype(Registration& r, napi_value ctor) {
  napi_env env = r.env;
  r.step([&] {
    napi_value global = nullptr, iterator = nullptr;
    NAPI_OK(napi_get_global(env, &global), "Get global object failed");
    NAPI_OK(napi_get_named_property(env, global, "Iterator", &iterator), "Get Global.Iterator failed");
    napi_valuetype t = napi_undefined;
    NAPI_OK(napi_typeof(env, iterator, &t), "Get Global.Iterator type failed");
    if (t != napi_function) return;  // Node 20 has no global Iterator.
    napi_value proto = nullptr, iter_proto = nullptr, parent = nullptr;
    NAPI_OK(napi_get_named_property(env, ctor, "prototype", &proto), "Failed to get class prototype");
    NAPI_OK(napi_get_named_property(env, iterator, "prototype", &iter_proto), "Failed to get Iterator.prototype");
    NAPI_OK(napi_get_prototype(env, proto, &parent), "Failed to get class prototype parent");
    bool same = false;
    NAPI_OK(napi_strict_equals(env, parent, iter_proto, &same), "Failed to compare class prototype parent");
    if (same) return;
    napi_value object = nullptr, set_proto = nullptr, result = nullptr;
    NAPI_OK(napi_get_named_property(env, global, "Object", &object), "Failed to get Object constructor");
    NAPI_OK(napi_get_named_property(env, object, "setPrototypeOf", &set_proto), "Failed to get Object.setPrototypeOf");
    napi_value args[2] = {proto, iter_proto};
    NAPI_OK(napi_call_function(env, object, set_proto, 2, args, &result), "Failed to set prototype on object");
  });
}

void define_class(Registration& r, ClassId id, ConstructorRegistry& reg) {
  napi_env env = r.env;
  const char* name = class_name(id);
  const ClassEntry& entry = class_entry(id);
  napi_callback ctor_cb = nullptr;
  std::vector<const MethodDef*> others;
  for (const MethodDef& m : entry.methods) {
    if (m.is_constructor) {
      if (ctor_cb == nullptr) ctor_cb = m.cb;
    } else {
      others.push_back(&m);
    }
  }
  // Members appear in byte order of their names.
  std::stable_sort(others.begin(), others.end(), [](const MethodDef* a, const MethodDef* b) { return a->name < b->name; });
  // Static methods go to napi_define_class; prototype methods are defined on
  // the prototype afterwards as plain functions: napi_define_class would give
  // them V8's receiver check, which refuses a foreign `this` with its own
  // TypeError before the module's unwrap can say what was expected.
  std::vector<napi_property_descriptor> statics;
  std::vector<const MethodDef*> methods;
  for (const MethodDef* m : others) {
    if (m->is_static) {
      statics.push_back(
          napi_property_descriptor{m->name.c_str(), nullptr, m->cb, nullptr, nullptr, nullptr, napi_static, nullptr});
    } else {
      methods.push_back(m);
    }
  }
  napi_value ctor = nullptr;
  napi_status st = napi_define_class(env, name, std::strlen(name), ctor_cb ? ctor_cb : default_constructor, nullptr,
                                     statics.size(), statics.data(), &ctor);
  if (st != napi_ok) return r.keep(BindingError(st, std::string("Failed to register class `") + name + "`"));
  if (!methods.empty()) {
    napi_value proto = nullptr;
    st = napi_get_named_property(env, ctor, "prototype", &proto);
    std::vector<napi_property_descriptor> props;
    props.reserve(methods.size());
    for (const MethodDef* m : methods) {
      if (st != napi_ok) break;
      napi_value fn = nullptr;
      st = napi_create_function(env, m->name.c_str(), m->name.size(), m->cb, nullptr, &fn);
      props.push_back(napi_property_descriptor{m->name.c_str(), nullptr, nullptr, nullptr, nullptr, fn,
                                               napi_default_jsproperty, nullptr});
    }
    if (st == napi_ok) st = napi_define_properties(env, proto, props.size(), props.data());
    if (st != napi_ok) return r.keep(BindingError(st, std::string("Failed to register class `") + name + "`"));
  }
  if (entry.iterable) link_iterator_prototype(r, ctor);
  napi_ref ref = nullptr;
  if (napi_create_reference(env, ctor, 1, &ref) == napi_ok) {
    napi_ref& slot = reg.refs[static_cast<size_t>(id)];
    if (slot) napi_delete_reference(env, slot);
    slot = ref;
  }
  st = napi_set_named_property(env, r.exports, name, ctor);
  if (st != napi_ok) r.keep(BindingError(st, std::string("Failed to register class `") + name + "`"));
}

// Node-API frees none of the module's references at teardown: they go here,
// before the host finalizes the wrapped objects (which use none of them).
void free_constructors(napi_env env, std::unique_ptr<ConstructorRegistry> reg) {
  if (!reg) return;
  for (napi_ref& ref : reg->refs) {
    if (ref) napi_delete_reference(env, ref);
    ref = nullptr;
  }
  for (auto& [source, ref] : reg->scripts) napi_delete_reference(env, ref);
  reg->scripts.clear();
  free_owner_map(env, reg->owners);
}

// Tasks are cancelled first, while the constructors and the owner map still exist. The references
// are freed last.
void env_cleanup(void* arg) {
  auto env = static_cast<napi_env>(arg);
  cancel_environment_tasks(env);
  env_count.fetch_sub(1);
  set_current_env_marker(0);
  // Moving the registry out empties the thread's pointer before anything is freed, so
  // current_constructors answers null from here on.
  free_constructors(env, std::move(tls_constructors));
}

napi_value register_module(napi_env env, napi_value exports) {
  libgit2_init_once();
  static std::once_flag families_once;
  std::call_once(families_once, [] {
    std::unique_lock lk(class_lock());
    register_all_families();
  });

  if (env_count.fetch_add(1) != 0) {
    while (!registration_done.load()) GN_CPU_RELAX();
  }
  set_current_env_marker(next_env_marker.fetch_add(1));
  Registration r{env, exports, std::nullopt};

  setup_custom_gc(r);

  {
    std::unique_lock lk(export_lock());
    for (const ExportEntry& e : kExports) {
      napi_value value = nullptr;
      r.step([&] { value = e.create(env); });
      if (value == nullptr) continue;
      napi_status st = napi_set_named_property(env, exports, e.name, value);
      if (st != napi_ok) r.keep(BindingError(st, std::string("Failed to register export `") + e.name + "`"));
    }
  }

  auto reg = std::make_unique<ConstructorRegistry>();
  {
    std::shared_lock lk(class_lock());
    for (size_t i = 0; i < kClassCount; ++i) define_class(r, static_cast<ClassId>(i), *reg);
  }
  // A registry still here is this environment's own from an earlier load:
  // the objects made since keep their edges in its owner map.
  if (tls_constructors) {
    reg->owners = std::exchange(tls_constructors->owners, OwnerMap{});
    free_constructors(env, std::move(tls_constructors));
  }
  if (reg->owners.map == nullptr) r.step([&] { reg->owners = new_owner_map(env); });
  tls_constructors = std::move(reg);
  for (ClassSetup setup : class_setups()) r.step([&] { setup(env); });

  napi_status st = napi_add_env_cleanup_hook(env, env_cleanup, env);
  if (st != napi_ok) r.keep(BindingError(st, "Failed to add env cleanup hook"));
  watch_environment_end(env);
  registration_done.store(true);

  if (r.first_error) throw_error(env, *r.first_error);
  return exports;
}

}  // namespace

// Stands in for classes without a constructor entry. The module's own instance creation passes
// through, while `new` from a script throws.
napi_value default_constructor(napi_env env, napi_callback_info info) {
  if (is_factory_construction(env, info)) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// Answers a shared owner, so whoever keeps it can still check `closed` after the environment has
// gone.
std::shared_ptr<CustomGcState> current_custom_gc() { return tls_custom_gc; }
void set_current_custom_gc(std::shared_ptr<CustomGcState> gc) { tls_custom_gc = std::move(gc); }

// Deletes a reference from whichever thread drops it. With no state, or on the thread that owns
// the state, it is deleted directly; from another thread it is queued and custom_gc_call deletes
// it there.
void drop_function_reference(napi_env env, napi_ref ref, const std::shared_ptr<CustomGcState>& gc) {
  if (!gc) {
    napi_delete_reference(env, ref);
    return;
  }
  // Held until the queueing call has returned: the finalizer needs this lock exclusively to set
  // `closed`, so the threadsafe function cannot be finalized between the check and the call.
  std::shared_lock lk(gc->lock);
  if (gc->closed) return;
  if (gc == tls_custom_gc) {
    napi_delete_reference(env, ref);
    return;
  }
  // The reference itself travels as the data pointer. Blocking mode does not wait here, as the
  // queue has no limit.
  napi_call_threadsafe_function(gc->tsfn, ref, napi_tsfn_blocking);
}

ConstructorRegistry* current_constructors() { return tls_constructors.get(); }

// Runs a script once per environment and answers the stored value afterwards. Without a registry,
// or when the stored value cannot be read, the script is run again.
napi_value env_script(napi_env env, const char* source) {
  ConstructorRegistry* reg = tls_constructors.get();
  if (reg != nullptr) {
    for (auto& [src, ref] : reg->scripts) {
      napi_value v = nullptr;
      if (src == source && napi_get_reference_value(env, ref, &v) == napi_ok && v != nullptr) return v;
    }
  }
  napi_value text = nullptr, value = nullptr;
  NAPI_OK(napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &text), "Failed to create napi String");
  NAPI_OK(napi_run_script(env, text, &value), "Failed to run the module's script");
  napi_ref ref = nullptr;
  // The strong reference keeps the value alive between calls. If it cannot be made, the value is
  // still returned, just not cached.
  if (reg != nullptr && napi_create_reference(env, value, 1, &ref) == napi_ok) reg->scripts.emplace_back(source, ref);
  return value;
}
void install_constructors(napi_env, std::unique_ptr<ConstructorRegistry> reg) { tls_constructors = std::move(reg); }

}  // namespace gn

// Node looks this symbol up by name, hence the C linkage, and calls it for each environment that
// loads the module.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return gn::register_module(env, exports);
}
// Node asks this before registration to learn which Node-API version the module was built for.
extern "C" NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }
