#include "convert.h"

#include <cstring>

namespace gn {

// The result points to static text, so a caller may keep it without copying. A kind outside the
// list falls through the switch to "unknown".
const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  NAPI_OK(napi_typeof(env, v, &t), "Failed to read the type of a JavaScript value");
  return t;
}

// True for undefined and null only: 0, false and the empty string count as given values.
bool is_nullish(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  NAPI_OK(napi_typeof(env, v, &t), "Failed to read the type of an optional value");
  return t == napi_undefined || t == napi_null;
}

namespace {

// Reads in two passes: the first, with no buffer, yields the byte length without the terminator,
// and the second fills the string. Failure is a false result, not an exception, because
// describe_value calls this while building an error text.
bool read_utf8(napi_env env, napi_value v, std::string* out) {
  size_t len = 0;
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return false;
  out->resize(len);
  size_t got = 0;
  // Node-API writes a closing NUL and counts it in the capacity, hence len + 1; std::string has
  // room for it past its last character. For a two-byte text the capacity is 3 and got is 2.
  if (napi_get_value_string_utf8(env, v, out->data(), len + 1, &got) != napi_ok) return false;
  out->resize(got);
  return true;
}

// JSON text of an object; the describer's own failures (cycles, BigInt,
// throwing getters) never escape.
std::optional<std::string> json_of(napi_env env, napi_value v) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, out = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return std::nullopt;
  if (napi_get_named_property(env, global, "JSON", &json) != napi_ok) return std::nullopt;
  if (napi_get_named_property(env, json, "stringify", &stringify) != napi_ok) return std::nullopt;
  napi_status st = napi_call_function(env, json, stringify, 1, &v, &out);
  // A throwing toJSON or getter leaves an exception pending, and most later Node-API calls would
  // fail until it is cleared. Clearing it lets the caller go on to report its own error.
  if (st != napi_ok) {
    napi_value ignored;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    return std::nullopt;
  }
  napi_valuetype t = napi_undefined;
  // JSON.stringify returns undefined, not a string, when for example toJSON returns undefined.
  if (napi_typeof(env, out, &t) != napi_ok || t != napi_string) return std::nullopt;
  std::string s;
  if (!read_utf8(env, out, &s)) return std::nullopt;
  return s;
}

}  // namespace

// Produces the text quoted in conversion errors. For an object this may run JavaScript (toJSON,
// getters), so data pointers taken from buffers earlier may no longer hold afterwards.
std::string describe_value(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  if (napi_typeof(env, v, &t) != napi_ok) return "unknown";
  switch (t) {
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, v, &d);
      // Coercion gives JavaScript's own spelling, so 1 reads "1"; the std::to_string fallback
      // would give "1.000000".
      napi_value s = nullptr;
      std::string out;
      if (napi_coerce_to_string(env, v, &s) == napi_ok && read_utf8(env, s, &out)) return out;
      return std::to_string(d);
    }
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, v, &b);
      return b ? "true" : "false";
    }
    case napi_object: {
      // Arrays are objects here too: [1,2] becomes "Object [1,2]". Null has its own kind and takes
      // the default branch.
      if (auto j = json_of(env, v)) return "Object " + *j;
      return "object";
    }
    case napi_function: {
      napi_value name = nullptr;
      std::string n;
      if (napi_get_named_property(env, v, "name", &name) == napi_ok) {
        napi_valuetype nt = napi_undefined;
        // A script can redefine a function's name as something other than a string; n then stays
        // empty and the placeholder below is used.
        if (napi_typeof(env, name, &nt) == napi_ok && nt == napi_string) read_utf8(env, name, &n);
      } else {
        napi_value ignored;
        // The name may be a getter that throws; its exception must not stay pending over the error
        // being built.
        napi_get_and_clear_last_exception(env, &ignored);
      }
      if (n.empty()) n = "anonymous";
      return "function " + n + "(..) ";
    }
    // Strings, symbols and the remaining kinds are described by type alone, without their content.
    default:
      return type_name(t);
  }
}

std::string string_from_napi(napi_env env, napi_value v) {
  std::string out;
  size_t len = 0;
  napi_status st = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
  if (st != napi_ok) {
    if (st == napi_string_expected)
      fail(st, "Failed to convert JavaScript value `" + echo_arg(describe_value(env, v)) + "` into string");
    fail(st, "Failed to read a string");
  }
  out.resize(len);
  size_t got = 0;
  NAPI_OK(napi_get_value_string_utf8(env, v, out.data(), len + 1, &got), "Failed to read a string");
  out.resize(got);
  return out;
}

TextArg& TextArg::operator=(TextArg&& o) noexcept {
  if (this != &o) {
    inline_len_ = o.inline_len_;
    if (inline_len_ != kLong) std::memcpy(inline_, o.inline_, inline_len_);
    long_ = std::move(o.long_);
  }
  return *this;
}

