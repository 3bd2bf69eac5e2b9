// Declarative method registration: a body is plain C++; its parameter types
// select the argument readers and its return type the result writer.
//
//   static Result<std::string> path(Repository& self);
//   register_class(ClassId::Repository, {method<path>("path")});
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "glue.h"
#include "iterator.h"

namespace gn {

constexpr size_t kMaxArgs = 8;

// One call in progress.
struct Call {
  napi_env env;
  napi_value self = nullptr;
  napi_value argv[kMaxArgs] = {};
  size_t next = 0;
  // Records made for arguments given in a form without one (value_record),
  // released with the call, after the borrows.
  std::vector<std::unique_ptr<Record>> made;
  BorrowScope scope;
  napi_value arg() { return argv[next++]; }
};

// Marker types for parameters that are not plain JavaScript arguments.
struct Env {
  napi_env env;
};
// The `this` of the call as a raw value (static factories create instances
// of it).
struct This {
  napi_value value;
};
// An argument taken as it is.
struct JsValue {
  napi_value value;
};
// Exclusive borrow of the receiver.
template <class R>
struct Mut {
  R& rec;
  R* operator->() const { return &rec; }
};

// Results that need a kind of their own.
struct Date {
  double ms;
};
struct Bytes {
  std::string data;
};
// A signed 64-bit integer answered as a BigInt.
struct BigInt {
  int64_t value;
};
// Text answered as a string without a copy of its own: it must stay put
// until the result is made (memory of a handle, or of the thread).
struct TextView {
  std::string_view text;
};

// A libgit2 time in seconds as a Date; a time outside the range of Dates
// fails with `invalid` (GenericError).
inline Result<Date> date_from_seconds(int64_t seconds, const char* invalid) {
  if (!seconds_in_date_range(seconds)) return make_error(GitErrorCode::GenericError, invalid);
  return Date{static_cast<double>(seconds) * 1000};
}

template <class T>
struct is_record : std::is_base_of<Record, T> {};

// ----- argument readers

template <class T, class Enable = void>
struct ArgCaster;

// A parameter read by one converter and handed to the body as it was read.
template <class T, T (*Read)(napi_env, napi_value)>
struct ConvertedArg {
  static constexpr int js = 1;
  using holder = T;
  static holder read(Call& c) { return Read(c.env, c.arg()); }
  static holder& get(holder& h) { return h; }
};

template <>
struct ArgCaster<std::string> : ConvertedArg<std::string, string_from_napi> {};
template <>
struct ArgCaster<std::string_view> : ConvertedArg<TextArg, TextArg::read> {
  static std::string_view get(holder& h) { return h.view(); }
};
template <>
struct ArgCaster<uint32_t> : ConvertedArg<uint32_t, u32_from_napi> {};
template <>
struct ArgCaster<int32_t> : ConvertedArg<int32_t, i32_from_napi> {};
template <>
struct ArgCaster<double> : ConvertedArg<double, f64_from_napi> {};
template <>
struct ArgCaster<bool> : ConvertedArg<bool, bool_from_napi> {};
template <>
struct ArgCaster<std::vector<std::string>> : ConvertedArg<std::vector<std::string>, vec_from_napi_array> {};
template <>
struct ArgCaster<BufferArg> : ConvertedArg<BufferArg, buffer_from_napi> {};
// An optional Uint8Array: null when undefined or null.
template <>
struct ArgCaster<BufferArg*> {
  static constexpr int js = 1;
  using holder = std::optional<BufferArg>;
  static holder read(Call& c) {
    napi_value v = c.arg();
    if (is_nullish(c.env, v)) return std::nullopt;
    return buffer_from_napi(c.env, v);
  }
  static BufferArg* get(holder& h) { return h ? &*h : nullptr; }
};
template <>
struct ArgCaster<BigIntArg> : ConvertedArg<BigIntArg, bigint_from_napi> {};
inline Date date_arg(napi_env env, napi_value v) { return Date{date_from_napi(env, v)}; }
template <>
struct ArgCaster<Date> : ConvertedArg<Date, date_arg> {};
template <>
struct ArgCaster<JsValue> {
  static constexpr int js = 1;
  using holder = JsValue;
  static holder read(Call& c) { return JsValue{c.arg()}; }
  static holder get(holder h) { return h; }
};
template <>
struct ArgCaster<Env> {
  static constexpr int js = 0;
  using holder = Env;
  static holder read(Call& c) { return Env{c.env}; }
  static holder get(holder h) { return h; }
};
template <>
struct ArgCaster<This> {
  static constexpr int js = 0;
  using holder = This;
  static holder read(Call& c) { return This{c.self}; }
  static holder get(holder h) { return h; }
};

// Optional kinds: undefined and null are absent.
template <class T>
struct ArgCaster<std::optional<T>> {
  static constexpr int js = 1;
  using holder = std::optional<typename ArgCaster<T>::holder>;
  static holder read(Call& c) {
    napi_value v = c.argv[c.next];
    if (is_nullish(c.env, v)) {
      ++c.next;
      return std::nullopt;
    }
    return ArgCaster<T>::read(c);
  }
  // The held value itself where the holder is the parameter's own type, so
  // that a body may take it by reference (and move or wipe it).
  static decltype(auto) get(holder& h) {
    if constexpr (std::is_same_v<typename ArgCaster<T>::holder, T>) {
      return (h);
    } else {
      if (!h) return std::optional<T>();
      return std::optional<T>(ArgCaster<T>::get(*h));
    }
  }
};

// Reads a class-instance argument and borrows it for the call.
Record* record_arg(Call& c, napi_value v, ClassId id, bool exclusive);

// A class whose instances may also be JavaScript values without a wrapped
// record (a commit's signature): `make` answers a record standing for `v`
// for the length of the call (borrowing what it reads), or null when `v` is
// not such a value. Shared borrows only.
using ValueRecordMaker = std::unique_ptr<Record> (*)(Call& c, napi_value v);
void set_value_record_maker(ClassId id, ValueRecordMaker make);

template <class R>
struct ArgCaster<R, std::enable_if_t<is_record<R>::value>> {
  static constexpr int js = 1;
  using holder = R*;
  static holder read(Call& c) { return static_cast<R*>(record_arg(c, c.arg(), R::kClass, false)); }
  static R& get(holder h) { return *h; }
};
// An optional class-instance argument.
template <class R>
struct ArgCaster<R*, std::enable_if_t<is_record<R>::value>> {
  static constexpr int js = 1;
  using holder = R*;
  static holder read(Call& c) {
    napi_value v = c.arg();
    if (is_nullish(c.env, v)) return nullptr;
    return static_cast<R*>(record_arg(c, v, R::kClass, false));
  }
  static R* get(holder h) { return h; }
};

// A class-instance argument borrowed exclusively (settings that the call
// takes or changes).
template <class R>
struct ArgCaster<Mut<R>, std::enable_if_t<is_record<R>::value>> {
  static constexpr int js = 1;
  using holder = R*;
  static holder read(Call& c) { return static_cast<R*>(record_arg(c, c.arg(), R::kClass, true)); }
  static Mut<R> get(holder h) { return Mut<R>{*h}; }
};

// Enumerations: any enum type with an EnumInfo specialisation (enums.h).
template <class E>
struct EnumInfo {
  static constexpr bool defined = false;
};
template <class E>
E enum_from_napi(napi_env env, napi_value v);
template <class E>
struct ArgCaster<E, std::enable_if_t<std::is_enum_v<E> && EnumInfo<E>::defined>>
    : ConvertedArg<E, enum_from_napi<E>> {};

// ----- receivers

Record* receiver(Call& c, ClassId id, bool exclusive);

// The libgit2 handle behind a record's `get()` (which answers the handle or
// the disposed error).
template <class R>
using handle_of = std::remove_reference_t<decltype(*std::declval<R&>().get())>;

// A receiver that must still be usable: the disposed check runs before the
// body, which gets the libgit2 handle (`git_commit_id(self)`), and the record
// through `->`. Borrowed shared, or exclusive with `LiveMut`.
template <class R, bool Exclusive = false>
struct Live {
  R& rec;
  handle_of<R> handle;
  operator handle_of<R>() const { return handle; }  // NOLINT(google-explicit-constructor)
  R* operator->() const { return &rec; }
};
template <class R>
using LiveMut = Live<R, true>;

// A live receiver whose results are derived objects: it also holds the
// parent reference to the receiver, and makes the records of what it returns.
template <class R, bool Exclusive = false>
struct Parent : Live<R, Exclusive> {
  ParentRef parent;

