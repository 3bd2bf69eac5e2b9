// The file-history methods of Repository and the writers of their results.
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/env.h"
#include "binding/glue.h"
#include "binding/method.h"
#include "repo/history.h"
#include "repo/history_writers.h"
#include "repo/repository.h"
#include "repo/task.h"

namespace gn {

namespace {

// The FileModification objects of one result: property names made once,
// and each distinct commit's strings made once (strings are values, so
// sharing them is invisible; every object gets Dates of its own).
class ModificationWriter {
 public:
  // The names become napi values here, so this object must live no longer than the handle scope it
  // was made in. The converters below keep to that by using it as a temporary within a single
  // call.
  explicit ModificationWriter(napi_env env) : env_(env) {
    for (size_t i = 0; i < kCount; ++i) names_[i] = string_to_napi(env, kNames[i]);
  }

  // Collects the properties in a local array and creates the object in one call. An absent
  // optional text is a null napi_value and `add` skips it, so the property is missing rather than
  // null or undefined; a null `created` is left out the same way. At most 3 + 5 + 1 = 9 entries
  // are added, which is exactly the size of `props`.
  napi_value object(const FileModification& m, napi_value created = nullptr) {
    const Strings& s = strings(m);
    napi_property_descriptor props[kCount];
    size_t n = 0;
    auto add = [&](size_t name, napi_value v) {
      if (v != nullptr) props[n++] = napi_property_descriptor{nullptr, names_[name], nullptr, nullptr, nullptr, v, kDataProperty, nullptr};
    };
    add(0, s.text[0]);
    add(1, date_to_napi(env_, static_cast<double>(m.author_time_ms)));
    add(2, date_to_napi(env_, static_cast<double>(m.committer_time_ms)));
    // text[0] is the id, so the optional texts start at 1 and land two places further in names_:
    // text[1] goes with names_[3], "summary", and text[5] with names_[7], "committerEmail".
    for (size_t i = 1; i < 6; ++i) add(i + 2, s.text[i]);
    add(8, created);
    return create_object_with_properties(env_, props, n);
  }

  // An empty optional gives JavaScript null. The creation's object is built first because it
  // becomes a property value of the outer one; when both are the same commit, the second call to
  // object() finds its strings already made.
  napi_value latest(const std::optional<LatestModification>& m) {
    if (!m) return null_value(env_);
    napi_value created = m->created ? object(*m->created) : nullptr;
    return object(*m, created);
  }

 private:
  static constexpr size_t kCount = 9;
  // The order is relied on by index in object() and strings(). kBulkBuilder spells out the same
  // properties in the same order, so a change here has to be made there as well, or single and
  // bulk results will differ in shape.
  static constexpr const char* kNames[kCount] = {"commitId",      "authorTime",    "committerTime",
                                                 "summary",       "authorName",    "authorEmail",
                                                 "committerName", "committerEmail", "created"};
  // A slot left null marks an absent text.
  struct Strings {
    napi_value text[6] = {};  // id, then the optional texts in property order
  };

  // Looks up by commit id alone: the texts of the first modification seen with an id serve all
  // later ones with that id. Times are not held here, as object() reads them from its own
  // argument. The returned reference stays valid when more commits are added, because
  // unordered_map does not move its elements on rehash.
  const Strings& strings(const FileModification& m) {
    auto [it, fresh] = by_commit_.try_emplace(m.commit_id);
    if (!fresh) return it->second;
    Strings& s = it->second;
    s.text[0] = string_to_napi(env_, m.commit_id);
    // Must follow the order of kNames from "summary" on, since texts[i] is stored at text[i + 1].
    const std::optional<std::string>* texts[5] = {&m.summary, &m.author_name, &m.author_email, &m.committer_name,
                                                  &m.committer_email};
    for (size_t i = 0; i < 5; ++i) {
      if (*texts[i]) s.text[i + 1] = string_to_napi(env_, **texts[i]);
    }
    return s;
  }

