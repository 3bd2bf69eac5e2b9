#include "history/store/codec.h"

#include <cstdint>
#include <cstring>

#include <git2/errors.h>
#include <git2/odb.h>
#include <git2/sys/errors.h>

#include "history/store/bounds.h"
#include "history/store/counters.h"

namespace gn::codec {

using pack_bounds::kIdLen;

Inflater::Inflater() { whole_ = libdeflate_alloc_decompressor(); }

Inflater::~Inflater() {
  if (whole_ != nullptr) libdeflate_free_decompressor(whole_);
  if (zs_state_ == 1) inflateEnd(&zs_);
}

bool Inflater::inflate_to(const PackSet::Pack& p, uint64_t off, uint64_t size, char* out) {
  if (off > p.pack_len - kIdLen) return false;
  return inflate_buffer(p.pack + off, static_cast<size_t>(p.pack_len - kIdLen - off), size, out);
}

bool Inflater::inflate_buffer(const unsigned char* in, size_t len, uint64_t size, char* out) {
  if (size > SIZE_MAX) return false;
  char none;
  if (size == 0) out = &none;  // never a null buffer, even when empty
  if (whole_ != nullptr) {
    // Without a count of bytes out, anything but exactly `size` is refused;
    // the stream's own end decides where it stops, as with zlib.
    size_t used = 0;
    if (libdeflate_zlib_decompress_ex(whole_, in, len, out, static_cast<size_t>(size), &used, nullptr) ==
        LIBDEFLATE_SUCCESS) {
      history::count_inflated(1, 0);
      return true;
    }
  }
  history::count_inflated(0, 1);
  return inflate_zlib(in, len, size, out);
}

bool Inflater::inflate_zlib(const unsigned char* in, size_t len, uint64_t size, char* out) {
  if (zs_state_ == 0) zs_state_ = inflateInit(&zs_) == Z_OK ? 1 : -1;
  if (zs_state_ != 1 || size > 0xffffffffu) return false;
  if (len > 0xffffffffu) len = 0xffffffffu;
  if (inflateReset(&zs_) != Z_OK) return false;
  // One byte more room than expected, so that a longer stream shows.
  unsigned char spare;
  zs_.next_in = const_cast<Bytef*>(in);
  zs_.avail_in = static_cast<uInt>(len);
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(size);
  int rc = ::inflate(&zs_, Z_FINISH);
  if (rc == Z_BUF_ERROR && zs_.avail_out == 0) {
    zs_.next_out = &spare;
    zs_.avail_out = 1;
    rc = ::inflate(&zs_, Z_FINISH);
  }
  return rc == Z_STREAM_END && zs_.total_out == size;
}

bool verify(const git_oid& id, git_object_t type, const char* data, size_t len) {
  git_oid actual;
  if (git_odb_hash(&actual, data, len, type) < 0) {
    git_error_clear();
    return false;
  }
  return git_oid_equal(&actual, &id) != 0;
}

namespace {

bool varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  unsigned shift = 0;
  while (true) {
    if (p >= end || shift > 63) return false;
    unsigned c = *p++;
    v |= uint64_t{c & 0x7f} << shift;
    shift += 7;
    if (!(c & 0x80)) return true;
  }
}

}  // namespace

bool delta_sizes(const unsigned char*& p, const unsigned char* end, uint64_t& src, uint64_t& dst) {
  return varint(p, end, src) && varint(p, end, dst) && dst <= pack_bounds::kMaxObjectSize;
}

bool apply_delta(const char* base, size_t base_len, const unsigned char* p, const unsigned char* end, char* out,
                 size_t out_len) {
  char* w = out;
  size_t left = out_len;
  while (p < end) {
    unsigned op = *p++;
    if (op & 0x80) {
      uint64_t off = 0, n = 0;
      for (int i = 0; i < 4; ++i) {
        if (op & (1u << i)) {
          if (p >= end) return false;
          off |= uint64_t{*p++} << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (op & (0x10u << i)) {
          if (p >= end) return false;
          n |= uint64_t{*p++} << (8 * i);
        }
      }
      if (n == 0) n = 0x10000;
      if (off > base_len || n > base_len - off || n > left) return false;
      std::memcpy(w, base + off, static_cast<size_t>(n));
      w += n;
      left -= static_cast<size_t>(n);
    } else if (op != 0) {
      if (op > static_cast<size_t>(end - p) || op > left) return false;
      std::memcpy(w, p, op);
      p += op;
      w += op;
      left -= op;
    } else {
      return false;
    }
  }
  return left == 0;
}

}  // namespace gn::codec
