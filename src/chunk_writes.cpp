// Direct chunk writes that leave the chunk recorded with the mask they give.
#include "chunk_writes.h"

#include "h5handle.hpp"

namespace {

// Whether the dataset has filters, whose mask then matters. HDF5 records a chunk of a
// dataset without filters once, whatever size a later write gives it.
bool filtered(hid_t dataset_id) {
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  return dcpl && H5Pget_nfilters(dcpl.get()) > 0;
}

// The bytes stored for the chunk at offset; 0 when none are.
hsize_t stored_size(hid_t dataset_id, const hsize_t* offset) {
  hsize_t stored = 0;
  ax::QuietErrors quiet;  // no chunk stored there yet is no failure
  return H5Dget_chunk_storage_size(dataset_id, offset, &stored) < 0 ? 0 : stored;
}

}  // namespace

extern "C" {

herr_t ax_write_chunk(hid_t dataset_id, uint32_t filters, const hsize_t* offset, size_t nbytes, const void* buf) {
  if (nbytes > 0 && filtered(dataset_id) && stored_size(dataset_id, offset) == nbytes) {
    // One byte shorter (two bytes for a chunk of one): the bytes are replaced right after.
    static const uint8_t two[2] = {0, 0};
    if (H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes > 1 ? nbytes - 1 : 2, nbytes > 1 ? buf : two) <
        0)
      return -1;
  }
  return H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes, buf);
}

}  // extern "C"
