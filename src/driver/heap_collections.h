/* Stored heap ids judged against the global heap collections they name, for the tracking
 * driver (tracked_driver.cpp), before HDF5 follows them (heap_ids.h asks).
 *
 * A variable-length value is stored as a heap id: its length (items), the address of a
 * global heap collection and the index of an object in it. HDF5 1.10 reads the collection
 * (as raw data: the driver cannot tell it from a dataset's bytes), walks its objects by the
 * sizes they state, and then copies the object the index names into a buffer sized by the
 * length. It trusts all of it: an object of size 0 with index 0 (the free space) never moves
 * its walk on, and it loops for ever; an object that runs past the collection's end, an index
 * no object has, or an object longer than the length asks make it read or write past its
 * buffers; an index whose object is missing or shorter gives zeros or the bytes of the value
 * read before. A collection whose write was torn (a disk that filled part-way through it)
 * holds exactly such bytes, and so does a file damaged otherwise.
 *
 * So each collection a read names is walked here first, over the bytes HDF5 would read, once
 * per read however many values it holds, and each id must name an object of it whose size is
 * the one its length asks.
 *
 * In a file open for writing, HDF5 holds the collections it changed in its cache until it
 * writes them out: one it made lies nowhere in the file yet (or over bytes space once freed
 * held), and one it grew or gave an object back of differs from the file's bytes. The
 * package tells the driver each object a write of it made or gave back (HeapChanges), and an
 * id naming a collection so changed is judged by what HDF5 holds, never by the file's stale
 * bytes. Reads so never write. */
#ifndef AX_HEAP_COLLECTIONS_H
#define AX_HEAP_COLLECTIONS_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace ax {

// The collections HDF5 changed in its cache since the file opened and has not written out
// since, by their address as stored: each object made (its size) or given back. A collection
// whose object 1 HDF5 made is taken for one HDF5 made, which holds no object but those told:
// HDF5 gives index 1 to the first object of a new collection, and else only in a collection
// that used up every index (whose other objects are then refused, never trusted). Kept by the
// driver per open file, under HDF5's lock.
class HeapChanges {
 public:
  static constexpr uint64_t kGivenBack = UINT64_MAX;
  struct Collection {
    bool made = false;
    std::unordered_map<uint64_t, uint64_t> objects;  // index: size, or kGivenBack
  };
  // False when memory ran out: what HDF5 holds is known no more, and every judging fails.
  bool told(haddr_t addr, uint64_t index, uint64_t size);
  // The `size` bytes of `buf` at `addr` (as the driver gets it; stored addresses start at
  // `base`) read back from the file from now on (written, or kept): when HDF5 wrote out a
  // collection (whole, at its address), the file holds what HDF5 holds of it.
  void wrote(haddr_t addr, haddr_t base, size_t size, const void* buf) {
    if (!changed_.empty() && size >= 16 && addr >= base && std::memcmp(buf, "GCOL\1", 5) == 0)
      changed_.erase(addr - base);
  }
  const Collection* find(haddr_t addr) const {
    if (changed_.empty()) return nullptr;
    auto it = changed_.find(addr);
    return it == changed_.end() ? nullptr : &it->second;
  }
  bool lost() const { return lost_; }

 private:
  std::unordered_map<haddr_t, Collection> changed_;
  bool lost_ = false;
};

// The stored ids of one read, and what judging them found.
struct HeapIdsJudged {
  // Asked: `n` stored values `stride` bytes apart, the file's addresses and lengths of
  // `addr_size` and `size_size` bytes, and the bytes of each item of a value.
  const unsigned char* ids = nullptr;
  size_t n = 0, stride = 0;
  unsigned addr_size = 8, size_size = 8;
  uint64_t item_size = 1;
  // What is asked: a judging; a judging whose ids, sound, HDF5 is about to give their objects
  // back of (a value replaced); or news for the driver's HeapChanges: the ids name objects
  // HDF5 made, or gave back.
  enum Asked { kJudge, kJudgeGivingBack, kMade, kGivenBack } asked = kJudge;

  // Found.
  enum Verdict {
    kUnjudged,    // the file is not one the driver tracks
    kSound,       // every id names an object of its length
    kDamaged,     // a collection named cannot be walked (or is none)
    kNoObject,    // an id names no object of its collection
    kWrongSize,   // an id names an object of another size than its length asks
    kUnreadable,  // a collection could not be read (HDF5's error stack says why)
    kNoMemory,
  } verdict = kUnjudged;
  uint64_t element = 0;     // the first value found wanting, in the order of the read
  haddr_t collection = 0;   // its collection's address, as stored
  uint64_t size = 0;        // kDamaged: the collection's size, as its header states it
  uint64_t bad_at = 0;      //   the offset of the object that stops its walk (0: its header)
  uint64_t bad_size = 0;    //   the size that object states
  uint64_t index = 0;       // kNoObject, kWrongSize: the index the id names
  uint64_t stored = 0;      // kWrongSize: the bytes of that object
  uint64_t wanted = 0;      //   the bytes the id's length asks
};

// Reads [addr, addr + size) of the file (addresses as the driver gets them) as HDF5 would
// see it: false when it cannot, with HDF5's error stack saying why.
using HeapBytesReader = bool (*)(void* file, haddr_t addr, size_t size, void* buf);

// Does what `j` asks (its verdict set) for a file whose stored addresses start at `base` and
// whose allocations end at `end`, its bytes read through `read` (called with `file`), and
// whose collections HDF5 changed are in `changes`. Runs under HDF5's lock, in a callback of
// the driver.
void judge_heap_ids(HeapIdsJudged& j, haddr_t base, haddr_t end, HeapBytesReader read, void* file,
                    HeapChanges& changes);

// Judges `j` in the tracking driver of the file holding `id` (anything in the file), under
// HDF5's lock; its verdict stays kUnjudged for a file the driver does not track.
void judge_in_driver(hid_t id, HeapIdsJudged& j);

// The driver's part (tracked_driver.cpp): ask_judging has the tracking driver of the file
// holding `id` call judge_asked_heap_ids with its file, under HDF5's lock (false for a file
// it does not track), which judges what judge_in_driver asks, its bytes read through the
// driver as HDF5 reads them (bytes kept for a later write laid over, a file cut short
// refused).
bool ask_judging(hid_t id);
void judge_asked_heap_ids(H5FD_t* file, HeapChanges& changes);

}  // namespace ax

#endif /* AX_HEAP_COLLECTIONS_H */