TextArg TextArg::read(napi_env env, napi_value v) {
  TextArg t;
  size_t got = 0;
  napi_status st = napi_get_value_string_utf8(env, v, t.inline_, kInline, &got);
  // The copy stops at a whole character before the buffer's end: with fewer
  // than four bytes to spare the text may have been cut.
  if (st == napi_ok && got + 4 < kInline) {
    t.inline_len_ = got;
    return t;
  }
  t.long_ = string_from_napi(env, v);
  t.inline_len_ = kLong;
  return t;
}

namespace {
// Common failure path of the three number readers. The status of napi_typeof is ignored: if it
// fails, t stays undefined and the original status st is still the one reported.
[[noreturn]] void number_failure(napi_env env, napi_value v, napi_status st) {
  napi_valuetype t = napi_undefined;
  napi_typeof(env, v, &t);
  fail(st, std::string("Failed to convert JavaScript value of type `") + type_name(t) + "` into number");
}
}  // namespace

// Only the kind is checked, not the range: a number outside 32 bits wraps, so -1 arrives as
// 4294967295. Callers that need a narrower range must test it themselves.
uint32_t u32_from_napi(napi_env env, napi_value v) {
  uint32_t r = 0;
  napi_status st = napi_get_value_uint32(env, v, &r);
  if (st != napi_ok) number_failure(env, v, st);
  return r;
}

// Wraps like the unsigned reader: 2147483648 arrives as -2147483648, and NaN as 0.
int32_t i32_from_napi(napi_env env, napi_value v) {
  int32_t r = 0;
  napi_status st = napi_get_value_int32(env, v, &r);
  if (st != napi_ok) number_failure(env, v, st);
  return r;
}

double f64_from_napi(napi_env env, napi_value v) {
  double r = 0;
  napi_status st = napi_get_value_double(env, v, &r);
  if (st != napi_ok) number_failure(env, v, st);
  return r;
}

// Accepts real booleans only; 1 or "true" fails instead of being judged by truthiness.
bool bool_from_napi(napi_env env, napi_value v) {
  bool r = false;
  napi_status st = napi_get_value_bool(env, v, &r);
  if (st != napi_ok) {
    napi_valuetype t = napi_undefined;
    napi_typeof(env, v, &t);
    fail(st, std::string("Failed to convert JavaScript value of type `") + type_name(t) + "` into boolean");
  }
  return r;
}

// A value of another kind fails with the status alone: Node-API gives no
// text for it.
BigIntArg bigint_from_napi(napi_env env, napi_value v) {
  size_t count = 0;
  // With both the sign and the words null, Node-API reports just the number of 64-bit words
  // needed.
  napi_status st = napi_get_value_bigint_words(env, v, nullptr, &count, nullptr);
  if (st != napi_ok) fail(st, "");
  BigIntArg r;
  r.words.resize(count);
  int sign = 0;
  // Zero can have no words, in which case the second call is skipped and the sign stays 0. For
  // minus 2^64 the count is 2, the words are 0 and 1, and negative is true.
  if (count > 0) {
    st = napi_get_value_bigint_words(env, v, &sign, &count, r.words.data());
    if (st != napi_ok) fail(st, "");
    r.words.resize(count);
  }
  r.negative = sign != 0;
  return r;
}

std::vector<std::string> vec_from_napi_array(napi_env env, napi_value v) {
  uint32_t len = 0;
  NAPI_OK(napi_get_array_length(env, v, &len), "Failed to get Array length");
  // Grown as elements are read: `length` may be any value up to 2^32-1,
  // whatever the array holds.
  std::vector<std::string> out;
  // A hole reads as undefined, which string_from_napi refuses, so an empty array whose length was
  // set to 4294967295 stops at index 0.
  for (uint32_t i = 0; i < len; ++i) {
    napi_value el = nullptr;
    NAPI_OK(napi_get_element(env, v, i, &el), "Failed to get element with index `" + std::to_string(i) + "`");
    out.push_back(string_from_napi(env, el));
  }
  return out;
}

// An invalid Date is still a Date: its NaN passes through, and the caller has to check for it.
double date_from_napi(napi_env env, napi_value v) {
  double ms = 0;
  napi_status st = napi_get_date_value(env, v, &ms);
  if (st != napi_ok) {
    napi_valuetype t = napi_undefined;
    napi_typeof(env, v, &t);
    fail(st, std::string("Failed to convert JavaScript value of type `") + type_name(t) + "` into Date");
  }
  return ms;
}

BufferArg::~BufferArg() {
  // Moving a BufferArg nulls the source's ref, so the reference is deleted once, by the last
  // holder.
  if (ref) napi_delete_reference(env, ref);
}

