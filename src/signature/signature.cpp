// Signature: a name, an e-mail address and a time, made here or read from a
// commit.
#include <git2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/init.h"
#include "binding/env.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

constexpr const char* kInvalidDate = "Found invalid date";
constexpr const char* kInvalidSignatureTime = "Invalid signature time";

// A Date's time value as whole seconds, rounded down: -1 ms is -1 s. NaN (an
// invalid Date) is the epoch.
int64_t seconds_of(double ms) {
  if (std::isnan(ms)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  int64_t m = ms >= kLimit    ? std::numeric_limits<int64_t>::max()
              : ms < -kLimit  ? std::numeric_limits<int64_t>::min()
                              : static_cast<int64_t>(ms);
  int64_t s = m / 1000;
  if (m % 1000 < 0) --s;
  return s;
}

// A new owned signature from NUL-checked copies of the name and then the
// e-mail; a fresh AliveFlag, since no repository's disposal reaches it.
template <class Make>
Result<std::unique_ptr<Signature>> make_signature(std::string_view name, std::string_view email, Make&& make) {
  GN_ASSIGN(n, c_string(name));
  GN_ASSIGN(e, c_string(email));
  git_signature* sig = nullptr;
  GN_GIT(make(&sig, n.c_str(), e.c_str()));
  return std::make_unique<Signature>(Signature::handle_type::owned(sig), new_alive_flag());
}

std::unique_ptr<Signature> made_or_throw(Result<std::unique_ptr<Signature>> made) {
  if (!made.ok()) throw GitErrorException{std::move(made).error()};
  return std::move(made).value();
}

napi_value construct(This self, Env env, std::string_view name, std::string_view email, Date when) {
  int64_t seconds = seconds_of(when.ms);
  if (!seconds_in_date_range(seconds)) fail(napi_date_expected, kInvalidDate);
  wrap_this(env.env, self.value, made_or_throw(make_signature(name, email, [seconds](git_signature** out, const char* n, const char* e) {
              return git_signature_new(out, n, e, seconds, 0);
            })));
  return self.value;
}

// Made through the class it is called on, like the other static factories.
napi_value now(Env env, This self, std::string_view name, std::string_view email) {
  libgit2_init_once();
  return factory_instance(env.env, self.value, made_or_throw(make_signature(name, email, git_signature_now)), "now");
}

Result<std::optional<std::string>> name(Live<Signature> self) { return utf8_text(self.handle->name); }

Result<std::optional<std::string>> email(Live<Signature> self) { return utf8_text(self.handle->email); }

Result<Date> when(Live<Signature> self) { return date_from_seconds(self.handle->when.time, kInvalidSignatureTime); }

// ----- a commit's signatures

// A commit's author and committer are JavaScript values of the Signature
// class that hold the commit and which of the two they are, without a
// wrapped record of their own: a wrap, its finalizer and its owner edge cost
// far more than reading the commit, and a walk makes one per commit. Their
// texts are read from the commit at each call, so they answer, and fail once
// the repository is disposed, as the commit does. The class's own methods
// take every other `this` (and the made signatures) to the native ones.
constexpr const char* kCommitSignatures = R"js((function () {
  // Outside strict code (the class bodies aside), so that the replacements
  // have the own properties the native functions have.
  const apply = Reflect.apply;
  const create = Object.create;
  class Adopt {
    constructor(o) {
      return o;
    }
  }
  class CommitSignature extends Adopt {
    #commit;
    #which;
    constructor(o, commit, which) {
      super(o);
      this.#commit = commit;
      this.#which = which;
    }
    static is(s) {
      return s !== null && (typeof s === 'object' || typeof s === 'function') && #commit in s;
    }
    static read(s, reader) {
      return reader(s.#commit, s.#which);
    }
    static parts(s) {
      return CommitSignature.is(s) ? [s.#commit, s.#which] : undefined;
    }
  }
  const { is, read } = CommitSignature;
  return {
    install(Signature, Commit, live, readers) {
      const sp = Signature.prototype;
      const cp = Commit.prototype;
      const native = { name: sp.name, email: sp.email, when: sp.when };
      const make = function (commit, which) {
        return new CommitSignature(create(sp), commit, which);
      };
      sp.name = function name() {
        return is(this) ? read(this, readers.name) : apply(native.name, this, []);
      };
      sp.email = function email() {
        return is(this) ? read(this, readers.email) : apply(native.email, this, []);
      };
      sp.when = function when() {
        return is(this) ? read(this, readers.when) : apply(native.when, this, []);
      };
      cp.author = function author() {
        apply(live, this, []);
        return make(this, 0);
      };
      cp.committer = function committer() {
        apply(live, this, []);
        return make(this, 1);
      };
    },
    parts: CommitSignature.parts,
  };
})())js";

