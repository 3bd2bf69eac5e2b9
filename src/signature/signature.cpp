// Signature: a name, an e-mail address and a time, made here or read from a
// commit.
#include <git2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/init.h"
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

}  // namespace

void register_signature_class() {
  register_class(ClassId::Signature, {
                                          constructor<construct>(),
                                          method<email>("email"),
                                          method<name>("name"),
                                          static_method<now>("now"),
                                          method<when>("when"),
                                      });
}

}  // namespace gn
