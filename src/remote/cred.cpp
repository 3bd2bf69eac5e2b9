// Cred: one libgit2 credential, handed to libgit2 once from a credentials
// function. The module's own copies of secrets are wiped before they are
// freed.
#include <git2.h>
#include <git2/sys/errors.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "core/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "remote/transfer.h"

namespace gn {

namespace {

// Each factory registers its argument texts for wiping, copies them into Secret objects, calls a
// libgit2 constructor and passes the raw result to make_cred, which wraps it in a Cred. A
// credential leaves that object through take_credential, which puts a fresh default credential in
// its place and sets the used flag. The getters therefore still have a credential to read after a
// take, while a second take is refused.
constexpr const char* kCreateFailed = "Create Cred failed";
constexpr const char* kCredUsed = "Cred can only be used once";

// Wipes the argument texts when the body ends, on every path. The
// arguments outlive the body.
class WipeArgs {
 public:
  // The pointers are copied into a vector because the array behind an initializer_list is gone
  // once the constructor call ends. A null entry stands for an absent optional argument.
  WipeArgs(std::initializer_list<std::string*> texts) : texts_(texts) {}
  WipeArgs(const WipeArgs&) = delete;
  WipeArgs& operator=(const WipeArgs&) = delete;
  ~WipeArgs() {
    for (std::string* t : texts_) {
      if (t) wipe(*t);
    }
  }

