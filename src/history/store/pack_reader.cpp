#include "history/store/pack_reader.h"

#include <cstring>

#include "history/store/bounds.h"
#include "history/store/codec.h"

namespace gn {

using pack_file::Head;
using pack_file::ofs_base;
using pack_file::read_head;

struct PackReader::Impl {
  std::shared_ptr<const PackSet> set;
  codec::Inflater codec;

  // Delta bases (and objects read, which older versions are often deltas
  // of), direct-mapped by pack position, within a byte budget. Once the
  // budget is reached a clock hand passing over the slots drops those not
  // used since it last passed (new ones would otherwise find no room, and
  // the cache would keep whatever filled it first).
  struct Slot {
    size_t pack = SIZE_MAX;
    uint64_t offset = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    bool used = false;
    // The id these bytes were checked against, when they were read as an
    // object (not only resolved as a delta base).
    bool checked = false;
    git_oid id{};
    codec::Bytes data;
  };
  size_t budget = 0;
  std::vector<Slot> slots;
  size_t hand = 0;
  // Scratch of one read, kept between reads.
  struct Link {
    size_t pack;
    uint64_t offset;
    uint64_t data;
    uint64_t size;
  };
  std::vector<Link> chain;
  codec::Bytes cur, delta, next;
  size_t cached = 0;  // the capacity of the buffers in occupied slots
  uint64_t spared = 0;

  size_t slot_of(size_t pack, uint64_t offset) const {
    return static_cast<size_t>(((offset * 0x9E3779B97F4A7C15ull) ^ pack) >> 32) & (slots.size() - 1);
  }
  Slot* lookup(size_t pack, uint64_t offset) {
    Slot& s = slots[slot_of(pack, offset)];
    if (s.pack != pack || s.offset != offset) return nullptr;
    s.used = true;
    return &s;
  }
  // Drops slots until `need` more bytes fit; false when they cannot.
  bool make_room(size_t need) {
    for (size_t steps = 0; cached + need > budget && steps < 2 * slots.size(); ++steps) {
      Slot& v = slots[hand];
      hand = (hand + 1) & (slots.size() - 1);
      if (v.pack == SIZE_MAX) continue;
      if (v.used) {
        v.used = false;
        continue;
      }
      cached -= v.data.capacity();
      v.pack = SIZE_MAX;
      codec::Bytes().swap(v.data);
    }
    return cached + need <= budget;
  }
  // The slot that took `data`, if any (when none, `data` is left as it was).
  Slot* put(size_t pack, uint64_t offset, git_object_t type, codec::Bytes&& data,
            const git_oid* checked = nullptr) {
    Slot& s = slots[slot_of(pack, offset)];
    if (s.pack != SIZE_MAX) cached -= s.data.capacity();
    s.pack = SIZE_MAX;
    if (data.capacity() > budget / 8 || !make_room(data.capacity())) {
      codec::Bytes().swap(s.data);
      return nullptr;
    }
    s.pack = pack;
    s.offset = offset;
    s.type = type;
    s.used = false;
    s.checked = checked != nullptr;
    if (checked != nullptr) s.id = *checked;
    // The slot's old buffer goes back to the caller for its next object:
    // a pass of many reads then allocates almost nothing.
    s.data.swap(data);
    cached += s.data.capacity();
    return &s;
  }

  bool read_whole(size_t pack, uint64_t off, const git_oid& id, std::vector<char>& data, git_object_t& type) {
    const PackSet::Pack& p = set->packs()[pack];
    Head h;
    if (!read_head(p, off, h) || h.type == GIT_OBJECT_OFS_DELTA || h.type == GIT_OBJECT_REF_DELTA) return false;
    git_object_t t = static_cast<git_object_t>(h.type);
    if (!codec.inflate_at(p, h.data, h.size, data) || !codec::verify(id, t, data.data(), data.size())) return false;
    type = t;
    return true;
  }

  bool read(const git_oid& id, std::vector<char>& data, git_object_t& type, bool check) {
    const codec::Bytes* bytes = view(id, type, check);
    if (bytes == nullptr) return false;
    data.assign(bytes->begin(), bytes->end());
    return true;
  }

