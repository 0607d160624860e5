/* Whether bytes the tracking driver (tracked_driver.cpp) drops at a close are bytes a reader
 * of the file would miss.
 *
 * A close that cannot write drops what it could not, and the file has lost data only where
 * what it holds reads differently from what was dropped. Bytes that differ may still read
 * alike:
 * - a superblock of version 0 or 1 holds consistency flags, which HDF5 sets while the file is
 *   open for writing, clears at its close, and never reads; and the end of the file, which
 *   may name a larger end than the one dropped (space freed at the file's end, the file not
 *   cut) as long as the file is that long;
 * - a chunk of a version 1 object header (which has no checksum) holds null messages, whose
 *   bodies no reader looks at: a chunk whose write a full disk cut inside one (messages
 *   removed, those left moved up) reads as the chunk dropped.
 * HDF5 writes each of these as a write of its own, with its kind, when the driver does not
 * gather metadata into larger writes. */
#ifndef AX_DROPPED_BYTES_H
#define AX_DROPPED_BYTES_H

#include <hdf5.h>

#include <cstddef>

namespace ax {

// Whether `found`, what the file holds, and `meant`, the `n` bytes of kind `type` HDF5 wrote
// at the same place and the driver drops, differ in anything a reader uses; `file_end` is the
// length of the file. True when unsure (no memory to judge, bytes that do not parse).
bool dropped_bytes_matter(H5FD_mem_t type, const unsigned char* found, const unsigned char* meant, size_t n,
                          haddr_t file_end);

}  // namespace ax

#endif /* AX_DROPPED_BYTES_H */
