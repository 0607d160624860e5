// Stored heap ids judged against the collections they name: see heap_collections.h.
#include "heap_collections.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace ax {

namespace {

// A collection: its signature and version 1, three reserved bytes, then its size in bytes,
// padded to 8; each object: its index (2 bytes), its count of references (2), four reserved
// bytes, then its size, padded to 8, its bytes following, padded to 8. Sizes take the file's
// length size; both headers take 16 bytes for any of them.
constexpr unsigned char kSignature[5] = {'G', 'C', 'O', 'L', 1};
constexpr uint64_t kHeader = 16, kObjectHeader = 16;
// Bytes read at a time as a collection is walked: HDF5 reads the first 4096 at once.
constexpr size_t kFirstRead = 4096, kWindow = size_t{64} << 10;
constexpr uint64_t kAbsent = UINT64_MAX;

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t little_endian(const unsigned char* p, unsigned n) {
  if (n == 8) return le64toh(load<uint64_t>(p));
  if (n == 2) return le16toh(load<uint16_t>(p));
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// The sizes of a collection's objects by index (kAbsent: no such object); index 0 (its free
// space) is never one.
using Objects = std::vector<uint64_t>;

// Walks the collection at `addr` (as stored) the way HDF5 will, into `objects`; kSound, or
// why not (with `j`'s account of it).
HeapIdsJudged::Verdict walk(HeapIdsJudged& j, haddr_t addr, haddr_t base, haddr_t end, HeapBytesReader read,
                            void* file, unsigned char* window, Objects& objects) {
  const haddr_t at = addr + base;
  j.size = 0;
  j.bad_at = 0;
  j.bad_size = 0;
  if (at < addr || at >= end || end - at < kHeader) return HeapIdsJudged::kDamaged;  // outside the file
  const uint64_t room_in_file = end - at;
  size_t from = 0, got = (size_t)std::min<uint64_t>(room_in_file, kFirstRead);  // window: [from, from + got)
  if (!read(file, at, got, window)) return HeapIdsJudged::kUnreadable;
  if (std::memcmp(window, kSignature, sizeof kSignature) != 0) return HeapIdsJudged::kDamaged;
  const uint64_t size = little_endian(window + 8, j.size_size);
  j.size = size;
  if (size < kHeader || size > room_in_file) return HeapIdsJudged::kDamaged;
  for (uint64_t next = kHeader;;) {
    const uint64_t room = size - next;
    if (room < kObjectHeader) return HeapIdsJudged::kSound;  // a tail HDF5 takes for free space
    if (next + kObjectHeader > from + got) {
      from = (size_t)next;
      got = (size_t)std::min<uint64_t>(room, kWindow);
      if (!read(file, at + next, got, window)) return HeapIdsJudged::kUnreadable;
    }
    const unsigned char* h = window + (next - from);
    const uint64_t index = little_endian(h, 2), osize = little_endian(h + 8, j.size_size);
    // The free space (index 0) counts its header in its size; an object is padded to 8.
    const uint64_t need = index == 0 ? osize : osize > room ? room + 1 : kObjectHeader + (osize + 7) / 8 * 8;
    if (need == 0 || need > room) {
      j.bad_at = next;
      j.bad_size = osize;
      return HeapIdsJudged::kDamaged;
    }
    if (index > 0) {
      if (index >= objects.size()) objects.resize(std::max<size_t>(index + 1, 2 * objects.size()), kAbsent);
      objects[index] = osize;  // HDF5 keeps the last object of an index
    }
    next += need;
  }
}

}  // namespace

namespace {
thread_local HeapIdsJudged* t_asked = nullptr;  // what judge_in_driver asks of the driver
}  // namespace

void judge_in_driver(hid_t id, HeapIdsJudged& j) {
  j.verdict = HeapIdsJudged::kUnjudged;
  t_asked = &j;
  ask_judging(id);
  t_asked = nullptr;
}

void judge_asked_heap_ids(H5FD_t* file) {
  if (!t_asked) return;
  const haddr_t end = file->cls->get_eoa(file, H5FD_MEM_DRAW);
  const HeapBytesReader read = [](void* f, haddr_t addr, size_t size, void* buf) {
    auto* g = static_cast<H5FD_t*>(f);
    return g->cls->read(g, H5FD_MEM_DRAW, H5P_DATASET_XFER_DEFAULT, addr, size, buf) >= 0;
  };
  judge_heap_ids(*t_asked, file->base_addr, end == HADDR_UNDEF ? 0 : end, read, file);
}

void judge_heap_ids(HeapIdsJudged& j, haddr_t base, haddr_t end, HeapBytesReader read, void* file) {
  try {
    // The bytes of a collection read at a time, kept by the thread between reads.
    thread_local std::unique_ptr<unsigned char[]> window;
    if (!window) window.reset(new unsigned char[kWindow]);
    std::unordered_map<haddr_t, Objects> walked;  // each collection named, walked once per read
    haddr_t last_addr = 0;
    const Objects* last = nullptr;
    const size_t len_at = 0, addr_at = 4, index_at = 4 + j.addr_size;
    for (size_t i = 0; i < j.n; i++) {
      const unsigned char* id = j.ids + i * j.stride;
      const haddr_t addr = little_endian(id + addr_at, j.addr_size);
      if (addr == 0) continue;  // no value stored: HDF5 reads nothing
      j.element = i;
      j.collection = addr;
      if (!last || addr != last_addr) {
        auto found = walked.find(addr);
        if (found == walked.end()) {
          Objects objects;
          const auto verdict = walk(j, addr, base, end, read, file, window.get(), objects);
          if (verdict != HeapIdsJudged::kSound) {
            j.verdict = verdict;
            return;
          }
          found = walked.emplace(addr, std::move(objects)).first;
        }
        last_addr = addr;
        last = &found->second;
      }
      const uint64_t index = little_endian(id + index_at, 4), length = little_endian(id + len_at, 4);
      j.index = index;
      if (index == 0 || index >= last->size() || (*last)[index] == kAbsent) {
        j.verdict = HeapIdsJudged::kNoObject;
        return;
      }
      uint64_t wanted;
      if (__builtin_mul_overflow(length, j.item_size, &wanted)) wanted = UINT64_MAX;  // no object holds that much
      if ((*last)[index] != wanted) {
        j.stored = (*last)[index];
        j.wanted = wanted;
        j.verdict = HeapIdsJudged::kWrongSize;
        return;
      }
    }
    j.verdict = HeapIdsJudged::kSound;
  } catch (const std::bad_alloc&) {
    j.verdict = HeapIdsJudged::kNoMemory;
  }
}

}  // namespace ax