  // A handle of its own, released through the receiver's finalize chain.
  template <class Out, class H, class... Extra>
  std::unique_ptr<Out> shared(H* h, Extra&&... extra) const {
    return std::make_unique<Out>(Out::handle_type::shared(parent.copy(), h), this->rec.alive,
                                 std::forward<Extra>(extra)...);
  }
  // Memory that lies inside the receiver's handle (a commit's signature, a
  // tree's entry): never freed itself, valid while the receiver lives, which
  // the parent reference sees to; nothing to put on the receiver's chain.
  template <class Out, class H, class... Extra>
  std::unique_ptr<Out> inner(H* h, Extra&&... extra) const {
    return std::make_unique<Out>(Out::handle_type::borrowed(parent.copy(), const_cast<typename Out::handle_type::pointer>(h)),
                                 this->rec.alive, std::forward<Extra>(extra)...);
  }
};

template <class R>
R* live_receiver(Call& c, bool exclusive) {
  return static_cast<R*>(receiver(c, R::kClass, exclusive));
}
template <class R>
handle_of<R> live_handle(R& rec) {
  auto h = rec.get();
  if (!h.ok()) throw GitErrorException{std::move(h).error()};
  return *h;
}

template <class P>
struct Receiver;
// A plain receiver: the body does its own checks, for operations whose order
// of checks differs (lookups that answer null when disposed, arguments parsed
// before the disposed check).
template <class R>
struct Receiver<R&> {
  using holder = R*;
  static holder read(Call& c) { return live_receiver<R>(c, false); }
  static R& get(holder h) { return *h; }
};
template <class R>
struct Receiver<Mut<R>> {
  using holder = R*;
  static holder read(Call& c) { return live_receiver<R>(c, true); }
  static Mut<R> get(holder h) { return Mut<R>{*h}; }
};
template <class R, bool Exclusive>
struct Receiver<Live<R, Exclusive>> {
  using holder = Live<R, Exclusive>;
  static holder read(Call& c) {
    R* rec = live_receiver<R>(c, Exclusive);
    return holder{*rec, live_handle(*rec)};
  }
  static holder& get(holder& h) { return h; }
};
// The parent reference is taken before the disposed check.
template <class R, bool Exclusive>
struct Receiver<Parent<R, Exclusive>> {
  using holder = Parent<R, Exclusive>;
  static holder read(Call& c) {
    R* rec = live_receiver<R>(c, Exclusive);
    ParentRef parent = ParentRef::to(*rec);
    return holder{{*rec, live_handle(*rec)}, std::move(parent)};
  }
  static holder&& get(holder& h) { return std::move(h); }
};

// ----- result writers

inline napi_value to_js(napi_env, napi_value v) { return v; }
inline napi_value to_js(napi_env env, bool b) { return bool_to_napi(env, b); }
inline napi_value to_js(napi_env env, uint32_t n) { return u32_to_napi(env, n); }
inline napi_value to_js(napi_env env, int32_t n) { return i32_to_napi(env, n); }
inline napi_value to_js(napi_env env, int64_t n) { return i64_to_napi(env, n); }
inline napi_value to_js(napi_env env, double n) { return f64_to_napi(env, n); }
inline napi_value to_js(napi_env env, const std::string& s) { return string_to_napi(env, s); }
inline napi_value to_js(napi_env env, const Date& d) { return date_to_napi(env, d.ms); }
inline napi_value to_js(napi_env env, const Bytes& b) { return buffer_to_napi(env, b.data); }
inline napi_value to_js(napi_env env, const BigInt& b) { return bigint_to_napi(env, b.value); }
inline napi_value to_js(napi_env env, const TextView& t) { return string_to_napi(env, t.text); }
template <class R, class = std::enable_if_t<is_record<R>::value>>
napi_value to_js(napi_env env, std::unique_ptr<R> rec) {
  if (!rec) return null_value(env);
  return new_instance(env, std::unique_ptr<Record>(std::move(rec)));
}
template <class T>
napi_value to_js(napi_env env, std::optional<T> v) {
  if (!v) return null_value(env);
  return to_js(env, std::move(*v));
}
template <class T>
napi_value to_js(napi_env env, std::vector<T> v) {
  napi_value arr = nullptr;
  NAPI_OK(napi_create_array_with_length(env, v.size(), &arr), "Failed to create napi Array");
  for (size_t i = 0; i < v.size(); ++i) {
    NAPI_OK(napi_set_element(env, arr, static_cast<uint32_t>(i), to_js(env, std::move(v[i]))),
            "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return arr;
}

template <class T>
napi_value result_to_js(napi_env env, Result<T>&& r) {
  if (!r.ok()) throw GitErrorException{std::move(r).error()};
  if constexpr (std::is_void_v<T>) {
    return undefined_value(env);
  } else {
    return to_js(env, std::move(r).value());
  }
}
template <class T>
napi_value result_to_js(napi_env env, T&& v) {
  return to_js(env, std::forward<T>(v));
}

// ----- the callback

// Runs `fn` and turns every failure into a thrown JavaScript error.
template <class Fn>
napi_value guarded(napi_env env, Fn&& fn) {
  // libgit2 keeps the last error of its thread until the next one; a call that
  // fails without a text of its own must not report an earlier failure's.
  drop_git_error();
  try {
    return fn();
  } catch (BindingException& e) {
    throw_error(env, e.error);
  } catch (GitErrorException& e) {
    throw_git_error(env, std::move(e.error));
  } catch (PendingJsException&) {
    throw_fallback(env);
  } catch (const std::bad_alloc&) {
    throw_error(env, out_of_memory_error());
  } catch (...) {
    throw_fallback(env);
  }
  return nullptr;
}

void read_call_info(Call& c, napi_callback_info info, size_t argc);

template <class Sig>
struct fn_traits;
template <class Ret, class... Args>
struct fn_traits<Ret (*)(Args...)> {
  using ret = Ret;
  using args = std::tuple<Args...>;
};

template <class... A>
constexpr size_t js_arity() {
  return (size_t{0} + ... + static_cast<size_t>(ArgCaster<std::remove_cv_t<std::remove_reference_t<A>>>::js));
}

template <class P>
using caster_t = ArgCaster<std::remove_cv_t<std::remove_reference_t<P>>>;

// How a method answers: its body's result, or `this` for chaining setters
// (the body then returns a Status).
enum class Answer { Value, Self };

template <Answer A, auto F, class Ret, class Self, class... Args>
napi_value call_instance(napi_env env, napi_callback_info info, Ret (*)(Self, Args...)) {
  static_assert(js_arity<Args...>() <= kMaxArgs, "more arguments than the call buffer holds");
  return guarded(env, [&]() -> napi_value {
    Call c{env};
    read_call_info(c, info, js_arity<Args...>());
    // Arguments first, in order, then the receiver.
    std::tuple<typename caster_t<Args>::holder...> held{caster_t<Args>::read(c)...};
    typename Receiver<Self>::holder self = Receiver<Self>::read(c);
    return std::apply(
        [&](auto&... h) -> napi_value {
          if constexpr (A == Answer::Self) {
            Status st = F(Receiver<Self>::get(self), caster_t<Args>::get(h)...);
            if (!st.ok()) throw GitErrorException{std::move(st).error()};
            return c.self;
          } else if constexpr (std::is_void_v<Ret>) {
            F(Receiver<Self>::get(self), caster_t<Args>::get(h)...);
            return undefined_value(env);
          } else {
            return result_to_js(env, F(Receiver<Self>::get(self), caster_t<Args>::get(h)...));
          }
        },
        held);
  });
}

template <auto F, class Ret, class... Args>
napi_value call_static(napi_env env, napi_callback_info info, Ret (*)(Args...)) {
  static_assert(js_arity<Args...>() <= kMaxArgs, "more arguments than the call buffer holds");
  return guarded(env, [&]() -> napi_value {
    Call c{env};
    read_call_info(c, info, js_arity<Args...>());
    std::tuple<typename caster_t<Args>::holder...> held{caster_t<Args>::read(c)...};
    return std::apply(
        [&](auto&... h) -> napi_value {
          if constexpr (std::is_void_v<Ret>) {
            F(caster_t<Args>::get(h)...);
            return undefined_value(env);
          } else {
            return result_to_js(env, F(caster_t<Args>::get(h)...));
          }
        },
        held);
  });
}

template <auto F, Answer A = Answer::Value>
napi_value instance_cb(napi_env env, napi_callback_info info) {
  return call_instance<A, F>(env, info, F);
}
template <auto F>
napi_value static_cb(napi_env env, napi_callback_info info) {
  return call_static<F>(env, info, F);
}

// Constructors return at once while the module itself creates an instance.
template <auto F>
napi_value ctor_cb(napi_env env, napi_callback_info info) {
  if (is_factory_construction(env, info)) return nullptr;
  return call_static<F>(env, info, F);
}

template <auto F>
MethodDef method(const char* name) {
  return MethodDef{name, &instance_cb<F>, false, false};
}
// A setter that answers `this`, so that calls chain.
template <auto F>
MethodDef chain(const char* name) {
  return MethodDef{name, &instance_cb<F, Answer::Self>, false, false};
}
template <auto F>
MethodDef static_method(const char* name) {
  return MethodDef{name, &static_cb<F>, true, false};
}
// The body takes `This` and wraps its record with wrap_this.
template <auto F>
MethodDef constructor() {
  return MethodDef{"constructor", &ctor_cb<F>, false, true};
}

}  // namespace gn
