// The network timeouts the module sets at load, and what a transfer to a
// peer that accepts and then stays silent fails with over each transport,
// with the idle timeout made short (the module's own is a minute).
//
//   transfer_timeout_test PORT SCRATCH_DIR
// PORT: a loopback server that accepts and never answers.
#include <git2.h>
#include <git2/sys/errors.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/init.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
  }
}

int option(git_libgit2_opt_t opt) {
  int value = -1;
  git_libgit2_opts(opt, &value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  gn::libgit2_init_once();
  expect(option(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT) == 30000, "connect timeout at load");
  expect(option(GIT_OPT_GET_SERVER_TIMEOUT) == 60000, "idle timeout at load");

  constexpr int kShortMs = 300;
  git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, kShortMs);
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, argv[2], 1) < 0) {
    std::printf("FAIL init %s\n", git_error_last()->message);
    return 1;
  }
  // The first TLS stream reads the default certificate locations; under a
  // sanitizer's allocator that alone can outlast the bound below, so it is
  // made once before anything is timed.
  {
    std::string url = std::string("https://127.0.0.1:") + argv[1] + "/repo.git";
    git_remote* remote = nullptr;
    if (git_remote_create_anonymous(&remote, repo, url.c_str()) == 0) {
      git_remote_connect(remote, GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr);
      git_remote_free(remote);
    }
    git_error_clear();
  }
  for (const char* scheme : {"http", "https", "git", "ssh"}) {
    std::string url = std::string(scheme) + "://127.0.0.1:" + argv[1] + "/repo.git";
    git_remote* remote = nullptr;
    expect(git_remote_create_anonymous(&remote, repo, url.c_str()) == 0, url + ": remote");
    auto start = std::chrono::steady_clock::now();
    int rc = git_remote_connect(remote, GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const git_error* e = git_error_last();
    std::string text = e && e->message ? e->message : "";
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::printf("%s: %d after %lld ms: %s\n", scheme, rc, static_cast<long long>(ms), text.c_str());
    expect(rc == GIT_TIMEOUT, url + ": fails with GIT_TIMEOUT, not " + std::to_string(rc));
    expect(text.find("timed out") != std::string::npos, url + ": says it timed out: " + text);
    expect(ms >= kShortMs && ms < 20 * kShortMs, url + ": after the idle timeout");
    git_remote_free(remote);
  }
  git_repository_free(repo);
  return failures == 0 ? 0 : 1;
}
