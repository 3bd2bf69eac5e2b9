// FetchOptions, PushOptions, ProxyOptions and RemoteCallbacks: single-use
// settings filled by chained setters, and the entry points through which
// libgit2 calls the stored JavaScript functions during a synchronous
// transfer.
#include "remote/transfer.h"

#include <git2/sys/errors.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "binding/callback.h"
#include "binding/convert.h"
#include "binding/method.h"

namespace gn {

// Collects transfer settings from JavaScript, turns them into libgit2 option structs, and calls
// JavaScript functions from inside libgit2. The setters fill option objects; a ProxyOptions or
// RemoteCallbacks given to one of them is emptied into it and marked used. The fill functions then
// write structs that point into those settings, so the settings must stay alive and unmoved until
// the transfer returns. During the transfer libgit2 calls the entry functions with the CallbackSet
// as payload, and they go through call_stored, which turns JavaScript and binding errors into a
// value. What a push must report afterwards is kept in the same CallbackSet.
void wipe(std::string& s) noexcept {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as useless. The
  // zeroing has to come before clear(), which sets the size to 0.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// ----- stored functions

FunctionHolder::FunctionHolder(napi_env env, napi_value fn) : env_(env), gc_(current_custom_gc()) {
  // An initial count of 1 makes the reference strong, so the function stays alive even if
  // JavaScript keeps no other reference to it.
  NAPI_OK(napi_create_reference(env, fn, 1, &ref_), "Create reference failed");
}

FunctionHolder::~FunctionHolder() {
  if (ref_) drop_function_reference(env_, ref_, gc_);
}

napi_value FunctionHolder::value() const {
  napi_value v = nullptr;
  NAPI_OK(napi_get_reference_value(env_, ref_, &v), "Get reference value failed");
  // Node-API can report success and still give null when the referenced value no longer exists, so
  // null is checked apart from the status.
  if (v == nullptr) fail(napi_generic_failure, "Get reference value failed");
  return v;
}

namespace {

// "Status, reason" (or the status alone): how a failed call is told to libgit2.
std::string error_text(const BindingError& e) {
  std::string out = status_name(e.status);
  if (!e.message.empty()) out += ", " + e.message;
  return out;
}

// libgit2 keeps C strings: a NUL byte inside a message would cut it short
// without saying so.
void set_callback_error(const std::string& text) {
  std::string t = text;
  for (char& ch : t) {
    // "a\0b" becomes "a b", which keeps the rest of the message readable.
    if (ch == '\0') ch = ' ';
  }
  git_error_set_str(GIT_ERROR_CALLBACK, t.c_str());
}

// Calls a stored function with one argument object built by `make_arg`;
// nothing stays pending.
template <class MakeArg>
std::optional<BindingError> call_stored(const FunctionHolder& h, MakeArg&& make_arg, napi_value* result = nullptr) {
  // An empty result means success. The callers are noexcept functions called from C code, so an
  // exception that got past this point would end the process; looking up the function and building
  // the argument are therefore inside the try as well.
  napi_env env = h.env();
  try {
    napi_value fn = h.value();
    napi_value arg = make_arg(env);
    return call_caught(env, fn, 1, &arg, result);
  } catch (BindingException& e) {
    // An exception left pending would make later Node-API calls fail, including those of the next
    // callback in the same transfer.
    clear_pending_exception(env);
    return std::move(e.error);
  } catch (PendingJsException&) {
    return BindingError(napi_generic_failure, clear_pending_exception(env));
  }
}

napi_value object_of(napi_env env, const napi_property_descriptor* props, size_t n) {
  return create_object_with_properties(env, props, n);
}

// Returns 0 with a credential that libgit2 then owns, GIT_PASSTHROUGH to let libgit2 go on as if
// no credentials function were set, or GIT_EAUTH with a message when the function fails or returns
// something other than a Cred.
int credentials_entry(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                      void* payload) noexcept {
  auto* set = static_cast<CallbackSet*>(payload);
  *out = nullptr;
  if (!set->credentials) return GIT_PASSTHROUGH;
  // A URL or user name that is not UTF-8 is not shown to JavaScript; the function is skipped
  // instead.
  if (url == nullptr || !is_valid_utf8(url)) return GIT_PASSTHROUGH;
  if (username_from_url != nullptr && !is_valid_utf8(username_from_url)) return GIT_PASSTHROUGH;
  napi_env env = set->credentials->env();
  // The whole transfer runs inside one JavaScript call, so without a scope here the handles of
  // each callback would pile up until that call returned.
  HandleScope scope(env);
  if (!scope.ok()) {
    set_callback_error("Call credentials callback failed GenericFailure, Failed to open a handle scope");
    return GIT_EAUTH;
  }
  napi_value ret = nullptr;
  auto failed = call_stored(
      *set->credentials,
      [&](napi_env e) {
        // The mask keeps the seven low bits, which hold libgit2's credential types. The user name
        // falls back to "git" when the URL carries none.
        const napi_property_descriptor props[] = {
            data_property("credType", u32_to_napi(e, allowed & 0x7f)),
            data_property("url", string_to_napi(e, url)),
            data_property("username", string_to_napi(e, username_from_url ? username_from_url : "git")),
        };
        return object_of(e, props, std::size(props));
      },
      &ret);
  Cred* cred = nullptr;
  // `ret` is only looked at when the call succeeded. A value that is not a Cred becomes a failure
  // of the same kind as a thrown error, so both are reported below.
  if (!failed) {
    napi_status st = napi_ok;
    cred = static_cast<Cred*>(unwrap_record(env, ret, ClassId::Cred, &st));
    if (cred == nullptr) failed = BindingError(st, "Failed to recover `Cred` type from napi value");
  }
  if (failed) {
    set_callback_error("Call credentials callback failed " + error_text(*failed));
    return GIT_EAUTH;
  }
  // libgit2 asks again when the server rejects a credential. A function that returns the same Cred
  // object the second time fails here with GIT_EAUTH, which ends the retries.
  auto taken = take_credential(*cred);
  if (auto* f = std::get_if<TakeFailure>(&taken)) {
    git_error_set_str(f->klass, f->message.c_str());
    return f->code;
  }
  // `c` owns the credential until release() passes it to libgit2, so a return before that frees
  // it.
  CredentialHandle c = std::move(std::get<CredentialHandle>(taken));
  // The types are bits: a plaintext credential (1) against a server that allows only SSH keys (2)
  // gives 0 and is not offered. The Cred counts as used all the same.
  if ((c->credtype & allowed) == 0) return GIT_PASSTHROUGH;  // released here
  *out = c.release();
  return 0;
}

// A negative result makes libgit2 abort the fetch, so an error thrown by the progress function
// stops the transfer.
int transfer_progress_entry(const git_indexer_progress* p, void* payload) noexcept {
  auto* set = static_cast<CallbackSet*>(payload);
  if (!set->transfer_progress) return 0;
  HandleScope scope(set->transfer_progress->env());
  if (!scope.ok()) return -1;
  auto failed = call_stored(*set->transfer_progress, [&](napi_env e) {
    const napi_property_descriptor props[] = {
        data_property("totalObjects", u32_to_napi(e, p->total_objects)),
        data_property("indexedObjects", u32_to_napi(e, p->indexed_objects)),
        data_property("receivedObjects", u32_to_napi(e, p->received_objects)),
        data_property("localObjects", u32_to_napi(e, p->local_objects)),
        data_property("totalDeltas", u32_to_napi(e, p->total_deltas)),
        data_property("indexedDeltas", u32_to_napi(e, p->indexed_deltas)),
        data_property("receivedBytes", u32_to_napi(e, static_cast<uint32_t>(p->received_bytes))),
    };
    return object_of(e, props, std::size(props));
  });
  return failed ? -1 : 0;
}

// Reference names and server messages can hold arbitrary bytes. Valid text is kept as it is, and
// only the rest goes through the lossy conversion.
std::string ref_text(const char* s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

// libgit2 calls this for each reference the server reports on; a null `status` means the update
// was accepted.
int push_update_reference_entry(const char* refname, const char* status, void* payload) noexcept {
  auto* set = static_cast<CallbackSet*>(payload);
  if (!set->push_update_reference) {
    // No function to tell: the refusal is kept so that the push fails.
    if (status != nullptr) set->refusals.refused.emplace_back(ref_text(refname), ref_text(status));
    // Returning 0 even after a refusal lets libgit2 go on to the next reference, so
    // PushRefusals::error can list them all.
    return 0;
  }
  HandleScope scope(set->push_update_reference->env());
  if (!scope.ok()) return -1;
  auto failed = call_stored(*set->push_update_reference, [&](napi_env e) {
    // JavaScript sees `status` as null for an accepted update and as the server's reason for a
    // refused one. With a function set, a refusal is left to that function and not recorded.
    const napi_property_descriptor props[] = {
        data_property("refname", string_to_napi(e, ref_text(refname))),
        data_property("status", status ? string_to_napi(e, ref_text(status)) : null_value(e)),
    };
    return object_of(e, props, std::size(props));
  });
  if (!failed) return 0;
  std::string text = "Call push_update_reference callback failed " + error_text(*failed);
  set_callback_error(text);
  // Kept besides the libgit2 error, which may be replaced before git_remote_push returns.
  // run_transfer puts this text back through restore_push_failure.
  set->push_failure = std::move(text);
  return -1;
}

// Failures do not stop a push: a thrown error is printed to stderr and 0 is returned, unlike in
// transfer_progress_entry.
int push_transfer_progress_entry(unsigned int current, unsigned int total, size_t bytes, void* payload) noexcept {
  auto* set = static_cast<CallbackSet*>(payload);
  if (!set->push_transfer_progress) return 0;
  HandleScope scope(set->push_transfer_progress->env());
  if (!scope.ok()) return 0;
  auto failed = call_stored(*set->push_transfer_progress, [&](napi_env e) {
    const napi_property_descriptor props[] = {
        data_property("current", u32_to_napi(e, current)),
        data_property("total", u32_to_napi(e, total)),
        data_property("bytes", u32_to_napi(e, static_cast<uint32_t>(bytes))),
    };
    return object_of(e, props, std::size(props));
  });
  if (failed) std::fprintf(stderr, "Push transfer progress callback failed: %s\n", error_text(*failed).c_str());
  return 0;
}

}  // namespace

// Does nothing unless the push_update_reference function failed, so that libgit2's own error
// stands for other push failures.
void CallbackSet::restore_push_failure() const {
  if (push_failure) set_callback_error(*push_failure);
}

// Two refusals give "Push refused by the remote: refs/heads/a (locked), refs/heads/b (stale)". No
// refusals give no error.
std::optional<GitError> PushRefusals::error() const {
  if (refused.empty()) return std::nullopt;
  std::string m = "Push refused by the remote:";
  bool first = true;
  for (const auto& [name, why] : refused) {
    m += first ? " " : ", ";
    m += name + " (" + why + ")";
    first = false;
  }
  return make_error(GitErrorCode::GenericError, std::move(m));
}

// `out` only borrows `set`, which must outlive the transfer. A null `set` leaves an initialised
// table without callbacks. Entries are installed only for functions that exist, so libgit2 keeps
// its default behaviour for the others.
void fill_callbacks(git_remote_callbacks& out, CallbackSet* set, bool for_push) {
  git_remote_init_callbacks(&out, GIT_REMOTE_CALLBACKS_VERSION);
  if (set == nullptr) return;
  out.payload = set;
  if (set->credentials) out.credentials = credentials_entry;
  if (set->transfer_progress) out.transfer_progress = transfer_progress_entry;
  // A push needs this entry even without a JavaScript function, because it is what records
  // refusals.
  if (set->push_update_reference || for_push) out.push_update_reference = push_update_reference_entry;
  if (set->push_transfer_progress) out.push_transfer_progress = push_transfer_progress_entry;
}

git_remote_redirect_t redirect_mode(RemoteRedirect r) {
  switch (r) {
    case RemoteRedirect::None:
      return GIT_REMOTE_REDIRECT_NONE;
    case RemoteRedirect::All:
      return GIT_REMOTE_REDIRECT_ALL;
    case RemoteRedirect::Initial:
      break;
  }
  // Reached for Initial and also for a value outside the enum.
  return GIT_REMOTE_REDIRECT_INITIAL;
}

// `out.url` points into this object's text, so the settings must not be changed or destroyed while
// `out` is in use.
void ProxySettings::fill(git_proxy_options& out) const {
  git_proxy_options_init(&out, GIT_PROXY_OPTIONS_VERSION);
  out.type = kind;
  out.url = url ? url->c_str() : nullptr;
}

void FetchSettings::fill(git_fetch_options& out) {
  // The init call resets the whole struct, so it has to come before the assignments. Without a
  // proxy, the proxy options it set remain.
  git_fetch_options_init(&out, GIT_FETCH_OPTIONS_VERSION);
  fill_callbacks(out.callbacks, callbacks.get(), false);
  out.prune = static_cast<git_fetch_prune_t>(prune);
  out.update_fetchhead = update_fetchhead ? 1 : 0;
  out.download_tags = static_cast<git_remote_autotag_option_t>(download_tags);
  if (proxy) proxy->fill(out.proxy_opts);
  out.depth = depth;
  out.follow_redirects = redirect_mode(follow_redirects);
  out.custom_headers = custom_headers.array();
}

void PushSettings::fill(git_push_options& out) {
  git_push_options_init(&out, GIT_PUSH_OPTIONS_VERSION);
  // This is why fill is not const: refusals need a CallbackSet to land in even when the caller
  // gave none. run_transfer reads `callbacks` without a null check after the push and relies on
  // this line having run.
  if (!callbacks) callbacks = std::make_unique<CallbackSet>();
  fill_callbacks(out.callbacks, callbacks.get(), true);
  out.pb_parallelism = packbuilder_parallelism;
  if (proxy) proxy->fill(out.proxy_opts);
  out.follow_redirects = redirect_mode(follow_redirects);
  out.custom_headers = custom_headers.array();
  out.remote_push_options = remote_push_options.array();
}

// A function argument kept for later calls: its reference is made when the
// argument is read, before `this`.
template <>
struct ArgCaster<std::unique_ptr<FunctionHolder>> {
  static constexpr int js = 1;
  using holder = std::unique_ptr<FunctionHolder>;
  // The holder owns the reference from the moment the argument is read, so the reference is
  // dropped if a later argument or `this` is rejected. get() lends it by reference, which lets the
  // setter move it out.
  static holder read(Call& c) { return std::make_unique<FunctionHolder>(c.env, c.arg()); }
  static holder& get(holder& h) { return h; }
};

namespace {

constexpr const char* kProxyUsed = "ProxyOptions can only be used once";
constexpr const char* kCallbacksUsed = "RemoteCallbacks can only be used once";

// "{label} contains an interior NUL byte" for the first text that holds one.
Status no_nul(const std::vector<std::string>& texts, const char* label) {
  // These texts end up as C strings, where a NUL would cut them short. Checking in the setter
  // reports the error at the call that passed the text, not later in the transfer. An empty list
  // passes.
  for (const auto& t : texts) {
    if (t.find('\0') != std::string::npos) {
      return make_error(GitErrorCode::InvalidArg, std::string(label) + " contains an interior NUL byte");
    }
  }
  return {};
}

// ----- ProxyOptions

napi_value proxy_construct(This self, Env env) {
  wrap_this(env.env, self.value, std::make_unique<ProxyOptions>());
  return self.value;
}

Status proxy_url(Mut<ProxyOptions> self, std::string& url) {
  // The braces copy `url` into a temporary list, so it is still whole for the move below. A
  // refused URL leaves the earlier settings unchanged.
  GN_TRY(no_nul({url}, "proxy url"));
  self->settings.kind = GIT_PROXY_SPECIFIED;
  self->settings.url = std::move(url);
  return {};
}

Status proxy_auto(Mut<ProxyOptions> self) {
  // A URL set earlier stays stored, but `kind` no longer selects it: of auto() and url(), the last
  // call wins.
  self->settings.kind = GIT_PROXY_AUTO;
  return {};
}

// ----- moving settings in (both option classes)

Result<ProxySettings> take_proxy(ProxyOptions& p) {
  if (p.used) return make_error(GitErrorCode::InvalidArg, kProxyUsed);
  ProxySettings taken = std::move(p.settings);
  // Put back to defaults because a moved-from object has unspecified contents, and the JavaScript
  // object can still be reached.
  p.settings = ProxySettings();
  p.used = true;
  return taken;
}

Result<std::unique_ptr<CallbackSet>> take_callbacks(RemoteCallbacks& cb) {
  if (cb.used) return make_error(GitErrorCode::InvalidArg, kCallbacksUsed);
  auto taken = std::move(cb.set);
  // A new empty set, never null: set_function and set_credentials dereference `set` without a
  // check and can still be called on a used object.
  cb.set = std::make_unique<CallbackSet>();
  cb.used = true;
  return taken;
}

template <class O>
Status options_proxy(Mut<O> self, Mut<ProxyOptions> proxy) {
  // Taken before anything is stored, so a used ProxyOptions is refused without disturbing the
  // proxy already set.
  GN_ASSIGN(p, take_proxy(proxy.rec));
  self->settings.proxy = std::move(p);
  return {};
}

template <class O>
Status options_callbacks(Mut<O> self, Mut<RemoteCallbacks> callbacks) {
  GN_ASSIGN(set, take_callbacks(callbacks.rec));
  self->settings.callbacks = std::move(set);
  // fetchAsync and pushAsync read this flag to refuse the options, since their transfer runs on a
  // worker thread where JavaScript cannot be called. It is set even if the callback set holds no
  // functions.
  self->has_callbacks = true;
  return {};
}

template <class O>
Status options_headers(Mut<O> self, std::vector<std::string>& headers) {
  GN_TRY(no_nul(headers, "custom header"));
  self->settings.custom_headers = TextList(std::move(headers));
  return {};
}

template <class O>
Status options_redirects(Mut<O> self, RemoteRedirect r) {
  self->settings.follow_redirects = r;
  return {};
}

template <class O>
napi_value options_construct(This self, Env env) {
  wrap_this(env.env, self.value, std::make_unique<O>());
  return self.value;
}

// ----- FetchOptions

Status fetch_depth(Mut<FetchOptions> self, int32_t depth) {
  // Negative depths are treated as 0, which means full history to libgit2: -5 becomes 0, while 3
  // stays 3.
  self->settings.depth = depth > 0 ? depth : 0;
  return {};
}
Status fetch_prune(Mut<FetchOptions> self, FetchPrune prune) {
  self->settings.prune = prune;
  return {};
}
Status fetch_download_tags(Mut<FetchOptions> self, AutotagOption tags) {
  self->settings.download_tags = tags;
  return {};
}
Status fetch_update_fetchhead(Mut<FetchOptions> self, bool update) {
  self->settings.update_fetchhead = update;
  return {};
}

// ----- PushOptions

Status push_parallelism(Mut<PushOptions> self, uint32_t n) {
  // With 0, libgit2 picks the number of threads itself.
  self->settings.packbuilder_parallelism = n;
  return {};
}
Status push_remote_options(Mut<PushOptions> self, std::vector<std::string>& options) {
  // Checked before the move, so a refused list leaves the earlier options in place.
  GN_TRY(no_nul(options, "remote push option"));
  self->settings.remote_push_options = TextList(std::move(options));
  return {};
}

// ----- RemoteCallbacks

napi_value callbacks_construct(This self, Env env) {
  wrap_this(env.env, self.value, std::make_unique<RemoteCallbacks>());
  return self.value;
}

template <std::unique_ptr<FunctionHolder> CallbackSet::*Slot>
Status set_function(Mut<RemoteCallbacks> self, std::unique_ptr<FunctionHolder>& fn) {
  // `Slot` selects the member, so one template serves three setters. get() is needed because
  // unique_ptr has no ->* operator. Setting a function again destroys the old holder and drops its
  // reference.
  self->set.get()->*Slot = std::move(fn);
  return {};
}

// `credentials` makes its reference after `this` was read.
Status set_credentials(Mut<RemoteCallbacks> self, Env env, JsValue fn) {
  self->set->credentials = std::make_unique<FunctionHolder>(env.env, fn.value);
  return {};
}

}  // namespace

void register_transfer_classes() {
  register_class(ClassId::ProxyOptions, {
                                            constructor<proxy_construct>(),
                                            chain<proxy_auto>("auto"),
                                            chain<proxy_url>("url"),
                                        });
  register_class(ClassId::FetchOptions, {
                                            constructor<options_construct<FetchOptions>>(),
                                            chain<options_headers<FetchOptions>>("customHeaders"),
                                            chain<fetch_depth>("depth"),
                                            chain<fetch_download_tags>("downloadTags"),
                                            chain<options_redirects<FetchOptions>>("followRedirects"),
                                            chain<options_proxy<FetchOptions>>("proxyOptions"),
                                            chain<fetch_prune>("prune"),
                                            chain<options_callbacks<FetchOptions>>("remoteCallback"),
                                            chain<fetch_update_fetchhead>("updateFetchhead"),
                                        });
  register_class(ClassId::PushOptions, {
                                           constructor<options_construct<PushOptions>>(),
                                           chain<options_headers<PushOptions>>("customHeaders"),
                                           chain<options_redirects<PushOptions>>("followRedirects"),
                                           chain<push_parallelism>("packbuilderParallelism"),
                                           chain<options_proxy<PushOptions>>("proxyOptions"),
                                           chain<options_callbacks<PushOptions>>("remoteCallback"),
                                           chain<push_remote_options>("remotePushOptions"),
                                       });
  // A further callback would need a slot in CallbackSet, a setter here, and a line in
  // fill_callbacks that installs its entry function.
  register_class(ClassId::RemoteCallbacks, {
                                               constructor<callbacks_construct>(),
                                               chain<set_credentials>("credentials"),
                                               chain<set_function<&CallbackSet::push_transfer_progress>>("pushTransferProgress"),
                                               chain<set_function<&CallbackSet::push_update_reference>>("pushUpdateReference"),
                                               chain<set_function<&CallbackSet::transfer_progress>>("transferProgress"),
                                           });
}

}  // namespace gn
