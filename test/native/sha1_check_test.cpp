// libgit2's collision-detecting SHA-1, the check every object read is held
// to: blocks that its bit-condition check clears are compressed the fast
// way, the others by the full detection path, and the check runs on eight
// blocks at once where it can. All must give plain SHA-1 on ordinary data,
// the eight-at-once check the same masks as the one-block check, and known
// collision attacks must still be refused, with the same digest as ever.
// The blocks hashed, those taken the fast way and those checked eight at a
// time are counted by libgit2 per thread.
//
//   sha1_check_test FIXTURE_DIR
#include <git2.h>
#include <git2/sys/errors.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

extern "C" int git_hash_buf(unsigned char *out, const void *data, size_t len, int algorithm);
extern "C" void git_hash_sha1dc__thread_block_counts(uint64_t *blocks, uint64_t *fast_blocks,
                                                     uint64_t *batched_blocks);
extern "C" void ubc_check(const uint32_t W[80], uint32_t dvmask[1]);
#if defined(__x86_64__)
extern "C" unsigned ubc_check_x8(const unsigned char *const blocks[8], unsigned n, uint32_t dvmasks[8]);
#endif

namespace {

constexpr int kSha1 = 1;  // GIT_HASH_ALGORITHM_SHA1
int failures = 0;

void fail(const std::string &what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

std::string hex(const unsigned char *d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 20; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string plain_sha1(const void *data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, md, &n, EVP_sha1(), nullptr) != 1 || n != 20) {
    std::fprintf(stderr, "OpenSSL SHA-1 failed\n");
    std::exit(2);
  }
  return hex(md);
}

struct Counts {
  uint64_t blocks = 0, fast = 0, batched = 0;
  static Counts now() {
    Counts c;
    git_hash_sha1dc__thread_block_counts(&c.blocks, &c.fast, &c.batched);
    return c;
  }
  Counts operator-(const Counts &o) const { return {blocks - o.blocks, fast - o.fast, batched - o.batched}; }
};

bool cpu_has_sha_instructions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) && __get_cpuid(1, &a, &b, &c, &d) &&
         (c & (1u << 19)) && (c & (1u << 9));
#else
  return false;
#endif
}

// The eight-at-once check: AVX2 with the system saving its registers.
bool cpu_has_avx2() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27)) || !(c & (1u << 28))) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 5))) return false;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6) == 6;
#else
  return false;
#endif
}

// Random data of many lengths (every length around the block and padding
// edges, then larger ones), raw and as blobs the way objects are checked:
// the same digest as plain SHA-1. Most blocks take the fast way, and some
// take the full path, so both are exercised.
void ordinary_data_hashes_as_plain_sha1() {
  std::mt19937_64 rng(7);
  std::vector<unsigned char> buf((1 << 20) + 64);
  for (auto &b : buf) b = static_cast<unsigned char>(rng());
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 1 << 20}) sizes.push_back(n);

  const Counts before = Counts::now();
  for (size_t n : sizes) {
    for (size_t offset : {0, 1, 3}) {  // unaligned starts too
      const unsigned char *data = buf.data() + offset;
      unsigned char out[20];
      if (git_hash_buf(out, data, n, kSha1) < 0) {
        fail("hash of " + std::to_string(n) + " random bytes failed");
        continue;
      }
      if (hex(out) != plain_sha1(data, n)) fail("digest of " + std::to_string(n) + " random bytes differs from SHA-1");

      git_oid id;
      const std::string header = "blob " + std::to_string(n) + std::string(1, '\0');
      std::string object = header + std::string(reinterpret_cast<const char *>(data), n);
      if (git_odb_hash(&id, data, n, GIT_OBJECT_BLOB) < 0 || hex(id.id) != plain_sha1(object.data(), object.size()))
        fail("blob id of " + std::to_string(n) + " random bytes differs from SHA-1");
    }
  }
  const Counts d = Counts::now() - before;
  if (d.blocks == 0) fail("no blocks counted");
  if (cpu_has_sha_instructions()) {
    if (d.fast * 10 < d.blocks * 9)
      fail("only " + std::to_string(d.fast) + " of " + std::to_string(d.blocks) + " blocks took the fast way");
    if (d.fast == d.blocks) fail("no block of random data took the full detection path");
  } else {
    std::printf("no SHA instructions: every block takes the full path\n");
    if (d.fast != 0) fail("blocks took the fast way without SHA instructions");
  }
  if (cpu_has_sha_instructions() && cpu_has_avx2()) {
    if (d.batched * 10 < d.blocks * 8)
      fail("only " + std::to_string(d.batched) + " of " + std::to_string(d.blocks) + " blocks checked eight at a time");
  } else {
    std::printf("no SHA instructions or no AVX2: every block checked alone\n");
    if (d.batched != 0) fail("blocks checked eight at a time without SHA instructions and AVX2");
  }
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// The message expanded as SHA-1 does, from a block as stored.
void expand(const unsigned char *block, uint32_t W[80]) {
  for (int t = 0; t < 16; ++t)
    W[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
           uint32_t(block[4 * t + 3]);
  for (int t = 16; t < 80; ++t) {
    const uint32_t x = W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16];
    W[t] = (x << 1) | (x >> 31);
  }
}

