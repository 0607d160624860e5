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

bool HeapChanges::told(haddr_t addr, uint64_t index, uint64_t size) {
  try {
    Collection& c = changed_[addr];
    if (index == 1 && size != kGivenBack) c.made = true;
    c.objects[index] = size;
    return true;
  } catch (const std::bad_alloc&) {
    lost_ = true;
    return false;
  }
}

namespace {
thread_local HeapIdsJudged* t_asked = nullptr;  // what judge_in_driver asks of the driver
}  // namespace

void judge_in_driver(hid_t id, HeapIdsJudged& j) {
  j.verdict = HeapIdsJudged::kUnjudged;
  t_asked = &j;
  ask_judging(id);
  t_asked = nullptr;
}

void judge_asked_heap_ids(H5FD_t* file, HeapChanges& changes) {
  if (!t_asked) return;
  const haddr_t end = file->cls->get_eoa(file, H5FD_MEM_DRAW);
  const HeapBytesReader read = [](void* f, haddr_t addr, size_t size, void* buf) {
    auto* g = static_cast<H5FD_t*>(f);
    return g->cls->read(g, H5FD_MEM_DRAW, H5P_DATASET_XFER_DEFAULT, addr, size, buf) >= 0;
  };
  judge_heap_ids(*t_asked, file->base_addr, end == HADDR_UNDEF ? 0 : end, read, file, changes);
}

namespace {

constexpr size_t kLenAt = 0, kAddrAt = 4;

// Tells `changes` of each object the ids of `j` name, made or given back.
void tell(HeapIdsJudged& j, HeapChanges& changes) {
  for (size_t i = 0; i < j.n; i++) {
    const unsigned char* id = j.ids + i * j.stride;
    const haddr_t addr = little_endian(id + kAddrAt, j.addr_size);
    if (addr == 0) continue;
    const uint64_t index = little_endian(id + kAddrAt + j.addr_size, 4), length = little_endian(id + kLenAt, 4);
    uint64_t size = HeapChanges::kGivenBack;
    if (j.asked == HeapIdsJudged::kMade && __builtin_mul_overflow(length, j.item_size, &size)) size = UINT64_MAX - 1;
    if (!changes.told(addr, index, size)) {
      j.verdict = HeapIdsJudged::kNoMemory;
      return;
    }
  }
  j.verdict = HeapIdsJudged::kSound;
}

// The objects of the collection at `addr` HDF5 reads: those it holds changed, else the file's.
struct Named {
  haddr_t addr = 0;
  const HeapChanges::Collection* changed = nullptr;
  const Objects* walked = nullptr;  // the file's, once walked
};

// Whether HDF5 changed the collection `c` (null: not) so that the size of its object `index`
// is known without the file: that size in `stored` then (kAbsent: none).
bool told_size(const HeapChanges::Collection* c, uint64_t index, uint64_t* stored) {
  if (!c) return false;
  const auto told = c->objects.find(index);
  if (told != c->objects.end())
    *stored = told->second == HeapChanges::kGivenBack ? kAbsent : told->second;
  else if (c->made)
    *stored = kAbsent;
  else
    return false;
  return true;
}

}  // namespace

void judge_heap_ids(HeapIdsJudged& j, haddr_t base, haddr_t end, HeapBytesReader read, void* file,
                    HeapChanges& changes) {
  if (j.asked == HeapIdsJudged::kMade || j.asked == HeapIdsJudged::kGivenBack) return tell(j, changes);
  if (changes.lost()) {
    j.verdict = HeapIdsJudged::kNoMemory;
    return;
  }
  try {
    // The bytes of a collection read at a time, kept by the thread between reads.
    thread_local std::unique_ptr<unsigned char[]> window;
    if (!window) window.reset(new unsigned char[kWindow]);
    std::unordered_map<haddr_t, Objects> walked;  // each collection named, walked once per read
    Named last;
    bool named = false;
    for (size_t i = 0; i < j.n; i++) {
      const unsigned char* id = j.ids + i * j.stride;
      const haddr_t addr = little_endian(id + kAddrAt, j.addr_size);
      if (addr == 0) continue;  // no value stored: HDF5 reads nothing
      j.element = i;
      j.collection = addr;
      if (!named || addr != last.addr) {
        last = Named{addr, changes.find(addr), nullptr};
        named = true;
      }
      const uint64_t index = little_endian(id + kAddrAt + j.addr_size, 4), length = little_endian(id + kLenAt, 4);
      j.index = index;
      uint64_t stored = kAbsent;
      if (!told_size(last.changed, index, &stored)) {
        if (!last.walked) {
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
          last.walked = &found->second;
        }
        if (index < last.walked->size()) stored = (*last.walked)[index];
      }
      if (index == 0 || stored == kAbsent) {
        j.verdict = HeapIdsJudged::kNoObject;
        return;
      }
      uint64_t wanted;
      if (__builtin_mul_overflow(length, j.item_size, &wanted)) wanted = UINT64_MAX;  // no object holds that much
      if (stored != wanted) {
        j.stored = stored;
        j.wanted = wanted;
        j.verdict = HeapIdsJudged::kWrongSize;
        return;
      }
    }
    j.verdict = HeapIdsJudged::kSound;
    if (j.asked == HeapIdsJudged::kJudgeGivingBack) tell(j, changes);
  } catch (const std::bad_alloc&) {
    j.verdict = HeapIdsJudged::kNoMemory;
  }
}

}  // namespace ax
