// Global heap collections checked as HDF5 reads them: see heap_collections.h.
#include "heap_collections.h"

#include "tracked_driver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The collection's header: signature, version 1, three reserved bytes, then its size in
// bytes (8 of them), padded to 8; each object's: its index, its count of references, four
// reserved bytes, then its size (8 bytes), its bytes following, padded to 8.
constexpr unsigned char kSignature[8] = {'G', 'C', 'O', 'L', 1, 0, 0, 0};
constexpr uint64_t kHeader = 16, kObjectHeader = 16;

uint64_t little_endian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// A collection walked as HDF5 will walk it, over the reads that bring it.
struct Walk {
  const void* file = nullptr;  // null: none under way
  haddr_t addr = 0;            // where the collection lies
  uint64_t size = 0;           // its size, as its header says
  uint64_t seen = 0;           // its bytes read so far
  uint64_t next = 0;           // where the next object's header starts
  uint64_t part_from = 0;      // `part` holds the bytes [part_from, seen) of a header a read cut
  unsigned char part[kObjectHeader] = {};
  uint64_t bad_at = 0, bad_size = 0;  // the object that stops the walk
};

thread_local Walk t_walk;

enum Step { kEnded, kMore, kDamaged };

// Walks on through the collection's bytes [w.seen, w.seen + n): kEnded when the objects end
// at its end, kMore when its next read is wanted, kDamaged when an object states a size
// that would never move HDF5's walk on, or would take it past the collection's end.
Step walk(Walk& w, const unsigned char* bytes, uint64_t n) {
  const uint64_t known = std::min(w.size, w.seen + n);
  auto at = [&](uint64_t off) { return off < w.seen ? w.part[off - w.part_from] : bytes[off - w.seen]; };
  for (;;) {
    if (w.size - w.next < kObjectHeader) return kEnded;  // the tail HDF5 takes for free space
    if (w.next + kObjectHeader > known) {
      // The bytes of the next header read so far, if any: the last object may reach past them.
      unsigned char cut[kObjectHeader];
      for (uint64_t off = w.next; off < known; off++) cut[off - w.next] = at(off);
      if (known > w.next) std::memcpy(w.part, cut, known - w.next);
      w.part_from = w.next;
      w.seen = known;
      return kMore;
    }
    unsigned char h[kObjectHeader];
    for (uint64_t i = 0; i < kObjectHeader; i++) h[i] = at(w.next + i);
    const uint64_t index = little_endian(h, 2), size = little_endian(h + 8, 8), room = w.size - w.next;
    // The free space (index 0) counts its header in its size; an object is padded to 8.
    const uint64_t need = index == 0 ? size : size > room ? room + 1 : kObjectHeader + (size + 7) / 8 * 8;
    if (need == 0 || need > room) {
      w.bad_at = w.next;
      w.bad_size = size;
      return kDamaged;
    }
    w.next += need;
  }
}

}  // namespace

namespace ax {

bool heap_read_sound(const void* file, haddr_t addr, size_t size, const void* buf) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  Walk& w = t_walk;
  Step step;
  if (w.file == file && addr == w.addr + w.seen && size == w.size - w.seen) {
    step = walk(w, bytes, size);  // the rest of the collection begun at the last read
  } else {
    w = Walk{};
    if (size < kHeader || std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return true;
    w.file = file;
    w.addr = addr;
    w.size = little_endian(bytes + 8, 8);
    w.next = kHeader;
    step = w.size < kHeader ? kEnded : walk(w, bytes, size);
  }
  if (step == kMore) return true;
  const Walk done = w;
  w = Walk{};
  if (step == kEnded) return true;
  H5Epush2(H5E_DEFAULT, "heap_collections.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_HEAP, H5E_CANTDECODE,
           "%s (the collection at address %llu of %llu bytes: its object at offset %llu states %llu bytes)",
           AX_DAMAGED_HEAP_TEXT, (unsigned long long)done.addr, (unsigned long long)done.size,
           (unsigned long long)done.bad_at, (unsigned long long)done.bad_size);
  return false;
}

}  // namespace ax

namespace {

herr_t find_damage(unsigned, const H5E_error2_t* e, void* found) {
  if (e->min_num == H5E_CANTDECODE && e->desc && std::strncmp(e->desc, AX_DAMAGED_HEAP_TEXT, sizeof AX_DAMAGED_HEAP_TEXT - 1) == 0)
    *static_cast<bool*>(found) = true;
  return 0;
}

}  // namespace

extern "C" int ax_damaged_heap_recorded(void) {
  bool found = false;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_damage, &found);  // leaves the stack as it is
  return found ? 1 : 0;
}
