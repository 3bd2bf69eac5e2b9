/*
 * Carries failures between C++ and JavaScript in both directions: error_from_js_value captures a
 * JavaScript value as a BindingError with a reference to it, and error_into_js_value gives that
 * same Error back or builds a fresh one. The throwing functions sit on top and end in
 * throw_fallback when delivery fails. A held value is tied to a thread token and an environment
 * marker, so set_current_env_marker must have given the thread a nonzero marker before a value is
 * captured, or it cannot be read back.
 */
#include "binding_error.h"

#include <array>
#include <atomic>
#include <thread>

#include "env.h"

namespace gn {

namespace {


// Tokens start at 1 so that 0 can mean that a thread has not been given one yet.
std::atomic<uint64_t> next_thread_token{1};
thread_local uint64_t tls_thread_token = 0;
thread_local uint64_t tls_env_marker = 0;

bool exception_pending(napi_env env, bool* pending) { return napi_is_exception_pending(env, pending) == napi_ok; }

napi_value make_error_value(napi_env env, const char* code, std::string_view message) {
  napi_value c = nullptr, m = nullptr, err = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &c) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &m) != napi_ok) return nullptr;
  if (napi_create_error(env, c, m, &err) != napi_ok) return nullptr;
  return err;
}

// A cause may be any JavaScript value, so a held one is passed on as it is, without the is_error
// test that error_into_js_value makes. When it cannot be read here, an Error is built from the
// status and message.
napi_value cause_value(napi_env env, const BindingError& cause) {
  if (cause.held) {
    if (napi_value v = cause.held->get(env)) return v;
  }
  return error_into_js_value(env, cause);
}

void attach_cause(napi_env env, napi_value err, const std::shared_ptr<BindingError>& cause) {
  if (!cause) return;
  if (napi_value cv = cause_value(env, *cause)) napi_set_named_property(env, err, "cause", cv);
}

bool is_error(napi_env env, napi_value v) {
  bool r = false;
  return napi_is_error(env, v, &r) == napi_ok && r;
}

}  // namespace

uint64_t current_thread_token() {
  if (tls_thread_token == 0) tls_thread_token = next_thread_token.fetch_add(1);
  return tls_thread_token;
}
uint64_t current_env_marker() { return tls_env_marker; }
void set_current_env_marker(uint64_t marker) { tls_env_marker = marker; }

HeldValue::HeldValue(napi_env e, napi_ref r)
    : thread_token(current_thread_token()), ref(r), env(e), env_marker(current_env_marker()), gc(current_custom_gc()) {}

HeldValue::~HeldValue() {
  if (ref == nullptr) return;
  // Node-API may be called only on the thread and in the environment that made the reference.
  // Anywhere else, or with marker 0, the reference goes to drop_function_reference with the state
  // saved at construction.
  if (current_thread_token() == thread_token && current_env_marker() == env_marker && env_marker != 0) {
    uint32_t count = 0;
    if (napi_reference_unref(env, ref, &count) != napi_ok || count == 0) napi_delete_reference(env, ref);
    return;
  }
  drop_function_reference(env, ref, gc);
}

napi_value HeldValue::get(napi_env e) const {
  if (e != env || current_thread_token() != thread_token) return nullptr;
  if (current_env_marker() == 0 || current_env_marker() != env_marker) return nullptr;
  napi_value v = nullptr;
  if (napi_get_reference_value(env, ref, &v) != napi_ok) return nullptr;
  return v;
}


std::string status_text(const BindingError& e) {
  std::string s = status_name(e.status);
  if (!e.message.empty()) s += ", " + e.message;
  return s;
}

void throw_fallback(napi_env env) {
  bool pending = false;
  if (exception_pending(env, &pending) && pending) return;
  napi_throw_error(env, "GenericFailure", "Failed to deliver an error to JavaScript");
}

