// Direct chunk writes that leave the chunk recorded with the mask they give.
#include "chunk_writes.h"

#include "h5handle.hpp"

extern "C" {

herr_t ax_write_chunk(hid_t dataset_id, uint32_t filters, const hsize_t* offset, size_t nbytes, const void* buf) {
  hsize_t stored = 0;
  {
    ax::QuietErrors quiet;  // no chunk stored there yet is no failure
    if (H5Dget_chunk_storage_size(dataset_id, offset, &stored) < 0) stored = 0;
  }
  if (nbytes > 0 && stored == nbytes) {
    // One byte shorter (two bytes for a chunk of one): the bytes are replaced right after.
    static const uint8_t two[2] = {0, 0};
    if (H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes > 1 ? nbytes - 1 : 2, nbytes > 1 ? buf : two) <
        0)
      return -1;
  }
  return H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes, buf);
}

}  // extern "C"
