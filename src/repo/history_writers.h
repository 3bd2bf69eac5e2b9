// JavaScript forms of the history records (JavaScript thread only; failures
// throw BindingException). Each writer consumes its record.
#pragma once

#include <node_api.h>

#include <optional>

#include "repo/history.h"

namespace gn {

napi_value file_modification_to_napi(napi_env env, FileModification m);
// null when absent.
napi_value latest_modification_to_napi(napi_env env, std::optional<LatestModification> m);
// One plain object keyed by path, all properties defined in one call.
napi_value files_latest_modified_to_napi(napi_env env, FilesLatestModified result);

inline napi_value to_js(napi_env env, FileModification m) { return file_modification_to_napi(env, std::move(m)); }
inline napi_value to_js(napi_env env, LatestModification m) {
  return latest_modification_to_napi(env, std::optional<LatestModification>(std::move(m)));
}

}  // namespace gn
