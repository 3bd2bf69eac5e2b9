#include "iterator.h"

#include "convert.h"
#include "env.h"
#include "method.h"

namespace gn {

namespace {

constexpr const char* kState = "[[GeneratorState]]";

// What next/return/throw know of their iterator: a weak reference, so that a
// function kept after its iterator was collected never reaches a freed record.
struct IterFnData {
  napi_ref weak;
  IterStep step;
};

// Runs when the function is collected, which may be before or after its iterator; each function
// has its own data, so none is freed twice.
void free_fn_data(napi_env env, void* data, void*) {
  auto* d = static_cast<IterFnData*>(data);
  napi_delete_reference(env, d->weak);
  delete d;
}

// The iterator object behind a function, or null once it was collected.
napi_value iterator_object(napi_env env, IterFnData* d) {
  napi_value obj = nullptr;
  if (napi_get_reference_value(env, d->weak, &obj) != napi_ok) return nullptr;
  return obj;
}

napi_value done_result(napi_env env, napi_value value, bool with_value, bool done) {
  napi_value res = nullptr;
  NAPI_OK(napi_create_object(env, &res), "Failed to create iterator result object");
  // Without a value the property is left out altogether, and script reads it as undefined.
  if (with_value) NAPI_OK(napi_set_named_property(env, res, "value", value), "Failed to set iterator result value");
  napi_value d = nullptr;
  NAPI_OK(napi_get_boolean(env, done, &d), "Failed to set iterator result done");
  NAPI_OK(napi_set_named_property(env, res, "done", d), "Failed to set iterator result done");
  return res;
}

void set_finished(napi_env env, napi_value obj) {
  // A null object means the iterator was collected, so there is no state left to set.
  if (obj == nullptr) return;
  napi_value t = nullptr;
  NAPI_OK(napi_get_boolean(env, true, &t), "Create generator state failed");
  NAPI_OK(napi_set_named_property(env, obj, kState, t), "Create generator state failed");
}

// On entry argc is the capacity of argv, on return the number of arguments passed. With capacity
// 0, argv may be null.
IterFnData* fn_data(napi_env env, napi_callback_info info, size_t* argc, napi_value* argv) {
  void* data = nullptr;
  NAPI_OK(napi_get_cb_info(env, info, argc, argv, nullptr, &data), "Get callback info from generator function failed");
  return static_cast<IterFnData*>(data);
}

// One step of the iterator behind `next`: its value, or undefined when it
// is exhausted, its repository gone or the iterator collected. The result
// objects are made by `next` itself, in JavaScript, where an object literal
// costs a fraction of one made through Node-API.
napi_value step_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    size_t argc = 0;
    void* data = nullptr;
    NAPI_OK(napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data),
            "Get callback info from generator function failed");
    auto* d = static_cast<IterFnData*>(data);
    napi_value obj = iterator_object(env, d);
    void* raw = nullptr;
    if (obj == nullptr || napi_unwrap(env, obj, &raw) != napi_ok || raw == nullptr) return undefined_value(env);
    std::optional<napi_value> v = d->step(env, *static_cast<Record*>(raw));
    return v ? *v : undefined_value(env);
  });
}

// The generator state is read from `this`, as a generator's next reads its
// own: a finished object answers done whichever iterator's next it calls,
// and an object that says it is finished never steps the iterator. Written
// outside strict code, so that `this` is taken as a native function takes it
// (the global object for none) and the function has a native one's own
// properties.
constexpr const char* kMakeNext = R"js((function makeNext(step) {
  return function next() {
    if (this['[[GeneratorState]]'] === true) return { done: true };
    const value = step();
    return value === undefined ? { done: true } : { value: value, done: false };
  };
}))js";

// return and throw finish the iterator before anything else; answers whether
// they were given an argument, and the argument in `arg`.
bool finish_with_arg(napi_env env, napi_callback_info info, napi_value* arg) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  IterFnData* d = fn_data(env, info, &argc, argv);
  // The state is set before the result is built, so a later next() reports done even if building
  // it fails.
  set_finished(env, iterator_object(env, d));
  *arg = argv[0];
  return argc >= 1;
}

