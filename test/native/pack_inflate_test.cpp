// Pack entries are inflated in one call where their size is known, and a
// stream that way refuses is inflated by zlib as libgit2 does: on a table of
// good and damaged streams both ways give the same bytes or both refuse,
// and the counts show which way served. A pack read by our reader gives
// libgit2's bytes, and a damaged entry in it is refused where libgit2 fails;
// libgit2's own pack reads take the same two ways (counted by libgit2).
//
//   pack_inflate_test
#include <git2.h>
#include <git2/sys/errors.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "history/store/codec.h"
#include "history/store/counters.h"
#include "history/store/pack_file.h"
#include "history/store/pack_reader.h"
#include "libgit2_check.h"

extern "C" void git_packfile__thread_inflate_counts(uint64_t *whole, uint64_t *stream);

namespace {

using Bytes = std::vector<unsigned char>;

Bytes deflate_with(const Bytes &in, int level, int strategy) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::exit(2);
  Bytes out(deflateBound(&zs, in.size()) + 16);
  zs.next_in = const_cast<Bytef *>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::exit(2);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes text_like(size_t n, std::mt19937 &rng) {
  static const char *words[] = {"tree ", "blob ", "100644 ", "commit\n", "parent ", "author ", "a", "\0", "xyz"};
  Bytes b;
  while (b.size() < n) {
    const char *w = words[rng() % 9];
    size_t len = w[0] == '\0' ? 1 : std::strlen(w);
    b.insert(b.end(), w, w + len);
  }
  b.resize(n);
  return b;
}

Bytes noise(size_t n, std::mt19937 &rng) {
  Bytes b(n);
  for (auto &c : b) c = static_cast<unsigned char>(rng());
  return b;
}

struct Delta {
  uint64_t whole, stream;
};
Delta counts_since(const gn::history::StoreCounts &before) {
  gn::history::StoreCounts now = gn::history::store_counts();
  return {now.inflated_whole - before.inflated_whole, now.inflated_stream - before.inflated_stream};
}

// The module's way against zlib's alone on one stream, asked for `size`
// bytes. Answers whether the module's way took the one-call path.
bool same_as_zlib(gn::codec::Inflater &inf, const Bytes &stream, uint64_t size, const std::string &what,
                  bool *accepted = nullptr) {
  std::vector<char> a(size + 1, 'a'), b(size + 1, 'b');
  auto before = gn::history::store_counts();
  bool ours = inf.inflate_buffer(stream.data(), stream.size(), size, a.data());
  Delta d = counts_since(before);
  bool theirs = inf.inflate_zlib(stream.data(), stream.size(), size, b.data());
  expect(ours == theirs,
         what + ": " + (ours ? "accepted" : "refused") + " where zlib " + (theirs ? "accepts" : "refuses"));
  if (ours && theirs) expect(std::memcmp(a.data(), b.data(), size) == 0, what + ": bytes differ from zlib's");
  expect(d.whole + d.stream == 1, what + ": counted once");
  if (accepted != nullptr) *accepted = ours;
  return d.whole == 1;
}

void check_streams() {
  std::mt19937 rng(27);
  gn::codec::Inflater inf;
  struct Way {
    const char *name;
    int level, strategy;
  };
  const Way ways[] = {{"stored", 0, Z_DEFAULT_STRATEGY},
                      {"fast", 1, Z_DEFAULT_STRATEGY},
                      {"default", 6, Z_DEFAULT_STRATEGY},
                      {"best", 9, Z_DEFAULT_STRATEGY},
                      {"fixed codes", 6, Z_FIXED},
                      {"huffman only", 6, Z_HUFFMAN_ONLY},
                      {"rle", 6, Z_RLE}};
  const size_t sizes[] = {0, 1, 37, 4096, 70000};
  size_t whole = 0, cases = 0;
  for (const Way &w : ways) {
    for (size_t n : sizes) {
      for (int kind = 0; kind < 2; ++kind) {
        Bytes data = kind == 0 ? text_like(n, rng) : noise(n, rng);
        Bytes z = deflate_with(data, w.level, w.strategy);
        std::string name = std::string(w.name) + ", " + std::to_string(n) + (kind ? " random" : " text") + " bytes";
        // Good: the exact size, with anything after the stream (the next
        // entry in a pack) left unread.
        Bytes padded = z;
        for (int i = 0; i < 40; ++i) padded.push_back(static_cast<unsigned char>(rng()));
        std::vector<char> out(n + 1);
        expect(inf.inflate_buffer(padded.data(), padded.size(), n, out.data()) &&
                   std::memcmp(out.data(), data.data(), n) == 0,
               name + ": inflated");
        whole += same_as_zlib(inf, padded, n, name + " followed by other bytes");
        ++cases;
        // Of another size than asked, or cut short: both refuse.
        same_as_zlib(inf, z, n + 1, name + ", asked one more");
        if (n > 0) same_as_zlib(inf, z, n - 1, name + ", asked one less");
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, z.size() / 2, z.size() - 4, z.size() - 1}) {
          Bytes s(z.begin(), z.begin() + static_cast<long>(cut));
          same_as_zlib(inf, s, n, name + ", cut to " + std::to_string(cut) + " bytes");
        }
        // Damaged: every byte of short streams, a sample of long ones, with
        // one bit turned and with the byte replaced.
        size_t step = z.size() <= 64 ? 1 : z.size() / 48;
        for (size_t at = 0; at < z.size(); at += step) {
          for (int how = 0; how < 2; ++how) {
            Bytes s = padded;
            s[at] =
                how == 0 ? static_cast<unsigned char>(s[at] ^ (1u << (rng() % 8))) : static_cast<unsigned char>(rng());
            same_as_zlib(inf, s, n, name + ", byte " + std::to_string(at) + (how ? " replaced" : " bit turned"));
          }
        }
      }
    }
  }
  expect(whole == cases, "every good stream in one call: " + std::to_string(whole) + " of " + std::to_string(cases));

  // Headers zlib refuses, with a valid deflate body and check value behind.
  Bytes data = text_like(300, rng);
  Bytes z = deflate_with(data, 6, Z_DEFAULT_STRATEGY);
  auto with_header = [&](unsigned cmf, unsigned flg_bits) {
    Bytes s = z;
    s[0] = static_cast<unsigned char>(cmf);
    unsigned flg = flg_bits & 0xe0;  // level and dictionary bits; the check bits made to fit
    flg |= (31 - (cmf * 256 + flg) % 31) % 31;
    s[1] = static_cast<unsigned char>(flg);
    return s;
  };
  bool accepted = true;
  same_as_zlib(inf, with_header(0x88, 0), 300, "a window of 64 KiB", &accepted);
  expect(!accepted, "a window of 64 KiB is refused");
  same_as_zlib(inf, with_header(0x79, 0), 300, "compression method 9", &accepted);
  expect(!accepted, "compression method 9 is refused");
  same_as_zlib(inf, with_header(0x78, 0x20), 300, "a preset dictionary", &accepted);
  expect(!accepted, "a preset dictionary is refused");
  same_as_zlib(inf, with_header(0x18, 0), 300, "a window of 256 bytes", &accepted);
  expect(accepted, "a smaller window is read");
  Bytes check = z;
  check[check.size() - 1] ^= 1;
  same_as_zlib(inf, check, 300, "a wrong check value", &accepted);
  expect(!accepted, "a wrong check value is refused");
}

