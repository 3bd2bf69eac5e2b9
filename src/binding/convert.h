// Conversions between JavaScript values and C++ values, one per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding_error.h"

namespace gn {

// Kinds read from JavaScript. Each throws BindingException on failure.
std::string describe_value(napi_env env, napi_value v);
const char* type_name(napi_valuetype t);
napi_valuetype type_of(napi_env env, napi_value v);  // throws on failure
bool is_nullish(napi_env env, napi_value v);          // for optional kinds

std::string string_from_napi(napi_env env, napi_value v);

// A string argument read for the length of one call: short ones (object
// ids, names, most paths) into the holder itself, without an allocation.
class TextArg {
 public:
  TextArg() = default;
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  TextArg(TextArg&& o) noexcept { *this = std::move(o); }
  TextArg& operator=(TextArg&& o) noexcept;
  std::string_view view() const { return inline_len_ != kLong ? std::string_view(inline_, inline_len_) : long_; }
  // Fails as string_from_napi does.
  static TextArg read(napi_env env, napi_value v);

 private:
  static constexpr size_t kInline = 96;
  static constexpr size_t kLong = SIZE_MAX;
  char inline_[kInline];
  size_t inline_len_ = 0;
  std::string long_;
};
uint32_t u32_from_napi(napi_env env, napi_value v);
int32_t i32_from_napi(napi_env env, napi_value v);
double f64_from_napi(napi_env env, napi_value v);
bool bool_from_napi(napi_env env, napi_value v);
std::vector<std::string> vec_from_napi_array(napi_env env, napi_value v);
// A Date's time value in milliseconds; another value fails with DateExpected.
double date_from_napi(napi_env env, napi_value v);

// The libgit2 times a Date carries, in seconds: the UTC years -262143 to
// 262142.
constexpr int64_t kMinDateSeconds = -8334601315200LL;
constexpr int64_t kMaxDateSeconds = 8210266876799LL;
constexpr bool seconds_in_date_range(int64_t s) { return s >= kMinDateSeconds && s <= kMaxDateSeconds; }

// A BigInt as its sign and magnitude words, least significant first (zero
// may come with no words at all).
struct BigIntArg {
  bool negative = false;
  std::vector<uint64_t> words;
};
BigIntArg bigint_from_napi(napi_env env, napi_value v);

// A Uint8Array argument; its reference ends with the call.
struct BufferArg {
  BufferArg() = default;
  BufferArg(BufferArg&& o) noexcept : env(o.env), ref(o.ref), data(o.data), size(o.size) { o.ref = nullptr; }
  BufferArg& operator=(BufferArg&&) = delete;
  BufferArg(const BufferArg&) = delete;
  ~BufferArg();
  // Takes the data and length again: JavaScript run since the reading (a
  // getter of a later argument) may have detached or resized the buffer.
  void refresh();
  napi_env env = nullptr;
  napi_ref ref = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
BufferArg buffer_from_napi(napi_env env, napi_value v);

// Results.
napi_value undefined_value(napi_env env);
napi_value null_value(napi_env env);
napi_value bool_to_napi(napi_env env, bool b);
napi_value u32_to_napi(napi_env env, uint32_t v);
napi_value i32_to_napi(napi_env env, int32_t v);
napi_value i64_to_napi(napi_env env, int64_t v);
napi_value bigint_to_napi(napi_env env, int64_t v);
napi_value f64_to_napi(napi_env env, double v);
// Text that must be valid UTF-8 (the caller checked or built it).
napi_value string_to_napi(napi_env env, std::string_view s);
napi_value buffer_to_napi(napi_env env, std::string_view bytes);
napi_value date_to_napi(napi_env env, double ms);

// Data properties of plain result objects: writable, enumerable, configurable.
constexpr auto kDataProperty = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
inline napi_property_descriptor data_property(const char* name, napi_value value) {
  return napi_property_descriptor{name, nullptr, nullptr, nullptr, nullptr, value, kDataProperty, nullptr};
}
// Sets `name` only when the text is present (an absent text is a missing
// property, never null).
void set_optional_string(napi_env env, napi_value obj, const char* name, const std::optional<std::string>& text);

// Option-object properties: absent when undefined; a failed conversion gets
// " on Kind.property" appended.
napi_value get_property(napi_env env, napi_value obj, const char* name);
template <class F>
auto option_field(napi_env env, napi_value obj, const char* kind, const char* name, F&& read)
    -> std::optional<decltype(read(env, obj))> {
  napi_value v = get_property(env, obj, name);
  if (type_of(env, v) == napi_undefined) return std::nullopt;
  try {
    return read(env, v);
  } catch (BindingException& e) {
    e.error.message += std::string(" on ") + kind + "." + name;
    throw;
  }
}

}  // namespace gn
