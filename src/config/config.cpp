// Methods of Config: one libgit2 configuration, owned by the object.
#include <git2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "core/handle.h"
#include "core/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

// Number.MAX_SAFE_INTEGER: integers a JavaScript number holds exactly.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

using ConfigIteratorHandle = Handle<git_config_iterator, git_config_iterator_free>;

// What `entries` answers for one entry.
struct ConfigEntry {
  // Name and value are copies, because libgit2's entry does not last beyond the iteration.
  std::string name;
  std::string value;
  // A ConfigLevel ordinal already mapped by config_level, not libgit2's own number.
  int32_t level;
};

// Makes a plain JavaScript object with the three properties, found by the conversion code through
// its overload on ConfigEntry.
napi_value to_js(napi_env env, const ConfigEntry& e) {
  const napi_property_descriptor props[] = {
      data_property("name", string_to_napi(env, e.name)),
      data_property("value", string_to_napi(env, e.value)),
      data_property("level", i32_to_napi(env, e.level)),
  };
  return create_object_with_properties(env, props, std::size(props));
}

// libgit2's levels onto the ConfigLevel ordinals (ProgramData 0 ... App 6,
// Highest 7).
int32_t config_level(git_config_level_t level) {
  // libgit2 numbers these levels from 1, so System, 2, becomes 1. Values outside the range, such
  // as the negative GIT_CONFIG_HIGHEST_LEVEL, fall through to 7.
  if (level >= GIT_CONFIG_LEVEL_PROGRAMDATA && level <= GIT_CONFIG_LEVEL_APP) return static_cast<int32_t>(level) - 1;
  return 7;
}

// The shortest text that reads back to `v`, never with an exponent.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits and the smallest needs about 326
  // characters, so 400 are enough. 1e21 is written as a 1 with 21 zeros.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating NUL, so the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

// Shared by get_number and get_big_int, which differ only in the range they accept. libgit2 parses
// the stored text and understands unit suffixes, so "1k" reads as 1024.
Result<int64_t> get_int64(git_config* cfg, std::string_view name) {
  GN_ASSIGN(key, c_string(name));
  int64_t v = 0;
  GN_GIT(git_config_get_int64(&v, cfg, key.c_str()));
  return v;
}

Status set_int64(git_config* cfg, std::string_view name, int64_t value) {
  GN_ASSIGN(key, c_string(name));
  GN_GIT(git_config_set_int64(cfg, key.c_str(), value));
  return {};
}

Result<double> get_number(Live<Config> self, std::string_view name) {
  GN_ASSIGN(v, get_int64(self, name));
  if (v > kMaxSafeInteger || v < -kMaxSafeInteger) {
    return make_error(GitErrorCode::InvalidArg, "Config value for `" + echo_arg(name) + "` (" + std::to_string(v) +
                                                    ") exceeds Number.MAX_SAFE_INTEGER; use getBigInt");
  }
  return static_cast<double>(v);
}

Result<BigInt> get_big_int(Live<Config> self, std::string_view name) {
  // The full 64-bit range passes without a limit check, which is why get_number's message points
  // here.
  GN_ASSIGN(v, get_int64(self, name));
  return BigInt{v};
}

Result<std::string> get_string(Live<Config> self, std::string_view name) {
  GN_ASSIGN(key, c_string(name));
  GitBuf buf;
  // The buffer variant copies the value, so it works on a live configuration, where libgit2
  // refuses to lend out a bare string pointer.
  GN_GIT(git_config_get_string_buf(&buf, self.handle, key.c_str()));
  std::string value(buf.view());
  // Fails instead of replacing bad bytes, so a caller cannot write back an altered value. The text
  // gets the "libgit2 error: " prefix and the code GenericError.
  if (!is_valid_utf8(value)) return to_git_error(error_from_message("configuration value is not valid utf8"));
  return value;
}

Result<bool> get_boolean(Live<Config> self, std::string_view name) {
  GN_ASSIGN(key, c_string(name));
  int v = 0;
  GN_GIT(git_config_get_bool(&v, self, key.c_str()));
  return v != 0;
}

Status set_number(LiveMut<Config> self, std::string_view name, double value) {
  // NaN fails every comparison, so it is refused by the negated test.
  if (!(std::fabs(value) <= static_cast<double>(kMaxSafeInteger)) || std::trunc(value) != value) {
    return make_error(GitErrorCode::InvalidArg,
                      "Config value for `" + echo_arg(name) + "` (" + number_text(value) +
                          ") must be an integer within the JS safe-integer range; use setBigInt");
  }
  return set_int64(self, name, static_cast<int64_t>(value));
}

