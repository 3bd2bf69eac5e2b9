#include "init.h"

#include <git2.h>
#include <libssh2.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gn {

namespace {

void fatal(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void init_openssl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void exit_libssh2() { libssh2_exit(); }

void init_libssh2() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_openssl();
    int rc = libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
    int at = rc == 0 ? std::atexit(exit_libssh2) : 0;
    if (rc != 0 || at != 0) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "assertion failed: libssh2_init returned %d, atexit returned %d", rc, at);
      fatal(buf);
    }
  });
}

// Trees above libgit2's default cache limit would be re-read on every
// history step; large directories make walks many times slower otherwise.
constexpr size_t kTreeCacheLimit = 1u << 20;

// A peer that accepts and then falls silent must not hold a transfer (and
// the thread it runs on) for ever. Git servers send keep-alives at least
// every few seconds while they compute, so a minute of silence means the
// peer is gone; a connection not made in half a minute will not be made.
constexpr int kConnectTimeoutMs = 30 * 1000;
constexpr int kIdleTimeoutMs = 60 * 1000;

}  // namespace

void libgit2_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_openssl();
    init_libssh2();
    int rc = git_libgit2_init();
    if (rc < 0) {
      const git_error* e = git_error_last();
      char buf[512];
      std::snprintf(buf, sizeof buf, "couldn't initialize the libgit2 library: %d, error: %s", rc,
                    (e && e->message) ? e->message : "unknown error");
      fatal(buf);
    }
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, kTreeCacheLimit);
    git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, kConnectTimeoutMs);
    git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, kIdleTimeoutMs);
  });
}

namespace {
// Runs at load, before any environment exists.
struct LoadTimeInit {
  LoadTimeInit() { libgit2_init_once(); }
} load_time_init;
}  // namespace

}  // namespace gn
