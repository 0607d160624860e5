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
 * the one its length asks. */
#ifndef AX_HEAP_COLLECTIONS_H
#define AX_HEAP_COLLECTIONS_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>

namespace ax {

// The stored ids of one read, and what judging them found.
struct HeapIdsJudged {
  // Asked: `n` stored values `stride` bytes apart, the file's addresses and lengths of
  // `addr_size` and `size_size` bytes, and the bytes of each item of a value.
  const unsigned char* ids = nullptr;
  size_t n = 0, stride = 0;
  unsigned addr_size = 8, size_size = 8;
  uint64_t item_size = 1;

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

// Judges `j` (its verdict set) for a file whose stored addresses start at `base` and whose
// allocations end at `end`, its bytes read through `read` (called with `file`). Runs under
// HDF5's lock, in a callback of the driver.
void judge_heap_ids(HeapIdsJudged& j, haddr_t base, haddr_t end, HeapBytesReader read, void* file);

// Judges `j` in the tracking driver of the file holding `id` (anything in the file), under
// HDF5's lock; its verdict stays kUnjudged for a file the driver does not track.
void judge_in_driver(hid_t id, HeapIdsJudged& j);

// The driver's part (tracked_driver.cpp): ask_judging has the tracking driver of the file
// holding `id` call judge_asked_heap_ids with its file, under HDF5's lock (false for a file
// it does not track), which judges what judge_in_driver asks, its bytes read through the
// driver as HDF5 reads them (bytes kept for a later write laid over, a file cut short
// refused).
bool ask_judging(hid_t id);
void judge_asked_heap_ids(H5FD_t* file);

}  // namespace ax

#endif /* AX_HEAP_COLLECTIONS_H */