// One word of magnitude, at most 2^63 when negative and below it otherwise.
std::optional<int64_t> to_int64(const BigIntArg& b) {
  // More than one 64-bit word is refused outright, even if the extra words are zero.
  if (b.words.size() > 1) return std::nullopt;
  // An empty word list stands for zero.
  const uint64_t w = b.words.empty() ? 0 : b.words[0];
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if (!b.negative) {
    if (w >= kMin) return std::nullopt;
    return static_cast<int64_t>(w);
  }
  if (w > kMin) return std::nullopt;
  // 2^63 does not fit a positive int64_t, so it cannot go through the negation below. Smaller
  // magnitudes can: a negative 5 becomes -5, and a negative zero becomes 0.
  if (w == kMin) return INT64_MIN;
  return -static_cast<int64_t>(w);
}

Status set_big_int(LiveMut<Config> self, std::string_view name, const BigIntArg& value) {
  std::optional<int64_t> v = to_int64(value);
  if (!v) {
    return make_error(GitErrorCode::InvalidArg,
                      "BigInt value for `" + echo_arg(name) + "` does not fit in a 64-bit signed integer");
  }
  return set_int64(self, name, *v);
}

Status set_string(LiveMut<Config> self, std::string_view name, std::string_view value) {
  GN_ASSIGN(key, c_string(name));
  // Both texts are checked before the write; a NUL in the value would otherwise store just its
  // first part.
  GN_ASSIGN(text, c_string(value));
  GN_GIT(git_config_set_string(self, key.c_str(), text.c_str()));
  return {};
}

Status set_boolean(LiveMut<Config> self, std::string_view name, bool value) {
  GN_ASSIGN(key, c_string(name));
  GN_GIT(git_config_set_bool(self, key.c_str(), value ? 1 : 0));
  return {};
}

Status remove_entry(LiveMut<Config> self, std::string_view name) {
  GN_ASSIGN(key, c_string(name));
  // Deleting a name that is not set is an error with code NotFound, not a silent success.
  GN_GIT(git_config_delete_entry(self, key.c_str()));
  return {};
}

// Entries whose name or value is not UTF-8 are left out.
Result<std::vector<ConfigEntry>> entries(Live<Config> self, std::optional<std::string_view> pattern) {
  git_config_iterator* raw = nullptr;
  if (pattern) {
    GN_ASSIGN(regex, c_string(*pattern));
    // The pattern is a regular expression matched against entry names, despite "glob" in the
    // function's name.
    GN_GIT(git_config_iterator_glob_new(&raw, self, regex.c_str()));
  } else {
    GN_GIT(git_config_iterator_new(&raw, self));
  }
  // Takes the iterator at once, so each later return frees it.
  ConfigIteratorHandle it(raw);
  std::vector<ConfigEntry> list;
  for (;;) {
    git_config_entry* e = nullptr;
    int rc = git_config_next(&e, it.get());
    // Tested before the general check because GIT_ITEROVER is itself negative and would be
    // reported as a failure.
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return git_call_error(rc);
    if (e->name == nullptr || !is_valid_utf8(e->name)) continue;
    if (e->value != nullptr && !is_valid_utf8(e->value)) continue;
    // Copies the strings before the next step of the iterator can replace them. A key written
    // without "=" has a null value and is listed with "", just like an empty one.
    list.push_back(ConfigEntry{e->name, e->value ? e->value : "", config_level(e->level)});
  }
  return list;
}

Result<std::unique_ptr<Config>> snapshot(LiveMut<Config> self) {
  git_config* snap = nullptr;
  // The snapshot is a read-only view of the values at this moment; later writes to `self` do not
  // show in it. It has a handle of its own but shares the AliveFlag of `self`.
  GN_GIT(git_config_snapshot(&snap, self));
  return std::make_unique<Config>(Config::handle_type::owned(snap), self->alive);
}

// Needs no repository, so its flag is its own and never cleared. The record
// owns the handle before the instance is made: every failure to make or wrap
// the instance releases it.
napi_value open_default(Env env, This self) {
  // No repository is opened first, so this may be the first use of libgit2 and has to initialise
  // it.
  libgit2_init_once();
  git_config* cfg = nullptr;
  // Returns a napi_value rather than a Result, so a failure leaves by exception instead of
  // GN_GIT's return.
  if (int rc = git_config_open_default(&cfg); rc < 0) throw GitErrorException{git_call_error(rc)};
  auto rec = std::make_unique<Config>(Config::handle_type::owned(cfg), new_alive_flag());
  return factory_instance(env.env, self.value, std::move(rec), "openDefault");
}

}  // namespace

void register_config_class() {
  // openDefault is registered as a static method, called on the class; the others need a Config
  // instance.
  register_class(ClassId::Config, {
                                       method<entries>("entries"),
                                       method<get_big_int>("getBigInt"),
                                       method<get_boolean>("getBoolean"),
                                       method<get_number>("getNumber"),
                                       method<get_string>("getString"),
                                       static_method<open_default>("openDefault"),
                                       method<remove_entry>("removeEntry"),
                                       method<set_big_int>("setBigInt"),
                                       method<set_boolean>("setBoolean"),
                                       method<set_number>("setNumber"),
                                       method<set_string>("setString"),
                                       method<snapshot>("snapshot"),
                                   });
}

}  // namespace gn
