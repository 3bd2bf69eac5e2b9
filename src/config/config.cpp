// Methods of Config.
#include <git2.h>

#include <string>

#include "binding/handle.h"
#include "binding/method.h"
#include "object/ids.h"
#include "object/records.h"

namespace gn {

namespace {

Result<std::string> get_string(Live<Config> self, std::string_view name) {
  GN_ASSIGN(key, c_string(name));
  GitBuf buf;
  GN_GIT(git_config_get_string_buf(&buf, self.handle, key.c_str()));
  std::string value(buf.view());
  if (!is_valid_utf8(value)) return to_git_error(error_from_message("configuration value is not valid utf8"));
  return value;
}

}  // namespace

void register_config_class() {
  register_class(ClassId::Config, {
                                       method<get_string>("getString"),
                                   });
}

}  // namespace gn
