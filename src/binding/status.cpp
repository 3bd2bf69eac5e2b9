/*
 * Turns a Node-API status into its name by using the status number as an index into a fixed table,
 * so the table must keep the order of napi_status. A number past the end, such as 23, answers
 * "Unknown".
 */
#include <array>
#include <cstddef>

#include "binding_error.h"

namespace gn {

namespace {
constexpr std::array<const char*, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

const char* status_name(napi_status s) {
  auto i = static_cast<size_t>(s);
  return i < kStatusNames.size() ? kStatusNames[i] : "Unknown";
}

}  // namespace gn