 private:
  std::vector<std::string*> texts_;
};

// A NUL-terminated copy of a secret for libgit2 (or none), wiped with
// itself.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (text_) wipe(*text_);
  }
  // Copied once, in place: no intermediate copy is left behind unwiped.
  Status set(std::string_view text) {
    // libgit2 reads the copy through c_str() and would stop at the first NUL: "ab\0cd" would
    // arrive as "ab". Such a text is refused before anything is stored.
    if (text.find('\0') != std::string_view::npos) {
      return to_git_error_with_context(kCreateFailed, error_from_message(msg::kNulByte));
    }
    text_.emplace(text);
    return {};
  }
  // Null if set() was not called, which is how an absent public key or passphrase reaches libgit2.
  // An empty text that was set gives a pointer to "" instead.
  const char* c_str() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

// Takes ownership of `raw` before anything else, so the credential is released if building the
// object throws.
napi_value make_cred(Env env, This ctor, git_credential* raw, const char* js_name) {
  CredentialHandle c(raw);
  return factory_instance(env.env, ctor.value, std::make_unique<Cred>(std::move(c)), js_name);
}

// `new Cred()` yields the default credential. Failure is thrown because this signature has no
// Result to return it in.
napi_value construct(This self, Env env) {
  git_credential* c = nullptr;
  if (int rc = git_credential_default_new(&c); rc < 0) throw GitErrorException{git_call_error(rc, kCreateFailed)};
  wrap_this(env.env, self.value, std::make_unique<Cred>(CredentialHandle(c)));
  return self.value;
}

// `username` and `sshKeyFromAgent`: a credential from a user name alone.
template <int (*Make)(git_credential**, const char*), const char* Name>
Result<napi_value> from_user_name(Env env, This ctor, std::string& name) {
  // Registered before the first possible return, so a name refused by set() is wiped too.
  WipeArgs args{&name};
  libgit2_init_once();
  Secret n;
  GN_TRY(n.set(name));
  git_credential* c = nullptr;
  GN_GIT(Make(&c, n.c_str()), kCreateFailed);
  return make_cred(env, ctor, c, Name);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kUsername[] = "username";
constexpr char kSshKeyFromAgent[] = "sshKeyFromAgent";

Result<napi_value> userpass_plaintext(Env env, This ctor, std::string& name, std::string& password) {
  WipeArgs args{&name, &password};
  libgit2_init_once();
  Secret n, p;
  GN_TRY(n.set(name));
  GN_TRY(p.set(password));
  git_credential* c = nullptr;
  GN_GIT(git_credential_userpass_plaintext_new(&c, n.c_str(), p.c_str()), kCreateFailed);
  return make_cred(env, ctor, c, "userpassPlaintext");
}

// The four texts of both key forms, copied in argument order; the
// arguments are wiped with the body.
struct KeyTexts {
  // An absent optional becomes a null pointer in `args`. A present one is wiped in place, inside
  // the caller's optional.
  KeyTexts(std::string& user, std::optional<std::string>& pub, std::string& key, std::optional<std::string>& pass)
      : args{&user, pub ? &*pub : nullptr, &key, pass ? &*pass : nullptr} {}
  Status copy(const std::string& u, const std::optional<std::string>& pu, const std::string& k,
              const std::optional<std::string>& pa) {
    GN_TRY(user.set(u));
    if (pu) GN_TRY(pub.set(*pu));
    GN_TRY(key.set(k));
    if (pa) GN_TRY(pass.set(*pa));
    return {};
  }
  WipeArgs args;
  Secret user, pub, key, pass;
};

// `sshKey` (key files) and `sshKeyFromMemory` (key texts).
template <int (*Make)(git_credential**, const char*, const char*, const char*, const char*), const char* Name>
Result<napi_value> from_key(Env env, This ctor, std::string& user, std::optional<std::string>& public_key,
                            std::string& private_key, std::optional<std::string>& passphrase) {
  // Built before any step that can fail, so a refusal in copy() still wipes all the arguments
  // given.
  KeyTexts k(user, public_key, private_key, passphrase);
  libgit2_init_once();
  GN_TRY(k.copy(user, public_key, private_key, passphrase));
  git_credential* c = nullptr;
  GN_GIT(Make(&c, k.user.c_str(), k.pub.c_str(), k.key.c_str(), k.pass.c_str()), kCreateFailed);
  return make_cred(env, ctor, c, Name);
}
constexpr char kSshKey[] = "sshKey";
constexpr char kSshKeyFromMemory[] = "sshKeyFromMemory";

// After a take this describes the default credential left behind, not the one handed over.
uint32_t cred_type(Cred& self) { return static_cast<uint32_t>(self.credential->credtype); }
bool has_username(Cred& self) { return git_credential_has_username(self.credential.get()) == 1; }

}  // namespace

std::variant<CredentialHandle, TakeFailure> take_credential(Cred& cred) {
  if (cred.used) return TakeFailure{kCredUsed, GIT_ERROR_CALLBACK, GIT_EAUTH};
  git_credential* fresh = nullptr;
  // The replacement is made before `cred` is touched: if this fails, the Cred keeps its credential
  // and can be taken later.
  if (int rc = git_credential_default_new(&fresh); rc < 0) {
    Libgit2Error e = last_git_error(rc);
    // A class outside 1 to 34 is passed on as 0, and a code with no specific GitErrorCode as -1.
    int klass = e.klass >= 1 && e.klass <= 34 ? e.klass : 0;
    int code = error_code_from_raw(e.code) == GitErrorCode::GenericError ? -1 : e.code;
    return TakeFailure{e.message, klass, code};
  }
  // Moved out before the reset, which would otherwise free the credential being handed over.
  CredentialHandle taken = std::move(cred.credential);
  cred.credential.reset(fresh);
  cred.used = true;
  return taken;
}

void register_cred_class() {
  register_class(ClassId::Cred, {
                                    constructor<construct>(),
                                    method<cred_type>("credType"),
                                    method<has_username>("hasUsername"),
                                    static_method<from_key<git_credential_ssh_key_new, kSshKey>>(kSshKey),
                                    static_method<from_user_name<git_credential_ssh_key_from_agent, kSshKeyFromAgent>>(
                                        kSshKeyFromAgent),
                                    static_method<from_key<git_credential_ssh_key_memory_new, kSshKeyFromMemory>>(
                                        kSshKeyFromMemory),
                                    static_method<from_user_name<git_credential_username_new, kUsername>>(kUsername),
                                    static_method<userpass_plaintext>("userpassPlaintext"),
                                });
}

}  // namespace gn
