// The single-use transfer settings (FetchOptions, PushOptions, ProxyOptions),
// the callback sets of RemoteCallbacks and the Cred record, and how they
// become libgit2's option structures.
#pragma once

#include <git2.h>
#include <git2/sys/credential.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/enums.h"
#include "binding/env.h"
#include "binding/glue.h"
#include "core/result.h"

namespace gn {

// Overwrites a secret before its memory is given back.
void wipe(std::string& s) noexcept;

// A JavaScript function kept for a later call; its reference is released on
// the environment's own thread (through CustomGC from any other).
class FunctionHolder {
 public:
  FunctionHolder(napi_env env, napi_value fn);  // throws BindingException
  FunctionHolder(const FunctionHolder&) = delete;
  FunctionHolder& operator=(const FunctionHolder&) = delete;
  ~FunctionHolder();
  napi_env env() const { return env_; }
  napi_value value() const;  // throws BindingException

 private:
  napi_env env_;
  napi_ref ref_ = nullptr;
  std::shared_ptr<CustomGcState> gc_;
};

// What libgit2 learns of the references of a push: the refused ones are
// collected so that a refusal is never reported as success.
struct PushRefusals {
  std::vector<std::pair<std::string, std::string>> refused;  // name, server's message
  // "push refused: refs/heads/x (non-fast-forward); ..." or empty.
  std::optional<GitError> error() const;
};

// The four functions of a RemoteCallbacks set.
struct CallbackSet {
  std::unique_ptr<FunctionHolder> push_transfer_progress;
  std::unique_ptr<FunctionHolder> transfer_progress;
  std::unique_ptr<FunctionHolder> credentials;
  std::unique_ptr<FunctionHolder> push_update_reference;
  // Refusals seen while the set served a push without a pushUpdateReference
  // function.
  PushRefusals refusals;
  // The message of a failed pushUpdateReference call: libgit2 disconnects
  // after it, which may record an error of its own over it.
  std::optional<std::string> push_failure;
  // Sets libgit2's error back to that message, if there is one.
  void restore_push_failure() const;
};

// The libgit2 callback table of a set (whose address is the payload), or
// libgit2's defaults without one. For a push the native collector of refused
// references stands in where no pushUpdateReference function is set.
void fill_callbacks(git_remote_callbacks& out, CallbackSet* set, bool for_push);

// Texts for libgit2, with the array of their addresses.
class TextList {
 public:
  TextList() = default;
  explicit TextList(std::vector<std::string> texts) : texts_(std::move(texts)) { rebuild(); }
  TextList(TextList&& o) noexcept : texts_(std::move(o.texts_)) { rebuild(); }
  TextList& operator=(TextList&& o) noexcept {
    texts_ = std::move(o.texts_);
    rebuild();
    o.rebuild();
    return *this;
  }
  git_strarray array() { return git_strarray{ptrs_.data(), ptrs_.size()}; }
  bool empty() const { return texts_.empty(); }

 private:
  void rebuild() {
    ptrs_.clear();
    for (auto& t : texts_) ptrs_.push_back(t.data());
  }
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

struct ProxySettings {
  std::optional<std::string> url;
  git_proxy_t kind = GIT_PROXY_NONE;
  void fill(git_proxy_options& out) const;
};

struct FetchSettings {
  std::unique_ptr<CallbackSet> callbacks;
  std::optional<ProxySettings> proxy;
  FetchPrune prune = FetchPrune::Unspecified;
  bool update_fetchhead = true;
  AutotagOption download_tags = AutotagOption::Unspecified;
  RemoteRedirect follow_redirects = RemoteRedirect::Initial;
  int32_t depth = 0;
  TextList custom_headers;
  // Points into this object, which must stay put until libgit2 returns.
  void fill(git_fetch_options& out);
};

struct PushSettings {
  std::unique_ptr<CallbackSet> callbacks;
  std::optional<ProxySettings> proxy;
  uint32_t packbuilder_parallelism = 1;
  RemoteRedirect follow_redirects = RemoteRedirect::Initial;
  TextList custom_headers;
  TextList remote_push_options;
  // Points into this object; a push always gets a callback set, so that
  // refused references are collected even without JavaScript functions.
  void fill(git_push_options& out);
};

git_remote_redirect_t redirect_mode(RemoteRedirect r);

struct ProxyOptions : Record {
  static constexpr ClassId kClass = ClassId::ProxyOptions;
  ProxyOptions() : Record(kClass) {}
  ProxySettings settings;
  bool used = false;
};

struct RemoteCallbacks : Record {
  static constexpr ClassId kClass = ClassId::RemoteCallbacks;
  RemoteCallbacks() : Record(kClass), set(std::make_unique<CallbackSet>()) {}
  std::unique_ptr<CallbackSet> set;
  bool used = false;
};

struct FetchOptions : Record {
  static constexpr ClassId kClass = ClassId::FetchOptions;
  FetchOptions() : Record(kClass) {}
  FetchSettings settings;
  bool used = false;
  bool has_callbacks = false;
  static constexpr const char* kUsedOnce = "FetchOptions can only be used once";
};

struct PushOptions : Record {
  static constexpr ClassId kClass = ClassId::PushOptions;
  PushOptions() : Record(kClass) {}
  PushSettings settings;
  bool used = false;
  bool has_callbacks = false;
  static constexpr const char* kUsedOnce = "PushOptions can only be used once";
};

// Takes the contents of options (the object keeps defaults and is marked
// used), or fails with `used_message` (InvalidArg) and changes nothing.
template <class Options>
Result<decltype(Options::settings)> take_settings(Options& o, const char* used_message) {
  using Settings = decltype(Options::settings);
  if (o.used) return make_error(GitErrorCode::InvalidArg, used_message);
  Settings taken = std::move(o.settings);
  o.settings = Settings();
  o.used = true;
  return taken;
}

struct CredentialFree {
  void operator()(git_credential* c) const noexcept { git_credential_free(c); }
};
using CredentialHandle = std::unique_ptr<git_credential, CredentialFree>;

struct Cred : Record {
  static constexpr ClassId kClass = ClassId::Cred;
  explicit Cred(CredentialHandle c) : Record(kClass), credential(std::move(c)) {}
  CredentialHandle credential;
  bool used = false;
};

// The credential of a Cred for libgit2, which then owns it; the Cred keeps
// a default credential in its place. A failure is reported to libgit2 as it
// stands (message, class, code).
struct TakeFailure {
  std::string message;
  int klass;
  int code;
};
std::variant<CredentialHandle, TakeFailure> take_credential(Cred& cred);

namespace msg {
inline constexpr const char* kCallbacksLent = "RemoteCallbacks has already been used";
}  // namespace msg

}  // namespace gn
