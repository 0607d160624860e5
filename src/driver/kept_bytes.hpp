// The bytes whose write a file owes, for the tracking driver (tracked_driver.cpp): what it
// keeps of writes that failed, or that it gathered to make later, by address, and the bound
// on what the process keeps in all.
//
// Under HDF5's lock, as the driver's callbacks are: no lock of its own.
#ifndef AX_KEPT_BYTES_HPP
#define AX_KEPT_BYTES_HPP

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace ax {

// One write owed.
struct KeptPiece {
  H5FD_mem_t type;
  uint64_t order;  // written again in the order they were first given
  std::vector<unsigned char> bytes;
  bool tried;  // false: gathered, never written yet
};

// A file's pieces, never overlapping; each counts towards the process's total.
class KeptBytes {
 public:
  using Pieces = std::map<haddr_t, KeptPiece>;

  KeptBytes() = default;
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() { clear(); }

  bool empty() const { return pieces_.empty(); }
  size_t bytes() const { return bytes_; }
  const Pieces& pieces() const { return pieces_; }

  // Forgets [addr, addr + size): newer bytes for it were given, or HDF5 freed it. False when
  // the part of a piece that lies outside could not be kept (no memory): those bytes are lost.
  bool forget(haddr_t addr, size_t size);
  // Keeps a piece (its range forgotten already); false when no memory can be had.
  bool keep(H5FD_mem_t type, haddr_t addr, size_t size, const void* buf, bool tried);
  // Lays the pieces over what a read of [addr, addr + size) found in the file.
  void lay_over(haddr_t addr, size_t size, void* buf) const;
  // Writes the pieces in the order given, up to the first write that fails, and forgets those
  // written: `write(type, addr, bytes, n)` writes (false when it failed) the first
  // `allocated(type, addr, size)` bytes of a piece (space HDF5 gave back since is no part of
  // the file). With `join`, pieces given one after the other that lie one after the other
  // (the superblock aside) go in one write. Whether the write that failed was the first try
  // of a piece (one gathered).
  template <class Allocated, class Write>
  bool write_out(bool join, Allocated allocated, Write write);
  void clear();

 private:
  // The pieces, in the order given; empty when no memory can be had for the list.
  std::vector<Pieces::iterator> in_order();
  // Where the run of pieces starting at owed[i] ends: the next that does not lie right after
  // the one before it, whole in allocated space (`allocated`), or is a superblock.
  template <class Allocated>
  size_t run_end(const std::vector<Pieces::iterator>& owed, size_t i, Allocated allocated) const;
  // The bytes of owed[i, j) one after the other, in `joined`; false when no memory.
  static bool join_run(const std::vector<Pieces::iterator>& owed, size_t i, size_t j,
                       std::vector<unsigned char>& joined);
  void erase(Pieces::iterator it);

  Pieces pieces_;
  size_t bytes_ = 0;
  uint64_t next_order_ = 0;
};

template <class Allocated>
size_t KeptBytes::run_end(const std::vector<Pieces::iterator>& owed, size_t i, Allocated allocated) const {
  auto whole = [&](Pieces::iterator it) {
    const KeptPiece& k = it->second;
    return k.type != H5FD_MEM_SUPER && allocated(k.type, it->first, k.bytes.size()) == k.bytes.size();
  };
  if (!whole(owed[i])) return i + 1;
  size_t j = i + 1;
  while (j < owed.size() && owed[j]->first == owed[j - 1]->first + owed[j - 1]->second.bytes.size() &&
         whole(owed[j]))
    j++;
  return j;
}

template <class Allocated, class Write>
bool KeptBytes::write_out(bool join, Allocated allocated, Write write) {
  const std::vector<Pieces::iterator> owed = in_order();
  std::vector<unsigned char> joined;
  for (size_t i = 0, j; i < owed.size(); i = j) {
    j = join ? run_end(owed, i, allocated) : i + 1;
    if (j > i + 1 && !join_run(owed, i, j, joined)) j = i + 1;
    const KeptPiece& first = owed[i]->second;
    const unsigned char* bytes = j > i + 1 ? joined.data() : first.bytes.data();
    const size_t n = j > i + 1 ? joined.size() : allocated(first.type, owed[i]->first, first.bytes.size());
    if (n > 0 && !write(first.type, owed[i]->first, bytes, n)) {
      bool first_try = false;
      for (size_t k = i; k < j; k++) first_try |= !std::exchange(owed[k]->second.tried, true);
      return first_try;
    }
    for (size_t k = i; k < j; k++) erase(owed[k]);
  }
  return false;
}

// Whether the process may keep `size` bytes more outside a writing-out: all files together
// keep no more than the bound.
bool kept_bound_allows(size_t size);
// Sets the bound; returns the one it had.
size_t set_kept_bound(size_t bytes);

}  // namespace ax

#endif  // AX_KEPT_BYTES_HPP
