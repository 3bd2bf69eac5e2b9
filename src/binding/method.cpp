/*
 * Fetches a call's raw arguments and turns class-instance values back into their C++ records. The
 * callback templates run read_call_info first, then the argument readers, then receiver for
 * instance methods; records found are borrowed in the call's scope.
 */
#include "method.h"

namespace gn {

void read_call_info(Call& c, napi_callback_info info, size_t argc) {
  // Goes in as the capacity of argv and comes back as the count passed: with argc 3 and one
  // argument, slots 1 and 2 are filled below.
  size_t n = argc;
  NAPI_OK(napi_get_cb_info(c.env, info, &n, c.argv, &c.self, nullptr), "Failed to initialize napi function call.");
  // Missing trailing arguments read as undefined.
  if (n < argc) {
    napi_value undef = undefined_value(c.env);
    for (size_t i = n; i < argc; ++i) c.argv[i] = undef;
  }
}

Record* record_arg(Call& c, napi_value v, ClassId id, bool exclusive) {
  napi_status st = napi_ok;
  Record* rec = unwrap_record(c.env, v, id, &st);
  if (rec == nullptr) fail(st, std::string("Failed to recover `") + class_name(id) + "` type from napi value");
  c.scope.borrow(rec, exclusive);
  return rec;
}

Record* receiver(Call& c, ClassId id, bool exclusive) {
  napi_status st = napi_ok;
  Record* rec = unwrap_record(c.env, c.self, id, &st);
  if (rec == nullptr) fail(st, std::string("Failed to unwrap exclusive reference of `") + class_name(id) + "` type from napi value");
  c.scope.borrow(rec, exclusive);
  return rec;
}

}  // namespace gn