napi_value return_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    napi_value value = nullptr;
    bool given = finish_with_arg(env, info, &value);
    // return(5) gives {value: 5, done: true}, and return() gives {done: true} with no value
    // property.
    return done_result(env, value, given, true);
  });
}

napi_value throw_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    napi_value arg = nullptr;
    napi_value err = finish_with_arg(env, info, &arg) ? arg : nullptr;
    if (err == nullptr) NAPI_OK(napi_get_undefined(env, &err), "Get undefined failed");
    // Leaves the exception pending in the environment; script sees it when this callback returns.
    // throw() without an argument throws undefined.
    napi_throw(env, err);
    return nullptr;
  });
}

// Returning the receiver lets for...of use the object both as the iterable and as its own
// iterator.
napi_value self_cb(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) != napi_ok) return nullptr;
  return self;
}

napi_value make_fn(napi_env env, napi_value obj, const char* name, napi_callback cb, IterStep step, const char* failure) {
  auto* d = new IterFnData{nullptr, step};
  napi_value fn = nullptr;
  napi_status st = napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, d, &fn);
  if (st != napi_ok) {
    delete d;
    fail(st, failure);
  }
  // Count 0 makes the reference weak. The object holds the function as a property, so a strong
  // reference back would keep both from ever being collected.
  st = napi_create_reference(env, obj, 0, &d->weak);
  if (st != napi_ok) {
    delete d;
    fail(st, failure);
  }
  // Once the finalizer is registered the function owns the data; until then each failure path has
  // to free it by hand.
  st = napi_add_finalizer(env, fn, d, free_fn_data, nullptr, nullptr);
  if (st != napi_ok) {
    napi_delete_reference(env, d->weak);
    delete d;
    fail(st, failure);
  }
  return fn;
}

napi_value next_function(napi_env env, napi_value obj, IterStep step) {
  napi_value step_fn = make_fn(env, obj, "next", step_cb, step, "Create next function failed");
  napi_value next = nullptr;
  napi_status st = napi_call_function(env, undefined_value(env), env_script(env, kMakeNext), 1, &step_fn, &next);
  if (st != napi_ok) fail(st, "Create next function failed");
  return next;
}

}  // namespace

void attach_iterator(napi_env env, napi_value obj, IterStep step) {
  napi_value global = nullptr, symbol = nullptr, iterator_sym = nullptr;
  NAPI_OK(napi_get_global(env, &global), "Get global object failed");
  NAPI_OK(napi_get_named_property(env, global, "Symbol", &symbol), "Get Symbol.iterator failed");
  NAPI_OK(napi_get_named_property(env, symbol, "iterator", &iterator_sym), "Get Symbol.iterator failed");
  napi_value next = next_function(env, obj, step);
  napi_value ret = make_fn(env, obj, "return", return_cb, step, "Create return function failed");
  napi_value thr = make_fn(env, obj, "throw", throw_cb, step, "Create throw function failed");
  NAPI_OK(napi_set_named_property(env, obj, "next", next), "Set next function on Generator object failed");
  NAPI_OK(napi_set_named_property(env, obj, "return", ret), "Set return function on Generator object failed");
  NAPI_OK(napi_set_named_property(env, obj, "throw", thr), "Set throw function on Generator object failed");
  napi_value f = nullptr;
  NAPI_OK(napi_get_boolean(env, false, &f), "Create generator state failed");
  napi_property_descriptor state{kState, nullptr, nullptr, nullptr, nullptr, f, napi_writable, nullptr};
  NAPI_OK(napi_define_properties(env, obj, 1, &state), "Define properties on Generator object failed");
  napi_value self_fn = nullptr;
  NAPI_OK(napi_create_function(env, "Iterator", NAPI_AUTO_LENGTH, self_cb, nullptr, &self_fn), "Create iterator function failed");
  NAPI_OK(napi_set_property(env, obj, iterator_sym, self_fn), "Failed to set Symbol.iterator on class instance");
}

napi_value new_iterator_instance(napi_env env, std::unique_ptr<Record> rec, IterStep step) {
  // Wrapping comes first. If attaching then fails, the record already belongs to the object and is
  // freed by its finalizer.
  napi_value obj = new_instance(env, std::move(rec));
  attach_iterator(env, obj, step);
  return obj;
}

}  // namespace gn