  // The object's bytes where this reader holds them now (a slot, or its
  // scratch when no slot takes them): valid until its next read.
  const codec::Bytes* view(const git_oid& id, git_object_t& type, bool check) {
    size_t pack = 0;
    uint64_t off = 0;
    if (!set->find(id.id, pack, off)) return nullptr;
    chain.clear();
    const codec::Bytes* src = nullptr;
    Slot* src_slot = nullptr;
    bool src_cached = false;
    git_object_t t = GIT_OBJECT_INVALID;
    size_t at_pack = pack;
    uint64_t at = off;
    while (true) {
      if (Slot* s = lookup(at_pack, at)) {
        src_slot = s;
        src = &s->data;
        t = s->type;
        src_cached = true;
        break;
      }
      const PackSet::Pack& p = set->packs()[at_pack];
      Head h;
      if (!read_head(p, at, h)) return nullptr;
      if (h.type != GIT_OBJECT_OFS_DELTA && h.type != GIT_OBJECT_REF_DELTA) {
        if (!codec.inflate_at(p, h.data, h.size, cur)) return nullptr;
        src = &cur;
        t = static_cast<git_object_t>(h.type);
        break;
      }
      if (chain.size() >= pack_bounds::kMaxDeltaChain) return nullptr;
      chain.push_back(Link{at_pack, at, h.data, h.size});
      if (h.type == GIT_OBJECT_OFS_DELTA) {
        if (!ofs_base(at, h, at)) return nullptr;
      } else if (!set->find(h.base_id, at_pack, at)) {
        return nullptr;
      }
    }
    size_t src_pack = at_pack;
    uint64_t src_offset = at;
    for (size_t i = chain.size(); i-- > 0;) {
      const Link& l = chain[i];
      if (!codec.inflate_at(set->packs()[l.pack], l.data, l.size, delta)) return nullptr;
      if (!codec::apply(*src, delta, next)) return nullptr;
      if (!src_cached) put(src_pack, src_offset, t, std::move(cur));
      cur.swap(next);
      src = &cur;
      src_cached = false;
      src_pack = l.pack;
      src_offset = l.offset;
    }
    // A slot's bytes are this reader's own copy: once checked against an
    // id they are that object's bytes for as long as the slot holds them,
    // and the same id read from them needs no second check.
    bool checked_before = src_cached && chain.empty() && src_slot->checked && git_oid_equal(&src_slot->id, &id) != 0;
    if (check && checked_before) ++spared;
    if (check && !checked_before && !codec::verify(id, t, src->data(), src->size())) return nullptr;
    type = t;
    if (src_cached) {
      if (check && chain.empty()) {
        src_slot->checked = true;
        src_slot->id = id;
      }
      return src;
    }
    // Kept by a slot when one takes it (its old buffer comes back as the
    // scratch); else it stays in the scratch.
    if (Slot* s = put(src_pack, src_offset, t, std::move(cur), check ? &id : nullptr)) return &s->data;
    return &cur;
  }
};

PackReader::PackReader(std::shared_ptr<const PackSet> packs, size_t cache_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->set = std::move(packs);
  impl_->budget = cache_bytes;
  // A slot per half kilobyte of the budget, within bounds: a table larger
  // than a few hundred kilobytes costs more to clear than it saves, and
  // one with more slots than the packs have entries only costs memory.
  size_t n = 1024;
  size_t entries = impl_->set ? impl_->set->entries() : 0;
  while (n < 16384 && n * 512 < cache_bytes && n < entries) n *= 2;
  impl_->slots.resize(n);
}

PackReader::~PackReader() = default;

bool PackReader::read(const git_oid& id, std::vector<char>& data, git_object_t& type, bool check) {
  if (!impl_->set) return false;
  return impl_->read(id, data, type, check);
}

bool PackReader::view(const git_oid& id, git_object_t& type, const char*& data, size_t& len) {
  if (!impl_->set) return false;
  const codec::Bytes* bytes = impl_->view(id, type, true);
  if (bytes == nullptr) return false;
  data = bytes->data();
  len = bytes->size();
  return true;
}

uint64_t PackReader::checks_spared() const { return impl_->spared; }

bool PackReader::read_whole(size_t pack, uint64_t offset, const git_oid& id, std::vector<char>& data,
                            git_object_t& type) {
  if (!impl_->set || pack >= impl_->set->packs().size()) return false;
  return impl_->read_whole(pack, offset, id, data, type);
}

}  // namespace gn