// The eight-at-once check gives every block ubc_check's own mask, whatever
// the number of lanes used: on random blocks (where some disturbance
// vectors pass the first conditions and are ruled out only by the last
// ones) and on the blocks of the known attacks (whose near-collision blocks
// keep one).
void eight_at_once_masks_are_ubc_checks(const std::string &dir) {
#if defined(__x86_64__)
  if (!cpu_has_avx2()) {
    std::printf("no AVX2: the eight-at-once check is not used\n");
    return;
  }
  std::mt19937_64 rng(11);
  std::vector<unsigned char> data(64 * 100000);
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  const size_t random_blocks = data.size() / 64;
  for (const char *file : {"shattered-1-head.bin", "sha-mbles-1.bin"}) {
    std::vector<unsigned char> f = read_file(dir + "/" + file);
    data.insert(data.end(), f.begin(), f.begin() + f.size() / 64 * 64);
  }
  const size_t total = data.size() / 64;
  size_t kept_random = 0, kept_attacks = 0;
  for (size_t i = 0, group = 0; i < total; ++group) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(group % 8 + 1, total - i));
    const unsigned char *blocks[8];
    for (unsigned l = 0; l < n; ++l) blocks[l] = data.data() + 64 * (i + l);
    uint32_t masks[8];
    const unsigned clear = ubc_check_x8(blocks, n, masks);
    if (clear >> n) fail("lanes past the blocks given reported clear");
    for (unsigned l = 0; l < n; ++l) {
      uint32_t W[80], mask[1];
      expand(blocks[l], W);
      ubc_check(W, mask);
      if (masks[l] != mask[0]) {
        fail("block " + std::to_string(i + l) + " of " + std::to_string(n) + " at once: mask " +
             std::to_string(masks[l]) + ", ubc_check " + std::to_string(mask[0]));
        return;
      }
      if (((clear >> l) & 1) != (mask[0] == 0)) fail("block " + std::to_string(i + l) + ": clear bit wrong");
      if (mask[0] != 0) ++(i + l < random_blocks ? kept_random : kept_attacks);
    }
    i += n;
  }
  if (kept_random == 0) fail("no random block kept a disturbance vector");
  if (kept_attacks == 0) fail("no block of the attacks kept a disturbance vector");
#else
  (void)dir;
#endif
}

// Known attacks: the collision is refused, and the digest given is sha1dc's
// safe hash of it, the same as before any fast path. The blocks before and
// after the near-collision blocks are still cleared the fast way, all but
// the last checked eight at a time.
void collision_attacks_are_refused(const std::string &dir) {
  struct Case {
    const char *file;
    const char *plain;  // SHA-1 without detection: the colliding digest
    const char *safe;   // what libgit2 gives while refusing it
    uint64_t blocks, fast, batched;
  };
  const Case cases[] = {
      // The first 320 bytes of SHAttered's first PDF: its two near-collision
      // blocks after a 192-byte prefix (the second PDF's head has the same
      // SHA-1).
      {"shattered-1-head.bin", "f92d74e3874587aaf443d1db961d4e26dde13e9c", "7117b3cb9225aaf0d8ef1a40e493957b0bf8693d",
       6, 4, 5},
      // A chosen-prefix collision (SHA-1 is a Shambles).
      {"sha-mbles-1.bin", "8ac60ba76f1999a1ab70223f225aefdc78d4ddc0", "4f3d9be4a472c4dae83c6314aa6c36a064c1fd14", 11,
       2, 10},
  };
  const bool fast = cpu_has_sha_instructions();
  const bool batched = fast && cpu_has_avx2();
  for (const Case &c : cases) {
    const std::vector<unsigned char> data = read_file(dir + "/" + c.file);
    const std::string name = c.file;
    if (plain_sha1(data.data(), data.size()) != c.plain) fail(name + ": not the fixture expected");
    git_error_clear();
    unsigned char out[20];
    const Counts before = Counts::now();
    const int rc = git_hash_buf(out, data.data(), data.size(), kSha1);
    const Counts d = Counts::now() - before;
    const git_error *e = git_error_last();
    if (rc != -1) fail(name + ": collision not refused (" + std::to_string(rc) + ")");
    if (e == nullptr || std::strcmp(e->message, "SHA1 collision attack detected") != 0)
      fail(name + ": error " + (e ? e->message : "(none)"));
    if (hex(out) != c.safe) fail(name + ": digest " + hex(out) + ", expected " + c.safe);
    if (d.blocks != c.blocks || d.fast != (fast ? c.fast : 0))
      fail(name + ": " + std::to_string(d.fast) + " of " + std::to_string(d.blocks) + " blocks the fast way");
    if (d.batched != (batched ? c.batched : 0))
      fail(name + ": " + std::to_string(d.batched) + " blocks checked eight at a time");
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha1_check_test FIXTURE_DIR\n");
    return 2;
  }
  git_libgit2_init();
  ordinary_data_hashes_as_plain_sha1();
  eight_at_once_masks_are_ubc_checks(argv[1]);
  collision_attacks_are_refused(argv[1]);
  git_libgit2_shutdown();
  if (failures) return 1;
  std::printf("ok\n");
  return 0;
}