  napi_env env_;
  napi_value names_[kCount] = {};
  std::unordered_map<std::string, Strings> by_commit_;
};

Result<int64_t> get_file_created_date(Live<Repository> self, std::string_view path) {
  return file_created_date(self.handle, path);
}

// Wraps the milliseconds in Date, with an empty optional passed on as empty. ms_to_date does the
// matching conversion for the async method.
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

// Takes the Repository itself and reports errors by throwing, unlike the methods above, which
// return a Result. It ends in the same writer as the async method, so both produce the same kind
// of object.
napi_value get_files_latest_modified(Repository& self, Env env, std::vector<std::string>& paths) {
  auto repo = self.repo();
  if (!repo.ok()) throw GitErrorException{std::move(repo).error()};
  auto r = files_latest_modified(*repo, paths);
  if (!r.ok()) throw GitErrorException{std::move(r).error()};
  return files_latest_modified_to_napi(env.env, std::move(r).value());
}

}  // namespace

napi_value file_modification_to_napi(napi_env env, FileModification m) { return ModificationWriter(env).object(m); }

napi_value latest_modification_to_napi(napi_env env, std::optional<LatestModification> m) {
  return ModificationWriter(env).latest(m);
}

namespace {

// Builds a bulk result in one call: the object, its paths' properties and
// their LatestModification objects as object literals. Every text comes in
// `chunks` (strings of texts laid end to end, none split) with its length in
// UTF-16 units in `lens` (-1: absent): first each commit's id and five
// optional texts, then the paths. `times` holds each commit's author and
// committer times; `refs` per path the commits of its change and of its
// creation (-1: none). Object.defineProperty gives the optional texts,
// `created` and the paths own properties whatever Object.prototype holds
// (a path "__proto__" included); Date, defineProperty and hasOwn are the ones
// of the environment when the module first writes a result.
constexpr const char* kBulkBuilder = R"js((function () {
  'use strict';
  const D = Date;
  const define = Object.defineProperty;
  const names = ['summary', 'authorName', 'authorEmail', 'committerName', 'committerEmail'];
  const own = (o, name, value) => define(o, name, { value, writable: true, enumerable: true, configurable: true });
  // A name Object.prototype lacks is set as an own data property of a
  // plain object by assignment too, without a descriptor object each.
  const hasOwn = Object.hasOwn;
  const proto = Object.prototype;
  return function build(chunks, lens, times, refs) {
    let chunk = 0, at = 0, next = 0;
    const text = () => {
      const len = lens[next++];
      if (len < 0) return undefined;
      if (at + len > chunks[chunk].length) {
        chunk++;
        at = 0;
      }
      return chunks[chunk].slice(at, (at += len));
    };
    const commits = times.length >> 1;
    const texts = new Array(commits * 6);
    for (let i = 0; i < commits * 6; i++) texts[i] = text();
    // `created` (another commit's object, or undefined) goes into the literal
    // when every text is there: a literal defines its properties, and one
    // shape for all such objects is cheaper than adding it afterwards.
    const one = (d, created) => {
      const t = d * 6;
      const s = texts[t + 1], an = texts[t + 2], ae = texts[t + 3], cn = texts[t + 4], ce = texts[t + 5];
      if (s !== undefined && an !== undefined && ae !== undefined && cn !== undefined && ce !== undefined) {
        if (created !== undefined) {
          return {
            commitId: texts[t], authorTime: new D(times[2 * d]), committerTime: new D(times[2 * d + 1]),
            summary: s, authorName: an, authorEmail: ae, committerName: cn, committerEmail: ce, created,
          };
        }
        return {
          commitId: texts[t], authorTime: new D(times[2 * d]), committerTime: new D(times[2 * d + 1]),
          summary: s, authorName: an, authorEmail: ae, committerName: cn, committerEmail: ce,
        };
      }
      const o = { commitId: texts[t], authorTime: new D(times[2 * d]), committerTime: new D(times[2 * d + 1]) };
      for (let k = 0; k < 5; k++) if (texts[t + 1 + k] !== undefined) own(o, names[k], texts[t + 1 + k]);
      if (created !== undefined) own(o, 'created', created);
      return o;
    };
    const out = {};
    const paths = refs.length >> 1;
    for (let i = 0; i < paths; i++) {
      const path = text();
      const change = refs[2 * i], created = refs[2 * i + 1];
      let value = null;
      if (change >= 0) value = one(change, created >= 0 ? one(created) : undefined);
      if (hasOwn(proto, path)) own(out, path, value);
      else out[path] = value;
    }
    return out;
  };
})())js";

// T must match `type` in element size: int32_t with napi_int32_array, double with
// napi_float64_array. The buffer is sized in bytes, but the typed array's length counts elements.
template <class T>
napi_value typed_array(napi_env env, napi_typedarray_type type, const std::vector<T>& values) {
  void* data = nullptr;
  napi_value buffer = nullptr, array = nullptr;
  NAPI_OK(napi_create_arraybuffer(env, values.size() * sizeof(T), &data, &buffer), "Failed to create napi ArrayBuffer");
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
  NAPI_OK(napi_create_typedarray(env, type, values.size(), buffer, 0, &array), "Failed to create napi TypedArray");
  return array;
}

