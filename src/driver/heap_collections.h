/* Global heap collections checked as HDF5 reads them, for the tracking driver
 * (tracked_driver.cpp).
 *
 * HDF5 1.10 reads a global heap collection (where variable-length values live) as raw data:
 * its metadata cache asks for the first 4096 bytes at the collection's address, then, once
 * the header told the collection's size, for the rest. It then walks the collection's
 * objects by the sizes they state, and trusts them: an object of size 0 with index 0 (the
 * free space) never moves the walk on, and HDF5 loops for ever; an object that runs past the
 * collection's end makes it read past its buffer. A collection whose write was torn (a disk
 * that filled part-way through it) holds exactly such bytes, so each collection is walked
 * here first, over the bytes HDF5 will see, and a read of one whose walk would not end at
 * its end is refused.
 *
 * Raw data that begins as a collection does (its signature and version) and walks so badly
 * is refused too: a copy of a torn collection stored as a dataset's bytes, which no writer
 * makes but by copying a damaged file's bytes. */
#ifndef AX_HEAP_COLLECTIONS_H
#define AX_HEAP_COLLECTIONS_H

#include <hdf5.h>

#include <cstddef>

namespace ax {

// Checks a read of raw data that `file` (any token of the open file) made of [addr, addr +
// size), as HDF5 will see it: true, or false with the account on HDF5's error stack when the
// bytes are (the start or the rest of) a global heap collection HDF5 could not walk. State
// is kept per thread between the two reads of one collection.
bool heap_read_sound(const void* file, haddr_t addr, size_t size, const void* buf);

}  // namespace ax

#endif /* AX_HEAP_COLLECTIONS_H */
