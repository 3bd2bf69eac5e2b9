// Enumerations: the exported objects and the readers of enumeration
// arguments.
#pragma once

#include "method.h"

namespace gn {

// These values are what JavaScript passes in, so they must equal the ones in the table of
// enums.cpp. They also have to run from 0 without gaps, because validity is tested as a range.
enum class BranchType : uint8_t { Local = 0, Remote = 1 };
enum class AutotagOption : uint8_t { Unspecified = 0, Auto = 1, None = 2, All = 3 };
enum class RemoteRedirect : uint8_t { None = 0, Initial = 1, All = 2 };
enum class Direction : uint8_t { Fetch = 0, Push = 1 };
enum class CloneLocal : uint8_t { Auto = 0, Local = 1, None = 2, NoLinks = 3 };
enum class FetchPrune : uint8_t { Unspecified = 0, On = 1, Off = 2 };
enum class ObjectType : uint8_t { Any = 0, Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

// Specialises EnumInfo with the name used in error texts and the range test. The count is one past
// the highest value: for FetchPrune it is 3, so 2 is valid while 3 and -1 are not.
#define GN_ENUM_INFO(E, count)                                       \
  template <>                                                        \
  struct EnumInfo<E> {                                               \
    static constexpr bool defined = true;                            \
    static constexpr const char* name = #E;                          \
    static constexpr bool valid(int32_t v) { return v >= 0 && v < (count); } \
  };
// Raise the count whenever a member is added, or the new value will be refused as an argument.
GN_ENUM_INFO(BranchType, 2)
GN_ENUM_INFO(AutotagOption, 4)
GN_ENUM_INFO(RemoteRedirect, 3)
GN_ENUM_INFO(Direction, 2)
GN_ENUM_INFO(CloneLocal, 4)
GN_ENUM_INFO(FetchPrune, 3)
GN_ENUM_INFO(ObjectType, 5)
#undef GN_ENUM_INFO

// Reads a number as an enumeration member; throws BindingException.
int32_t enum_value_from_napi(napi_env env, napi_value v, const char* enum_name, bool (*valid)(int32_t));

template <class E>
E enum_from_napi(napi_env env, napi_value v) {
  // The lambda captures nothing, so it converts to the plain function pointer the shared reader
  // expects. The cast runs only after that reader has accepted the number, so the result is a
  // declared member.
  return static_cast<E>(enum_value_from_napi(env, v, EnumInfo<E>::name, [](int32_t x) { return EnumInfo<E>::valid(x); }));
}

// Creators of the exported enumeration objects, by export name.
napi_value create_enum_object(napi_env env, const char* name);
napi_value create_git_error_code_object(napi_env env);

void register_enum_functions();
napi_value create_diff_flags_contains(napi_env env);
napi_value create_cred_type_contains(napi_env env);

}  // namespace gn
