// Cred: one libgit2 credential, handed to libgit2 once from a credentials
// function. The module's own copies of secrets are wiped before they are
// freed.
#include <git2.h>
#include <git2/sys/errors.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "binding/init.h"
#include "binding/method.h"
#include "object/ids.h"
#include "remote/transfer.h"

namespace gn {

namespace {

constexpr const char* kCreateFailed = "Create Cred failed";
constexpr const char* kCredUsed = "Cred can only be used once";

// Wipes the given texts when the scope ends, on every path.
class Secrets {
 public:
  Secrets(std::initializer_list<std::string*> texts) : texts_(texts) {}
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  ~Secrets() {
    for (std::string* t : texts_) {
      if (t) wipe(*t);
    }
  }
  void add(std::string* t) { texts_.push_back(t); }

 private:
  std::vector<std::string*> texts_;
};

// A NUL-terminated copy that is wiped with the scope.
Result<std::string*> secret_copy(Secrets& scope, std::optional<std::string>& slot, std::string_view text) {
  GN_ASSIGN(c, c_string(text, kCreateFailed));
  slot = std::move(c);
  scope.add(&*slot);
  return &*slot;
}

const char* or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

napi_value make_cred(Env env, This ctor, git_credential* raw, const char* js_name) {
  CredentialHandle c(raw);
  return factory_instance(env.env, ctor.value, std::make_unique<Cred>(std::move(c)), js_name);
}

napi_value construct(This self, Env env) {
  git_credential* c = nullptr;
  if (int rc = git_credential_default_new(&c); rc < 0) throw GitErrorException{git_call_error(rc, kCreateFailed)};
  wrap_this(env.env, self.value, std::make_unique<Cred>(CredentialHandle(c)));
  return self.value;
}

Result<napi_value> username(Env env, This ctor, std::string& name) {
  Secrets s{&name};
  libgit2_init_once();
  std::optional<std::string> n;
  GN_TRY(secret_copy(s, n, name));
  git_credential* c = nullptr;
  GN_GIT(git_credential_username_new(&c, n->c_str()), kCreateFailed);
  return make_cred(env, ctor, c, "username");
}

Result<napi_value> ssh_key_from_agent(Env env, This ctor, std::string& name) {
  Secrets s{&name};
  libgit2_init_once();
  std::optional<std::string> n;
  GN_TRY(secret_copy(s, n, name));
  git_credential* c = nullptr;
  GN_GIT(git_credential_ssh_key_from_agent(&c, n->c_str()), kCreateFailed);
  return make_cred(env, ctor, c, "sshKeyFromAgent");
}

Result<napi_value> userpass_plaintext(Env env, This ctor, std::string& name, std::string& password) {
  Secrets s{&name, &password};
  libgit2_init_once();
  std::optional<std::string> n, p;
  GN_TRY(secret_copy(s, n, name));
  GN_TRY(secret_copy(s, p, password));
  git_credential* c = nullptr;
  GN_GIT(git_credential_userpass_plaintext_new(&c, n->c_str(), p->c_str()), kCreateFailed);
  return make_cred(env, ctor, c, "userpassPlaintext");
}

// The four texts of both key forms, copied in argument order.
struct KeyTexts {
  std::optional<std::string> user, pub, key, pass;
};
Status copy_key_texts(Secrets& s, KeyTexts& k, std::string& user, std::optional<std::string>& pub, std::string& key,
                      std::optional<std::string>& pass) {
  s.add(&user);
  s.add(&key);
  if (pub) s.add(&*pub);
  if (pass) s.add(&*pass);
  GN_TRY(secret_copy(s, k.user, user));
  if (pub) GN_TRY(secret_copy(s, k.pub, *pub));
  GN_TRY(secret_copy(s, k.key, key));
  if (pass) GN_TRY(secret_copy(s, k.pass, *pass));
  return {};
}

Result<napi_value> ssh_key(Env env, This ctor, std::string& user, std::optional<std::string>& public_key,
                           std::string& private_key, std::optional<std::string>& passphrase) {
  Secrets s{};
  libgit2_init_once();
  KeyTexts k;
  GN_TRY(copy_key_texts(s, k, user, public_key, private_key, passphrase));
  git_credential* c = nullptr;
  GN_GIT(git_credential_ssh_key_new(&c, k.user->c_str(), or_null(k.pub), k.key->c_str(), or_null(k.pass)), kCreateFailed);
  return make_cred(env, ctor, c, "sshKey");
}

Result<napi_value> ssh_key_from_memory(Env env, This ctor, std::string& user, std::optional<std::string>& public_key,
                                       std::string& private_key, std::optional<std::string>& passphrase) {
  Secrets s{};
  libgit2_init_once();
  KeyTexts k;
  GN_TRY(copy_key_texts(s, k, user, public_key, private_key, passphrase));
  git_credential* c = nullptr;
  GN_GIT(git_credential_ssh_key_memory_new(&c, k.user->c_str(), or_null(k.pub), k.key->c_str(), or_null(k.pass)),
         kCreateFailed);
  return make_cred(env, ctor, c, "sshKeyFromMemory");
}

uint32_t cred_type(Cred& self) { return static_cast<uint32_t>(self.credential->credtype); }
bool has_username(Cred& self) { return git_credential_has_username(self.credential.get()) == 1; }

}  // namespace

std::variant<CredentialHandle, TakeFailure> take_credential(Cred& cred) {
  if (cred.used) return TakeFailure{kCredUsed, GIT_ERROR_CALLBACK, GIT_EAUTH};
  git_credential* fresh = nullptr;
  if (int rc = git_credential_default_new(&fresh); rc < 0) {
    Libgit2Error e = last_git_error(rc);
    int klass = e.klass >= 1 && e.klass <= 34 ? e.klass : 0;
    int code = error_code_from_raw(e.code) == GitErrorCode::GenericError ? -1 : e.code;
    return TakeFailure{e.message, klass, code};
  }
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
                                    static_method<ssh_key>("sshKey"),
                                    static_method<ssh_key_from_agent>("sshKeyFromAgent"),
                                    static_method<ssh_key_from_memory>("sshKeyFromMemory"),
                                    static_method<username>("username"),
                                    static_method<userpass_plaintext>("userpassPlaintext"),
                                });
}

}  // namespace gn
