// Positional reads of the file HDF5 reads a dataset from, for the direct reads: exactly the
// stored bytes a read decodes, read through HDF5's own descriptor (a positional read moves
// no file offset that HDF5 relies on) into a buffer the thread keeps. Nothing of the file is
// mapped, so a file cut short by another process makes a read come back short, never a
// signal.
#pragma once
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataset_facts.hpp"

namespace ax::direct {

// What reading stored bytes found, besides 0: the bytes are not there as HDF5 placed them
// (a damaged address: the read goes through HDF5, which says why), or the file ended before
// bytes that HDF5 placed within it (cut short by another process: the read fails).
constexpr int kReadFailed = -1;
constexpr int kCutShort = -52;

// Reads `len` bytes at HDF5 address `addr` of the file of `dataset_id` (`file`, its facts)
// into buf: 0, kReadFailed or kCutShort.
int read_stored(hid_t dataset_id, const FileFacts& file, haddr_t addr, size_t len, void* buf);

// Byte ranges of one stored object (offsets from its address), taken in increasing order and
// read in as few positional reads as their gaps allow, each into its place in a buffer as
// large as the object: the bytes between ranges are left as they were. A range may name the
// first of the items read in turn (the blocks of a chunk) that needs it, so that each is read
// just before that item is used and is still in cache then.
class RangeReads {
 public:
  void clear() {
    ranges_.clear();
    bytes_ = 0;
    next_ = 0;
  }
  // [from, to), needed from item n on (n never decreases from one call to the next).
  void add(uint64_t from, uint64_t to, int64_t n = 0);
  uint64_t bytes() const { return bytes_; }
  // Reads the ranges that item n is the first to need; called for n = 0, 1, ... in turn:
  // 0, kReadFailed or kCutShort.
  int read_for(int64_t n, hid_t dataset_id, const FileFacts& file, haddr_t addr, uint8_t* buf);

 private:
  // Ranges closer than kGap are read together, as one read of at most kMaxRead bytes: a
  // positional read costs about as much as copying kGap bytes, and what one read brings
  // should still be in cache when it is used.
  static constexpr uint64_t kGap = 4096;
  static constexpr uint64_t kMaxRead = (uint64_t)256 << 10;
  struct Range {
    uint64_t from, to;
    int64_t first;  // the first item that needs it
  };
  std::vector<Range> ranges_;
  uint64_t bytes_ = 0;
  size_t next_ = 0;  // the first range read_for has not read
};

// Runs of one stored object (offsets from its address), taken in increasing order, each read
// straight into its own place in memory: one positional read for runs whose gaps are small,
// the bytes of those gaps going to a scratch block, so that no byte is copied twice.
class ScatterReads {
 public:
  void clear() { runs_.clear(); }
  // `len` bytes from offset `from` into `to`, after every run added before.
  void add(uint64_t from, uint64_t len, void* to) { runs_.push_back(Run{from, len, to}); }
  // 0, kReadFailed or kCutShort.
  int read(hid_t dataset_id, const FileFacts& file, haddr_t addr) const;
  // Where the object's first `len` bytes go when they are the only run, else null.
  void* only_run(uint64_t len) const {
    return runs_.size() == 1 && runs_[0].from == 0 && runs_[0].len == len ? runs_[0].to : nullptr;
  }

 private:
  // Gaps up to this are read through into the scratch block (see RangeReads).
  static constexpr uint64_t kGap = 4096;
  struct Run {
    uint64_t from, len;
    void* to;
  };
  std::vector<Run> runs_;
};

// A buffer for stored bytes that each thread keeps from one read to the next (fresh memory
// costs a page fault per page, read after read), lent to one user at a time: a second one
// on the same thread, or one wanting more than is worth keeping, gets a buffer of its own.
class StoredBytes {
 public:
  StoredBytes();
  ~StoredBytes();
  StoredBytes(const StoredBytes&) = delete;
  StoredBytes& operator=(const StoredBytes&) = delete;
  // At least len bytes (their contents are not kept), or null when memory cannot be had.
  uint8_t* reserve(size_t len);

 private:
  bool kept_;  // the thread's own buffer
  uint8_t* own_ = nullptr;
  size_t own_len_ = 0;
};

}  // namespace ax::direct
