/*
 * Builds the enumeration objects handed to JavaScript and checks the numbers that come back as
 * arguments. Objects come from one table, searched by name, while arguments are checked by a
 * predicate or bit mask supplied from elsewhere. The two sides do not consult each other, so a new
 * member has to be added to the table and to the matching check together.
 */
#include "enums.h"

#include <cstring>

namespace gn {

namespace {

// The name goes to Node-API as a bare pointer in a property descriptor, so it must be
// NUL-terminated and outlive the call; the literals in the table do both.
struct Member {
  const char* name;
  int32_t value;
};
struct EnumDef {
  const char* name;
  std::vector<Member> members;
};

// Built on first use and then shared by all threads; C++ makes that initialisation thread-safe,
// and nothing changes the table afterwards. Members of the flag sets carry single bits, so a new
// one takes the next free power of two, not the next integer.
const std::vector<EnumDef>& enum_defs() {
  static const std::vector<EnumDef> defs = {
      {"CloneLocal", {{"Auto", 0}, {"Local", 1}, {"None", 2}, {"NoLinks", 3}}},
      {"RepositoryState",
       {{"Clean", 0},
        {"Merge", 1},
        {"Revert", 2},
        {"RevertSequence", 3},
        {"CherryPick", 4},
        {"CherryPickSequence", 5},
        {"Bisect", 6},
        {"Rebase", 7},
        {"RebaseInteractive", 8},
        {"RebaseMerge", 9},
        {"ApplyMailbox", 10},
        {"ApplyMailboxOrRebase", 11}}},
      {"RepositoryOpenFlags", {{"NoSearch", 1}, {"CrossFS", 2}, {"Bare", 4}, {"NoDotGit", 8}, {"FromEnv", 16}}},
      {"BranchType", {{"Local", 0}, {"Remote", 1}}},
      {"ConfigLevel",
       {{"ProgramData", 0}, {"System", 1}, {"Xdg", 2}, {"Global", 3}, {"Local", 4}, {"Worktree", 5}, {"App", 6}, {"Highest", 7}}},
      {"Delta",
       {{"Unmodified", 0},
        {"Added", 1},
        {"Deleted", 2},
        {"Modified", 3},
        {"Renamed", 4},
        {"Copied", 5},
        {"Ignored", 6},
        {"Untracked", 7},
        {"Typechange", 8},
        {"Unreadable", 9},
        {"Conflicted", 10}}},
      {"FileMode",
       {{"Unreadable", 0}, {"Tree", 1}, {"Blob", 2}, {"BlobGroupWritable", 3}, {"BlobExecutable", 4}, {"Link", 5}, {"Commit", 6}}},
      {"DiffFlags", {{"Binary", 1}, {"NotBinary", 2}, {"ValidId", 4}, {"Exists", 8}}},
      {"ObjectType", {{"Any", 0}, {"Commit", 1}, {"Tree", 2}, {"Blob", 3}, {"Tag", 4}}},
      {"Direction", {{"Fetch", 0}, {"Push", 1}}},
      {"FetchPrune", {{"Unspecified", 0}, {"On", 1}, {"Off", 2}}},
      {"AutotagOption", {{"Unspecified", 0}, {"Auto", 1}, {"None", 2}, {"All", 3}}},
      {"CredentialType",
       {{"UserPassPlaintext", 1},
        {"SshKey", 2},
        {"SshMemory", 64},
        {"SshCustom", 4},
        {"Default", 8},
        {"SshInteractive", 16},
        {"Username", 32}}},
      {"RemoteRedirect", {{"None", 0}, {"Initial", 1}, {"All", 2}}},
      {"RemoteUpdateFlags", {{"UpdateFetchHead", 1}, {"ReportUnchanged", 2}}},
      {"Sort", {{"None", 0}, {"Topological", 1}, {"Time", 2}, {"Reverse", 4}}},
      {"ReferenceType", {{"Direct", 0}, {"Symbolic", 1}, {"Unknown", 2}}},
  };
  return defs;
}

constexpr const char* kI32Failure = "Failed to create a JavaScript number from a 32-bit integer";

std::string not_a_variant(int32_t v, const char* enum_name) {
  return "value `" + std::to_string(v) + "` does not match any variant of enum `" + enum_name + "`";
}

// diffFlagsContains / credTypeContains: is the one member `flag` set in
// `flags`?
template <const char* EnumName, uint32_t MemberMask>
napi_value contains_cb(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c{env};
    read_call_info(c, info, 2);
    // The flag set itself is not validated: bits that belong to no member are accepted and have no
    // effect on the answer.
    uint32_t flags = u32_from_napi(env, c.argv[0]);
    int32_t flag = 0;
    try {
      flag = i32_from_napi(env, c.argv[1]);
    } catch (BindingException& e) {
      // The exception is caught by reference and rethrown, so the text added here travels with the
      // original status.
      e.error.message = std::string("Failed to convert napi value into enum `") + EnumName + "`. " + e.error.message;
      throw;
    }
    uint32_t f = static_cast<uint32_t>(flag);
    // Accepts exactly one bit that belongs to the enumeration. With mask 0xF, 6 fails because 6 &
    // 5 is 4, so two bits are set; 16 is a single bit but 16 & 0xF is 0; 4 passes both tests. Zero
    // and negatives are refused first. With flags 5 and flag 4 the result is true, since 5 & 4 is
    // 4.
    if (flag <= 0 || (f & (f - 1)) != 0 || (f & MemberMask) == 0) fail(napi_invalid_arg, not_a_variant(flag, EnumName));
    return bool_to_napi(env, (flags & f) == f);
  });
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kDiffFlags[] = "DiffFlags";
constexpr char kCredentialType[] = "CredentialType";

// js_name is the name JavaScript sees on the function; internal appears only in the error text.
napi_value make_function(napi_env env, const char* js_name, const char* internal, napi_callback cb) {
  napi_value fn = nullptr;
  napi_status st = napi_create_function(env, js_name, std::strlen(js_name), cb, nullptr, &fn);
  if (st != napi_ok) fail(st, std::string("Failed to register function `") + internal + "`");
  return fn;
}

}  // namespace

