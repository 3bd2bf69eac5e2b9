#include "method.h"

#include <array>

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

namespace {
std::array<ValueRecordMaker, kClassCount>& value_makers() {
  static std::array<ValueRecordMaker, kClassCount> makers{};
  return makers;
}
}  // namespace

void set_value_record_maker(ClassId id, ValueRecordMaker make) { value_makers()[static_cast<size_t>(id)] = make; }

Record* record_arg(Call& c, napi_value v, ClassId id, bool exclusive) {
  napi_status st = napi_ok;
  Record* rec = unwrap_record(c.env, v, id, &st);
  if (rec == nullptr) {
    ValueRecordMaker make = exclusive ? nullptr : value_makers()[static_cast<size_t>(id)];
    if (make != nullptr) {
      if (std::unique_ptr<Record> standing = make(c, v)) {
        c.made.push_back(std::move(standing));
        return c.made.back().get();
      }
    }
    fail(st, std::string("Failed to recover `") + class_name(id) + "` type from napi value");
  }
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