enum class Which : uint32_t { Author = 0, Committer = 1 };

Result<const git_signature*> commit_signature(Commit& commit, uint32_t which) {
  GN_ASSIGN(c, commit.get());
  if (c == nullptr) return disposed_error();
  return which == static_cast<uint32_t>(Which::Author) ? git_commit_author(c) : git_commit_committer(c);
}

Result<std::optional<std::string>> commit_signature_name(Commit& commit, uint32_t which) {
  GN_ASSIGN(sig, commit_signature(commit, which));
  return utf8_text(sig->name);
}

Result<std::optional<std::string>> commit_signature_email(Commit& commit, uint32_t which) {
  GN_ASSIGN(sig, commit_signature(commit, which));
  return utf8_text(sig->email);
}

Result<Date> commit_signature_when(Commit& commit, uint32_t which) {
  GN_ASSIGN(sig, commit_signature(commit, which));
  return date_from_seconds(sig->when.time, kInvalidSignatureTime);
}

// What Commit.author and Commit.committer check before they answer: the
// receiver is a Commit whose repository is still open.
Status commit_live(Live<Commit>) { return {}; }

napi_value native_function(napi_env env, const char* name, napi_callback cb) {
  napi_value fn = nullptr;
  NAPI_OK(napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn), "Failed to create function");
  return fn;
}

napi_value property(napi_env env, napi_value obj, const char* name) {
  napi_value v = nullptr;
  NAPI_OK(napi_get_named_property(env, obj, name, &v), "Failed to get property");
  return v;
}

void install_commit_signatures(napi_env env) {
  napi_value script = env_script(env, kCommitSignatures);
  napi_value readers = nullptr;
  NAPI_OK(napi_create_object(env, &readers), "Failed to create object");
  const std::pair<const char*, napi_callback> kReaders[] = {
      {"name", &static_cb<commit_signature_name>},
      {"email", &static_cb<commit_signature_email>},
      {"when", &static_cb<commit_signature_when>},
  };
  for (const auto& [name, cb] : kReaders) {
    NAPI_OK(napi_set_named_property(env, readers, name, native_function(env, name, cb)), "Failed to set property");
  }
  napi_value args[] = {class_constructor(env, ClassId::Signature), class_constructor(env, ClassId::Commit),
                       native_function(env, "live", &instance_cb<commit_live>), readers};
  napi_value ignored = nullptr;
  NAPI_OK(napi_call_function(env, script, property(env, script, "install"), 4, args, &ignored),
          "Failed to run the module's script");
}

AliveFlag disposed_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A commit's signature given as an argument: a record for the call that
// points into the commit, which the call borrows.
std::unique_ptr<Record> commit_signature_record(Call& c, napi_value v) {
  napi_value script = env_script(c.env, kCommitSignatures);
  napi_value parts = nullptr;
  napi_value argv[] = {v};
  NAPI_OK(napi_call_function(c.env, script, property(c.env, script, "parts"), 1, argv, &parts),
          "Failed to run the module's script");
  if (type_of(c.env, parts) != napi_object) return nullptr;
  napi_value commit_value = nullptr, which_value = nullptr;
  NAPI_OK(napi_get_element(c.env, parts, 0, &commit_value), "Failed to get element");
  NAPI_OK(napi_get_element(c.env, parts, 1, &which_value), "Failed to get element");
  auto* commit = static_cast<Commit*>(record_arg(c, commit_value, ClassId::Commit, false));
  uint32_t which = u32_from_napi(c.env, which_value);
  // Unusable once the repository is disposed: get() then fails first.
  auto sig = commit_signature(*commit, which);
  if (!sig.ok()) return std::make_unique<Signature>(Signature::handle_type::owned(nullptr, false), disposed_flag());
  return std::make_unique<Signature>(Signature::handle_type::owned(const_cast<git_signature*>(*sig), false),
                                     commit->alive);
}

}  // namespace

void register_signature_class() {
  register_class(ClassId::Signature, {
                                          constructor<construct>(),
                                          method<email>("email"),
                                          method<name>("name"),
                                          static_method<now>("now"),
                                          method<when>("when"),
                                      });
  register_class_setup(install_commit_signatures);
  set_value_record_maker(ClassId::Signature, commit_signature_record);
}

}  // namespace gn