void throw_git_error(napi_env env, GitError e) {
  bool pending = false;
  if (!exception_pending(env, &pending)) return throw_fallback(env);
  if (pending) {
    napi_value ex = nullptr;
    // Throwing it again leaves the older exception pending, and throw_fallback then returns at its
    // first test. It adds its own error only if this did not work. The new error `e` is dropped.
    if (napi_get_and_clear_last_exception(env, &ex) == napi_ok && ex != nullptr) napi_throw(env, ex);
    return throw_fallback(env);
  }
  napi_value err = make_error_value(env, git_error_code_name(e.code), e.message);
  if (err == nullptr || napi_throw(env, err) != napi_ok) throw_fallback(env);
}

napi_value error_into_js_value(napi_env env, const BindingError& e) {
  if (e.held) {
    napi_value v = e.held->get(env);
    // A held value that is not an Error, such as a thrown string, is replaced by a new Error with
    // its text as the message.
    if (v != nullptr && is_error(env, v)) return v;
  }
  napi_value err = make_error_value(env, status_name(e.status), e.message);
  if (err == nullptr) return nullptr;
  attach_cause(env, err, e.cause);
  return err;
}

void throw_error(napi_env env, const BindingError& e) {
  bool pending = false;
  if (!exception_pending(env, &pending)) return throw_fallback(env);
  if (pending) {
    // With this status the pending exception is itself the error to deliver, so it stays
    // untouched.
    if (e.status == napi_pending_exception) return;
    napi_value ex = nullptr;
    if (napi_get_and_clear_last_exception(env, &ex) == napi_ok && ex != nullptr) napi_throw(env, ex);
    return throw_fallback(env);
  }
  napi_value v = error_into_js_value(env, e);
  if (v == nullptr || napi_throw(env, v) != napi_ok) throw_fallback(env);
}

BindingError error_from_js_value(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  napi_status st = napi_create_reference(env, value, 1, &ref);
  if (st != napi_ok) return BindingError(st, "Create Error reference failed");
  std::string message;
  napi_value str = nullptr;
  if (napi_coerce_to_string(env, value, &str) == napi_ok) {
    size_t len = 0;
    if (napi_get_value_string_utf8(env, str, nullptr, 0, &len) == napi_ok) {
      message.resize(len);
      size_t got = 0;
      // The size passed counts the terminator: for "boom" len is 4 and the call gets 5, writing
      // four bytes and a NUL into the slot std::string keeps after its last character.
      napi_get_value_string_utf8(env, str, message.data(), len + 1, &got);
      message.resize(got);
    }
  } else {
    napi_value ignored;
    // A Symbol or a throwing toString fails the conversion. The exception is cleared so that the
    // calls below can run, and the message stays empty.
    napi_get_and_clear_last_exception(env, &ignored);
  }
  BindingError out(napi_generic_failure, std::move(message));
  napi_valuetype t = napi_undefined;
  if (napi_typeof(env, value, &t) == napi_ok && (t == napi_object || t == napi_function)) {
    napi_value cause = nullptr;
    if (napi_get_named_property(env, value, "cause", &cause) == napi_ok) {
      napi_valuetype ct = napi_undefined;
      if (napi_typeof(env, cause, &ct) == napi_ok && ct != napi_undefined && ct != napi_null) {
        out.cause = std::make_shared<BindingError>(error_from_js_value(env, cause));
      }
    } else {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  out.held = std::make_shared<HeldValue>(env, ref);
  return out;
}

// The Error is made with a placeholder code, which is then overwritten with the git code's name.
// Capturing it as a held value lets error_into_js_value later return this very object, code
// included.
BindingError js_error_with_code(napi_env env, GitErrorCode code, std::string_view message) {
  napi_value err = make_error_value(env, "GenericFailure", message);
  napi_value c = nullptr;
  if (err == nullptr || napi_create_string_utf8(env, git_error_code_name(code), NAPI_AUTO_LENGTH, &c) != napi_ok ||
      napi_set_named_property(env, err, "code", c) != napi_ok) {
    return BindingError(napi_generic_failure, std::string(message));
  }
  return error_from_js_value(env, err);
}

}  // namespace gn