// Conversion comes first, so a non-number is reported as a conversion failure naming the
// enumeration, while a number that valid refuses is reported as matching no variant, such as 2 for
// BranchType.
int32_t enum_value_from_napi(napi_env env, napi_value v, const char* enum_name, bool (*valid)(int32_t)) {
  int32_t n = 0;
  try {
    n = i32_from_napi(env, v);
  } catch (BindingException& e) {
    e.error.message = std::string("Failed to convert napi value into enum `") + enum_name + "`. " + e.error.message;
    throw;
  }
  if (!valid(n)) fail(napi_invalid_arg, not_a_variant(n, enum_name));
  return n;
}

napi_value create_enum_object(napi_env env, const char* name) {
  for (const EnumDef& d : enum_defs()) {
    if (std::strcmp(d.name, name) != 0) continue;
    // The descriptors hold handles and name pointers, not copies, so they are collected in full
    // before the object is created from them in one call.
    std::vector<napi_property_descriptor> props;
    props.reserve(d.members.size());
    for (const Member& m : d.members) {
      napi_value v = nullptr;
      NAPI_OK(napi_create_int32(env, m.value, &v), kI32Failure);
      // Unlike kDataProperty, napi_default sets none of the writable, enumerable and configurable
      // flags in the descriptor.
      props.push_back(napi_property_descriptor{m.name, nullptr, nullptr, nullptr, nullptr, v, napi_default, nullptr});
    }
    return create_object_with_properties(env, props.data(), props.size());
  }
  // Reached when no table entry has this exact, case-sensitive name.
  fail(napi_invalid_arg, std::string("Unknown enumeration `") + name + "`");
}

napi_value create_git_error_code_object(napi_env env) {
  std::vector<napi_property_descriptor> props;
  // Relies on the error codes running from 0 to kGitErrorCodeCount - 1 without gaps. Each name
  // serves as both property key and value, so the object maps a code's name to itself.
  for (int i = 0; i < kGitErrorCodeCount; ++i) {
    const char* n = git_error_code_name(static_cast<GitErrorCode>(i));
    napi_value v = nullptr;
    NAPI_OK(napi_create_string_utf8(env, n, NAPI_AUTO_LENGTH, &v), "Failed to create a JavaScript string");
    props.push_back(napi_property_descriptor{n, nullptr, nullptr, nullptr, nullptr, v, napi_default, nullptr});
  }
  return create_object_with_properties(env, props.data(), props.size());
}

napi_value create_diff_flags_contains(napi_env env) {
  // 0xF is 1 + 2 + 4 + 8, the four DiffFlags members in the table; a fifth member needs a wider
  // mask.
  return make_function(env, "diffFlagsContains", "diff_flags_contains", contains_cb<kDiffFlags, 0xF>);
}

napi_value create_cred_type_contains(napi_env env) {
  // 0x7F covers the seven CredentialType bits from 1 to 64.
  return make_function(env, "credTypeContains", "cred_type_contains", contains_cb<kCredentialType, 0x7F>);
}

}  // namespace gn