// Texts laid end to end in strings of a bounded size, with their lengths in
// UTF-16 units (the texts are valid UTF-8).
class TextChunks {
 public:
  // Starts a new chunk before a text that would pass the limit, so no text is split. The builder
  // depends on this: it moves to the next chunk when a text does not fit in what is left of the
  // current one. A single text larger than kChunk still goes in whole.
  void add(std::string_view s) {
    if (!current_.empty() && current_.size() + s.size() > kChunk) flush();
    current_.append(s);
    int64_t units = 0;
    // Counts each byte that starts a character and skips continuation bytes; a four-byte character
    // counts 2, as it needs a surrogate pair. An "a", an "é" and an emoji take 1 + 2 + 4 = 7 bytes
    // but give 1 + 1 + 2 = 4 units.
    for (unsigned char c : s) units += (c & 0xc0) != 0x80 ? ((c & 0xf8) == 0xf0 ? 2 : 1) : 0;
    // The clamp keeps a huge count from turning negative when narrowed, which the builder would
    // read as an absent text.
    lens_.push_back(static_cast<int32_t>(std::min<int64_t>(units, INT32_MAX)));
  }
  void absent() { lens_.push_back(-1); }
  // Call after the last add(): the flush moves the unfinished chunk into done_, where the loop
  // picks it up.
  napi_value chunks(napi_env env) {
    flush();
    napi_value arr = nullptr;
    NAPI_OK(napi_create_array_with_length(env, done_.size(), &arr), "Failed to create napi Array");
    for (size_t i = 0; i < done_.size(); ++i) {
      NAPI_OK(napi_set_element(env, arr, static_cast<uint32_t>(i), string_to_napi(env, done_[i])),
              "Failed to set napi Array element");
    }
    return arr;
  }
  const std::vector<int32_t>& lens() const { return lens_; }

 private:
  // Measured in UTF-8 bytes, not in the UTF-16 units of lens_: 16 * 1,048,576 = 16,777,216.
  static constexpr size_t kChunk = size_t{16} << 20;
  void flush() {
    if (!current_.empty()) done_.push_back(std::move(current_));
    // A moved-from string has an unspecified value, so it is cleared before being appended to
    // again.
    current_.clear();
  }
  std::string current_;
  std::vector<std::string> done_;
  std::vector<int32_t> lens_;
};

}  // namespace

// Flattens the result into a few arrays and lets the script build all objects in one call, instead
// of making napi calls per property. `index` and `commits` point into `result`, which therefore
// must not be changed until the texts and times are copied out.
napi_value files_latest_modified_to_napi(napi_env env, FilesLatestModified result) {
  // Each distinct commit described once.
  std::unordered_map<std::string_view, int32_t> index;
  std::vector<const FileModification*> commits;
  // Two entries per path, change then creation. If path a was changed by X and created by Y, and
  // path b was both changed and created by X, commits is [X, Y] and refs is [0, 1, 0, 0]. A path
  // without a result adds -1, -1.
  std::vector<int32_t> refs;
  refs.reserve(result.size() * 2);
  auto commit = [&](const FileModification& m) {
    // commits.size() is read before the push, so it is the position the new commit is about to
    // take.
    auto [it, fresh] = index.try_emplace(m.commit_id, static_cast<int32_t>(commits.size()));
    if (fresh) commits.push_back(&m);
    return it->second;
  };
  for (auto& [path, value] : result) {
    // Checked before any JavaScript value is made; the position is a byte offset into the path.
    size_t nul = path.find('\0');
    if (nul != std::string::npos) {
      fail(napi_generic_failure, "nul byte found in provided data at position: " + std::to_string(nul));
    }
    refs.push_back(value ? commit(*value) : -1);
    refs.push_back(value && value->created ? commit(*value->created) : -1);
  }
  TextChunks texts;
  std::vector<double> times;
  times.reserve(commits.size() * 2);
  // The builder reads by position: six entries per commit in this order, then the paths. It takes
  // the number of commits from half the length of `times`, so each commit must add exactly two
  // times, and an absent text must still add its -1.
  for (const FileModification* m : commits) {
    texts.add(m->commit_id);
    for (const std::optional<std::string>* t :
         {&m->summary, &m->author_name, &m->author_email, &m->committer_name, &m->committer_email}) {
      if (*t) texts.add(**t);
      else texts.absent();
    }
    times.push_back(static_cast<double>(m->author_time_ms));
    times.push_back(static_cast<double>(m->committer_time_ms));
  }
  // Paths as the JavaScript strings they came from (valid UTF-8 once read).
  for (auto& [path, value] : result) texts.add(path);
  // The order is that of build's parameters: chunks, lens, times, refs.
  napi_value args[4] = {texts.chunks(env), typed_array(env, napi_int32_array, texts.lens()),
                        typed_array(env, napi_float64_array, times), typed_array(env, napi_int32_array, refs)};
  napi_value obj = nullptr;
  // The script's value is the `build` function itself, which does not use `this`, so null serves
  // as the receiver.
  NAPI_OK(napi_call_function(env, null_value(env), env_script(env, kBulkBuilder), 4, args, &obj),
          "Failed to call the result builder");
  return obj;
}

namespace {

napi_value ms_to_number(napi_env env, int64_t ms) { return i64_to_napi(env, ms); }
// No date becomes null, not an invalid Date.
napi_value ms_to_date(napi_env env, std::optional<int64_t> ms) { return ms ? date_to_napi(env, double(*ms)) : null_value(env); }

}  // namespace

// Each async method names its task class, the query to run and the function that converts the
// query's value. The queries are the same ones the synchronous methods call, so a changed result
// type must be followed in both forms.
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
