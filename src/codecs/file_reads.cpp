// Positional reads of a dataset's file: see file_reads.hpp.
#include "file_reads.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>

namespace ax::direct {

namespace {

// The end of HDF5's allocations in the file of dataset_id, or HADDR_UNDEF.
haddr_t allocated_end(hid_t dataset_id) {
  ax::QuietErrors quiet;
  ax::FileH file(H5Iget_file_id(dataset_id));
  haddr_t eoa = HADDR_UNDEF;
  if (!file || H5Fget_eoa(file.get(), &eoa) < 0) return HADDR_UNDEF;
  return eoa;
}

constexpr size_t kKeptMax = (size_t)8 << 20;  // bytes a thread keeps between reads

struct KeptBytes {
  uint8_t* p = nullptr;
  size_t len = 0;
  bool lent = false;
  KeptBytes() = default;
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() { free(p); }
};
thread_local KeptBytes kept_bytes;

// Grows a buffer to len bytes without keeping its contents. False when memory cannot be had.
bool grow(uint8_t*& p, size_t& have, size_t len) {
  if (len <= have) return true;
  free(p);
  p = static_cast<uint8_t*>(malloc(len ? len : 1));
  have = p ? len : 0;
  return p != nullptr;
}

// What a read that found the end of the file at `offset + len` means (see read_stored).
int ended(hid_t dataset_id, uint64_t offset, uint64_t len) {
  // Gone from a file HDF5 placed them in, or never within what HDF5 allocated (a damaged
  // address, which HDF5 reports itself).
  const haddr_t end = allocated_end(dataset_id);
  return end != HADDR_UNDEF && offset + len <= end ? kCutShort : kReadFailed;
}

// The file offset of HDF5 address addr, or false when it is no offset or len bytes from it
// are none.
bool file_offset(const FileFacts& file, haddr_t addr, uint64_t len, uint64_t* offset) {
  *offset = addr + file.base;
  return file.fd >= 0 && addr != HADDR_UNDEF && *offset >= addr && *offset <= (uint64_t)INT64_MAX &&
         len <= (uint64_t)INT64_MAX - *offset;
}

// Reads the n iovecs in turn from `offset` on, whatever each call returns short: 0,
// kReadFailed, or kCutShort after ended().
int preadv_all(hid_t dataset_id, int fd, struct iovec* iov, int n, uint64_t offset) {
  uint64_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  uint64_t at = offset;
  while (n > 0) {
    const ssize_t got = preadv(fd, iov, n, (off_t)at);
    if (got == 0) return ended(dataset_id, offset, total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kReadFailed;
    }
    at += (uint64_t)got;
    for (size_t left = (size_t)got; left > 0 && n > 0;) {
      if (left < iov->iov_len) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
        break;
      }
      left -= iov->iov_len;
      iov++;
      n--;
    }
    while (n > 0 && iov->iov_len == 0) {
      iov++;
      n--;
    }
  }
  return 0;
}

}  // namespace

int read_stored(hid_t dataset_id, const FileFacts& file, haddr_t addr, size_t len, void* buf) {
  uint64_t offset;
  if (!file_offset(file, addr, len, &offset)) return kReadFailed;
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(file.fd, out + done, len - done, (off_t)(offset + done));
    if (n > 0) {
      done += (size_t)n;
    } else if (n == 0) {
      return ended(dataset_id, offset, len);
    } else if (errno != EINTR) {
      return kReadFailed;
    }
  }
  return 0;
}

int ScatterReads::read(hid_t dataset_id, const FileFacts& file, haddr_t addr) const {
  static thread_local uint8_t gap_bytes[kGap];
  constexpr int kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
  struct iovec iov[kMaxIov];
  size_t i = 0;
  while (i < runs_.size()) {
    // One read: runs from i on while the gaps between them stay small.
    const uint64_t first = runs_[i].from;
    uint64_t end = first;
    int n = 0;
    for (; i < runs_.size() && n + 2 <= kMaxIov; i++) {
      const Run& r = runs_[i];
      if (r.from < end || (n > 0 && r.from - end > kGap)) break;
      if (r.from > end) iov[n++] = {gap_bytes, (size_t)(r.from - end)};
      iov[n++] = {r.to, (size_t)r.len};
      end = r.from + r.len;
    }
    if (n == 0) return kReadFailed;  // runs out of order
    uint64_t offset;
    if (!file_offset(file, addr + first, end - first, &offset)) return kReadFailed;
    const int rc = preadv_all(dataset_id, file.fd, iov, n, offset);
    if (rc != 0) return rc;
  }
  return 0;
}

void RangeReads::add(uint64_t from, uint64_t to, int64_t n) {
  if (from >= to) return;
  if (!ranges_.empty()) {
    Range& last = ranges_.back();
    if (from >= last.from && from <= last.to + kGap && to - last.from <= kMaxRead) {
      if (to > last.to) {
        bytes_ += to - last.to;
        last.to = to;
      }
      return;
    }
  }
  ranges_.push_back(Range{from, to, n});
  bytes_ += to - from;
}

int RangeReads::read_for(int64_t n, hid_t dataset_id, const FileFacts& file, haddr_t addr, uint8_t* buf) {
  for (; next_ < ranges_.size() && ranges_[next_].first <= n; next_++) {
    const Range& r = ranges_[next_];
    const int rc = read_stored(dataset_id, file, addr + r.from, (size_t)(r.to - r.from), buf + r.from);
    if (rc != 0) return rc;
  }
  return 0;
}

StoredBytes::StoredBytes() : kept_(!kept_bytes.lent) {
  if (kept_) kept_bytes.lent = true;
}

StoredBytes::~StoredBytes() {
  if (!kept_) {
    free(own_);
    return;
  }
  kept_bytes.lent = false;
  if (kept_bytes.len > kKeptMax) {
    free(kept_bytes.p);
    kept_bytes.p = nullptr;
    kept_bytes.len = 0;
  }
}

uint8_t* StoredBytes::reserve(size_t len) {
  if (kept_) return grow(kept_bytes.p, kept_bytes.len, len) ? kept_bytes.p : nullptr;
  return grow(own_, own_len_, len) ? own_ : nullptr;
}

}  // namespace ax::direct
