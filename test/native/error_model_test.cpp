// Checks of the error model that JavaScript cannot reach: every libgit2
// class and code decoration, and the status normalisation.
#include <git2.h>
#include <git2/sys/errors.h>

#include <cstdio>
#include <string>

#include "binding/binding_error.h"
#include "core/result.h"

namespace {

// Feeds fixed return codes, error records and status numbers through the gn conversions and
// compares the resulting text with literals. Table-driven checks come first, then those that go
// through libgit2's own error slot, which need the library initialised. Mismatches add to one
// counter, which decides the exit status at the end.
int failures = 0;

// Reports and counts a mismatch without stopping, so one run shows all of them.
void expect_eq(const std::string& got, const std::string& want, const char* what) {
  if (got != want) {
    std::printf("FAIL %s\n  got:  %s\n  want: %s\n", what, got.c_str(), want.c_str());
    ++failures;
  }
}

}  // namespace

int main() {
  using gn::GitErrorCode;
  using gn::Libgit2Error;

  // Return codes to GitErrorCode.
  struct {
    int raw;
    const char* name;
  } codes[] = {{-1, "GenericError"}, {-2, "GenericError"}, {-3, "NotFound"},        {-4, "Exists"},
               {-12, "InvalidSpec"}, {-24, "MergeConflict"}, {-25, "GenericError"}, {-30, "GenericError"},
               {-31, "GenericError"}, {-32, "GenericError"}, {-33, "HashsumMismatch"}, {-36, "Owner"},
               {-37, "Timeout"},     {-38, "GenericError"}, {0, "GenericError"},   {5, "GenericError"}};
  for (auto& c : codes) {
    expect_eq(gn::git_error_code_name(gn::error_code_from_raw(c.raw)), c.name, ("code " + std::to_string(c.raw)).c_str());
  }

  // Text form: class part for classes 1..34, code part for named codes.
  struct {
    // Class and code parts drop out independently: {-1, 1} keeps only the class, since -1 has no
    // named code, and {-1, 35} keeps neither, since 35 lies past the last class.
    Libgit2Error e;
    const char* want;
  } texts[] = {
      {{"M", -1, 0}, "M"},
      {{"M", -3, 4}, "M; class=Reference (4); code=NotFound (-3)"},
      {{"M", -1, 1}, "M; class=NoMemory (1)"},
      {{"M", -1, 34}, "M; class=Http (34)"},
      {{"M", -1, 35}, "M"},
      {{"M", -1, -2}, "M"},
      {{"M", -31, 0}, "M"},
      {{"M", -30, 36}, "M"},
      {{"M", -37, 12}, "M; class=Net (12); code=Timeout (-37)"},
      {{"M", -33, 9}, "M; class=Odb (9); code=HashsumMismatch (-33)"},
  };
  for (auto& t : texts) expect_eq(gn::libgit2_error_display(t.e), t.want, t.want);

  expect_eq(gn::to_git_error({"M", -1, 0}).message, "libgit2 error: M", "without context");
  // The context takes the place of the "libgit2 error: " prefix, and the code survives the
  // conversion.
  gn::GitError ctx = gn::to_git_error_with_context("Failed to open git repo", {"M", -3, 6});
  expect_eq(ctx.message, "Failed to open git repo: M; class=Repository (6); code=NotFound (-3)", "with context");
  expect_eq(gn::git_error_code_name(ctx.code), "NotFound", "context code");

  // Nothing recorded: libgit2's own "no error" record.
  git_libgit2_init();
  git_error_clear();
  Libgit2Error none = gn::last_git_error(-3);
  expect_eq(gn::to_git_error(none).message, "libgit2 error: no error; code=NotFound (-3)", "no recorded error");

  // libgit2's message is decoded with replacement; the slot is cleared after.
  git_error_set_str(GIT_ERROR_OS, "bad \xff\xfe bytes \xe2\x82");
  Libgit2Error lossy = gn::last_git_error(-1);
  // The bytes ff and fe can start no UTF-8 sequence, so each becomes its own U+FFFD; the cut-off
  // sequence e2 82 becomes a single one.
  expect_eq(lossy.message, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD", "lossy decoding");
  expect_eq(gn::last_git_error(-1).message, "no error", "slot cleared");

  // 22 is a named status and 23 is not, so the pair pins the upper edge of the name table.
  expect_eq(gn::status_name(gn::BindingError(static_cast<napi_status>(23), "x").status), "Unknown", "status 23");
  expect_eq(gn::status_name(gn::BindingError(static_cast<napi_status>(22), "x").status), "NoExternalBuffersAllowed", "status 22");
  expect_eq(gn::status_name(gn::BindingError(static_cast<napi_status>(-5), "x").status), "Unknown", "negative status");

  if (failures) return 1;
  std::printf("error model: all checks passed\n");
  return 0;
}