namespace {

// A zero-length array may report no data; libgit2 reads null as "absent".
const uint8_t kEmptyBytes = 0;

// Fills data and size for both the first reading and refresh. A Node Buffer is a Uint8Array and
// passes; a Float32Array fails with its own name in the message.
void read_uint8_array(BufferArg& b, napi_value v) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_value ab;
  size_t offset = 0;
  NAPI_OK(napi_get_typedarray_info(b.env, v, &type, &length, &data, &ab, &offset), "Get TypedArray info failed");
  if (type != napi_uint8_array) {
    const char* n = "Unknown";
    switch (type) {
      case napi_int8_array: n = "Int8"; break;
      case napi_uint8_clamped_array: n = "Uint8Clamped"; break;
      case napi_int16_array: n = "Int16"; break;
      case napi_uint16_array: n = "Uint16"; break;
      case napi_int32_array: n = "Int32"; break;
      case napi_uint32_array: n = "Uint32"; break;
      case napi_float32_array: n = "Float32"; break;
      case napi_float64_array: n = "Float64"; break;
      case napi_bigint64_array: n = "BigInt64"; break;
      case napi_biguint64_array: n = "BigUint64"; break;
      default: break;
    }
    fail(napi_invalid_arg, std::string("Expected Uint8Array, got ") + n + "Array");
  }
  // The length counts elements, which for this type equals bytes. An empty array gets a non-null
  // pointer with size 0, which must not be read through.
  b.data = data ? static_cast<const uint8_t*>(data) : &kEmptyBytes;
  b.size = length;
}

}  // namespace

BufferArg buffer_from_napi(napi_env env, napi_value v) {
  BufferArg b;
  b.env = env;
  // The reference is stored in b before the array is inspected, so if read_uint8_array throws, the
  // destructor still deletes it.
  NAPI_OK(napi_create_reference(env, v, 1, &b.ref), "Failed to create reference from TypedArray");
  read_uint8_array(b, v);
  return b;
}

// Any copy of data or size made before this call is stale after it. The strong reference has kept
// the array itself alive.
void BufferArg::refresh() {
  napi_value v = nullptr;
  NAPI_OK(napi_get_reference_value(env, ref, &v), "Failed to get TypedArray from reference");
  read_uint8_array(*this, v);
}

namespace {
// One Node-API value creator, failing with `what`.
template <class Make, class... B>
napi_value created(Make make, const char* what, napi_env env, B... args) {
  napi_value v = nullptr;
  // Fits Node-API functions that take the environment, then the inputs, then the result pointer;
  // napi_get_undefined simply has no inputs.
  NAPI_OK(make(env, args..., &v), what);
  return v;
}
constexpr const char* kNumberFrom32 = "Failed to create a JavaScript number from a 32-bit integer";
}  // namespace

napi_value undefined_value(napi_env env) { return created(napi_get_undefined, "Failed to create napi undefined value", env); }
napi_value null_value(napi_env env) { return created(napi_get_null, "Failed to create napi null value", env); }
napi_value bool_to_napi(napi_env env, bool b) { return created(napi_get_boolean, "Failed to create a JavaScript boolean", env, b); }
napi_value u32_to_napi(napi_env env, uint32_t n) { return created(napi_create_uint32, kNumberFrom32, env, n); }
napi_value i32_to_napi(napi_env env, int32_t n) { return created(napi_create_int32, kNumberFrom32, env, n); }
// A JavaScript number is exact only up to 2^53, so 9007199254740993 becomes 9007199254740992. Use
// bigint_to_napi where every digit matters.
napi_value i64_to_napi(napi_env env, int64_t n) {
  return created(napi_create_int64, "Failed to create a JavaScript number from a 64-bit integer", env, n);
}
napi_value bigint_to_napi(napi_env env, int64_t n) {
  return created(napi_create_bigint_int64, "Failed to create a JavaScript BigInt", env, n);
}
napi_value f64_to_napi(napi_env env, double n) { return created(napi_create_double, "Failed to create a JavaScript number", env, n); }

napi_value string_to_napi(napi_env env, std::string_view s) {
  napi_value v = nullptr;
  // A default string_view has a null data pointer, so empty text is passed as "" with length 0.
  NAPI_OK(napi_create_string_utf8(env, s.empty() ? "" : s.data(), s.size(), &v), "Failed to create a JavaScript string");
  return v;
}

// The bytes are copied into the new Buffer, so the caller may free its own memory as soon as this
// returns.
napi_value buffer_to_napi(napi_env env, std::string_view bytes) {
  napi_value v = nullptr;
  void* out = nullptr;
  NAPI_OK(napi_create_buffer_copy(env, bytes.size(), bytes.empty() ? "" : bytes.data(), &out, &v), "Failed to create a Buffer");
  return v;
}

napi_value date_to_napi(napi_env env, double ms) {
  napi_value v = nullptr;
  NAPI_OK(napi_create_date(env, ms, &v), "Failed to create a Date");
  return v;
}

void set_optional_string(napi_env env, napi_value obj, const char* name, const std::optional<std::string>& text) {
  if (!text) return;
  NAPI_OK(napi_set_named_property(env, obj, name, string_to_napi(env, *text)), "Failed to set property");
}

// A missing property is not a failure: it yields undefined, which option_field turns into an
// absent value. A throwing getter does fail here.
napi_value get_property(napi_env env, napi_value obj, const char* name) {
  napi_value v = nullptr;
  NAPI_OK(napi_get_named_property(env, obj, name, &v), "Failed to get property");
  return v;
}

}  // namespace gn
