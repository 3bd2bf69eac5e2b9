// The file-history methods of Repository and the writers of their results.
#include <iterator>
#include <string>
#include <vector>

#include "binding/glue.h"
#include "binding/method.h"
#include "repo/history.h"
#include "repo/history_writers.h"
#include "repo/repository.h"
#include "repo/task.h"

namespace gn {

namespace {

// The eight FileModification properties: the three fixed ones in one step,
// then each optional text when present.
napi_value modification_object(napi_env env, const FileModification& m) {
  napi_value id = string_to_napi(env, m.commit_id);
  napi_value authored = date_to_napi(env, static_cast<double>(m.author_time_ms));
  napi_value committed = date_to_napi(env, static_cast<double>(m.committer_time_ms));
  const napi_property_descriptor props[] = {
      data_property("commitId", id),
      data_property("authorTime", authored),
      data_property("committerTime", committed),
  };
  napi_value obj = create_object_with_properties(env, props, std::size(props));
  set_optional_string(env, obj, "summary", m.summary);
  set_optional_string(env, obj, "authorName", m.author_name);
  set_optional_string(env, obj, "authorEmail", m.author_email);
  set_optional_string(env, obj, "committerName", m.committer_name);
  set_optional_string(env, obj, "committerEmail", m.committer_email);
  return obj;
}

Result<int64_t> get_file_created_date(Live<Repository> self, std::string_view path) {
  return file_created_date(self.handle, path);
}

Result<std::optional<Date>> get_file_last_modified_date(Live<Repository> self, std::string_view path) {
  GN_ASSIGN(ms, file_last_modified_date(self.handle, path));
  if (!ms) return std::optional<Date>();
  return std::optional<Date>(Date{static_cast<double>(*ms)});
}

Result<int64_t> get_file_latest_modified_date(Live<Repository> self, std::string_view path) {
  return file_latest_modified_date(self.handle, path);
}

Result<std::optional<LatestModification>> get_file_latest_modified(Live<Repository> self, std::string_view path) {
  return file_latest_modified(self.handle, path);
}

napi_value get_files_latest_modified(Repository& self, Env env, std::vector<std::string>& paths) {
  auto repo = self.repo();
  if (!repo.ok()) throw GitErrorException{std::move(repo).error()};
  auto r = files_latest_modified(*repo, paths);
  if (!r.ok()) throw GitErrorException{std::move(r).error()};
  return files_latest_modified_to_napi(env.env, std::move(r).value());
}

}  // namespace

napi_value file_modification_to_napi(napi_env env, FileModification m) { return modification_object(env, m); }

napi_value latest_modification_to_napi(napi_env env, std::optional<LatestModification> m) {
  if (!m) return null_value(env);
  napi_value obj = modification_object(env, *m);
  if (m->created) {
    napi_value created = modification_object(env, *m->created);
    NAPI_OK(napi_set_named_property(env, obj, "created", created), "Failed to set property");
  }
  return obj;
}

napi_value files_latest_modified_to_napi(napi_env env, FilesLatestModified result) {
  napi_value obj = nullptr;
  NAPI_OK(napi_create_object(env, &obj), "Failed to create napi Object");
  // Every path is defined in the one call, so that a path such as
  // "__proto__" becomes an own property instead of reaching the prototype.
  std::vector<napi_property_descriptor> props;
  props.reserve(result.size());
  for (auto& [path, value] : result) {
    size_t nul = path.find('\0');
    if (nul != std::string::npos) {
      fail(napi_generic_failure, "nul byte found in provided data at position: " + std::to_string(nul));
    }
    props.push_back(data_property(path.c_str(), latest_modification_to_napi(env, std::move(value))));
  }
  NAPI_OK(napi_define_properties(env, obj, props.size(), props.data()), "Failed to define properties");
  return obj;
}

namespace {

napi_value ms_to_number(napi_env env, int64_t ms) { return i64_to_napi(env, ms); }
napi_value ms_to_date(napi_env env, std::optional<int64_t> ms) { return ms ? date_to_napi(env, double(*ms)) : null_value(env); }

}  // namespace

void register_history_methods() {
  register_class(ClassId::Repository, {
                                           method<get_file_created_date>("getFileCreatedDate"),
                                           method<get_file_last_modified_date>("getFileLastModifiedDate"),
                                           method<get_file_latest_modified_date>("getFileLatestModifiedDate"),
                                           method<get_file_latest_modified>("getFileLatestModified"),
                                           method<get_files_latest_modified>("getFilesLatestModified"),
                                           async_method<ClassId::GitCreatedDateTask, file_created_date, ms_to_number>(
                                               "getFileCreatedDateAsync"),
                                           async_method<ClassId::GitLastModifiedDateTask, file_last_modified_date, ms_to_date>(
                                               "getFileLastModifiedDateAsync"),
                                           async_method<ClassId::GitLatestModifiedDateTask, file_latest_modified_date,
                                                        ms_to_number>("getFileLatestModifiedDateAsync"),
                                           async_method<ClassId::GitModificationTask, file_latest_modified,
                                                        latest_modification_to_napi>("getFileLatestModifiedAsync"),
                                           // Paths in argument order, duplicates kept: the query itself merges them.
                                           async_method<ClassId::GitBulkModificationTask, files_latest_modified,
                                                        files_latest_modified_to_napi>("getFilesLatestModifiedAsync"),
                                       });
}

}  // namespace gn
