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
  // The pieces, in the order given; empty when no memory can be had for the list.
  std::vector<Pieces::iterator> in_order();
  void erase(Pieces::iterator it);
  void clear();

 private:
  Pieces pieces_;
  size_t bytes_ = 0;
  uint64_t next_order_ = 0;
};

// Whether the process may keep `size` bytes more outside a writing-out: all files together
// keep no more than the bound.
bool kept_bound_allows(size_t size);
// Sets the bound; returns the one it had.
size_t set_kept_bound(size_t bytes);

}  // namespace ax

#endif  // AX_KEPT_BYTES_HPP