// ------------------------------------------------------------------ packs

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_pack(const std::string &dir) {
  // Objects made in one repository, packed into a second that has only the
  // pack (so libgit2 reads them from it too): blobs whole and as deltas of
  // each other, small and large.
  git_repository *src = nullptr;
  git_repository *dst = nullptr;
  check(git_repository_init(&src, (dir + "/src").c_str(), 1), "git_repository_init");
  check(git_repository_init(&dst, (dir + "/dst").c_str(), 1), "git_repository_init");
  std::mt19937 rng(2027);
  std::vector<git_oid> ids;
  Bytes base = text_like(200000, rng);
  for (int v = 0; v < 12; ++v) {
    Bytes b = base;
    for (int k = 0; k < 20; ++k) b[rng() % b.size()] = static_cast<unsigned char>('A' + v);
    if (v % 3 == 0) b.resize(b.size() / (v + 1));
    git_oid id;
    check(git_blob_create_from_buffer(&id, src, b.data(), b.size()), "git_blob_create_from_buffer");
    ids.push_back(id);
  }
  for (int v = 0; v < 20; ++v) {
    Bytes b = text_like(10 + rng() % 300, rng);
    git_oid id;
    check(git_blob_create_from_buffer(&id, src, b.data(), b.size()), "git_blob_create_from_buffer");
    ids.push_back(id);
  }
  {
    // Noise: stored whole, its stream long enough to damage in the middle.
    Bytes b = noise(5000, rng);
    git_oid id;
    check(git_blob_create_from_buffer(&id, src, b.data(), b.size()), "git_blob_create_from_buffer");
    ids.push_back(id);
  }
  git_packbuilder *pb = nullptr;
  check(git_packbuilder_new(&pb, src), "git_packbuilder_new");
  for (const git_oid &id : ids) check(git_packbuilder_insert(pb, &id, nullptr), "git_packbuilder_insert");
  const std::string pack_dir = dir + "/dst/objects/pack";
  check(git_packbuilder_write(pb, pack_dir.c_str(), 0, nullptr, nullptr), "git_packbuilder_write");
  const std::string pack_name = pack_dir + "/pack-" + git_packbuilder_name(pb) + ".pack";
  git_packbuilder_free(pb);

  auto libgit2_reads = [&](const git_oid &id, std::string &bytes) {
    git_repository *r = nullptr;
    check(git_repository_open(&r, (dir + "/dst").c_str()), "git_repository_open");
    git_odb *odb = nullptr;
    check(git_repository_odb(&odb, r), "git_repository_odb");
    git_odb_object *o = nullptr;
    bool ok = git_odb_read(&o, odb, &id) == 0;
    if (ok) bytes.assign(static_cast<const char *>(git_odb_object_data(o)), git_odb_object_size(o));
    git_error_clear();
    git_odb_object_free(o);
    git_odb_free(odb);
    git_repository_free(r);
    return ok;
  };

  {
    auto packs = gn::PackSet::open(dir + "/dst/objects");
    expect(packs != nullptr, "the pack opens");
    if (packs == nullptr) return;
    gn::PackReader reader(packs, 1 << 20);
    auto before = gn::history::store_counts();
    uint64_t whole0, stream0, whole1, stream1;
    git_packfile__thread_inflate_counts(&whole0, &stream0);
    size_t same = 0;
    for (const git_oid &id : ids) {
      std::vector<char> data;
      git_object_t type;
      std::string theirs;
      if (reader.read(id, data, type) && libgit2_reads(id, theirs) && std::string(data.begin(), data.end()) == theirs)
        ++same;
    }
    Delta d = counts_since(before);
    git_packfile__thread_inflate_counts(&whole1, &stream1);
    expect(whole1 - whole0 >= ids.size() && stream1 == stream0,
           "libgit2 inflated the pack's entries in one call: " + std::to_string(whole1 - whole0) + " whole, " +
               std::to_string(stream1 - stream0) + " as a stream");
    expect(same == ids.size(), "every object read as libgit2 reads it: " + std::to_string(same));
    expect(d.whole >= ids.size() && d.stream == 0,
           "the pack's entries inflated in one call: " + std::to_string(d.whole) + " whole, " +
               std::to_string(d.stream) + " by zlib");
  }

  // One entry's stream damaged: our reader refuses it (zlib then confirms),
  // and libgit2 fails on it too; the others read as before.
  git_oid victim = ids.back();
  uint64_t offset = 0;
  {
    auto packs = gn::PackSet::open(dir + "/dst/objects");
    size_t k = 0;
    if (packs == nullptr || !packs->find(victim.id, k, offset)) {
      expect(false, "the damaged object's entry is found");
      return;
    }
    gn::pack_file::Head h;
    expect(gn::pack_file::read_head(packs->packs()[k], offset, h), "its header reads");
    offset = h.data;
  }
  std::string pack = read_file(pack_name);
  pack[offset + 2 + 500] ^= 0x10;
  write_file(pack_name, pack);
  std::string theirs;
  {
    uint64_t whole0, stream0, whole1, stream1;
    git_packfile__thread_inflate_counts(&whole0, &stream0);
    expect(!libgit2_reads(victim, theirs), "libgit2 fails on the damaged object");
    git_packfile__thread_inflate_counts(&whole1, &stream1);
    expect(stream1 > stream0, "libgit2 gave the damaged stream to zlib");
  }
  auto packs = gn::PackSet::open(dir + "/dst/objects");
  if (packs == nullptr) {
    expect(false, "the damaged pack opens");
    return;
  }
  gn::PackReader reader(packs, 0);
  std::vector<char> data;
  git_object_t type;
  auto before = gn::history::store_counts();
  expect(!reader.read(victim, data, type), "our reader refuses the damaged object");
  Delta d = counts_since(before);
  expect(d.stream >= 1, "the damaged stream was given to zlib");
  expect(reader.read(ids[5], data, type) && libgit2_reads(ids[5], theirs) &&
             std::string(data.begin(), data.end()) == theirs,
         "an intact object of the damaged pack reads as libgit2 reads it");
  git_repository_free(src);
  git_repository_free(dst);
}

}  // namespace

int main() {
  git_libgit2_init();
  check_streams();
  std::string dir = temp_dir("pack-inflate");
  check_pack(dir);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::printf("could not remove %s\n", dir.c_str());
  git_libgit2_shutdown();
  if (failures == 0) std::printf("pack inflate checks passed\n");
  return failures == 0 ? 0 : 1;
}
