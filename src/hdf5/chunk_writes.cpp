// Direct chunk writes that leave the chunk recorded with the mask they give.
#include "chunk_writes.h"

#include <cstdlib>

#include "chunk_info.h"
#include "h5handle.hpp"

namespace {

// The bytes stored for the chunk at offset; 0 when none are.
hsize_t stored_size(hid_t dataset_id, const hsize_t* offset) {
  hsize_t stored = 0;
  ax::QuietErrors quiet;  // no chunk stored there yet is no failure
  return H5Dget_chunk_storage_size(dataset_id, offset, &stored) < 0 ? 0 : stored;
}

// HDF5 1.10 keeps what it found of the chunk it looked up last, and a direct write leaves
// there the mask the chunk was looked up with (the one it had before, or none when it was new
// or in HDF5's chunk cache), which the reads and partial writes of it then use until HDF5
// looks another chunk up in its index. A chunk in the chunk cache is looked up there instead,
// so another chunk is looked up that the cache cannot hold: one wholly past the extent, along
// a dimension whose maximum extent has room for it; else, the grid being full, a neighbour
// read through H5Dread_chunk, which drops it from the cache first; else (a dataset of one
// chunk, whose index is no grid to step out of) the next along the first dimension.
void forget_last_lookup(hid_t dataset_id, hid_t dcpl, const hsize_t* offset) {
  hsize_t chunk[H5S_MAX_RANK], other[H5S_MAX_RANK], dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (rank <= 0 || !space || H5Sget_simple_extent_dims(space.get(), dims, maxdims) != rank) return;
  int past = -1, inside = -1;
  for (int i = 0; i < rank; i++) {
    other[i] = offset[i];
    hsize_t end = (dims[i] + chunk[i] - 1) / chunk[i] * chunk[i];
    if (end == offset[i]) end += chunk[i];
    if (past < 0 && (maxdims[i] == H5S_UNLIMITED || end < maxdims[i])) {
      past = i;
      other[i] = end;
    }
    if (inside < 0 && (offset[i] >= chunk[i] || offset[i] + chunk[i] < dims[i])) inside = i;
  }
  ax::QuietErrors quiet;  // no chunk stored there is no failure
  hsize_t stored = 0;
  if (past < 0 && inside >= 0) {
    const int i = inside;
    other[i] = offset[i] >= chunk[i] ? offset[i] - chunk[i] : offset[i] + chunk[i];
    // The size asked first writes the chunk out if the cache holds it changed: one that is
    // not stored then is read no further.
    if (H5Dget_chunk_storage_size(dataset_id, other, &stored) < 0) stored = 0;
    void* bytes = malloc(stored > 0 ? stored : 1);
    uint32_t mask = 0;
    if (bytes) H5Dread_chunk(dataset_id, H5P_DEFAULT, other, &mask, bytes);
    free(bytes);
  } else {
    if (past < 0) other[0] = offset[0] + chunk[0];
    H5Dget_chunk_storage_size(dataset_id, other, &stored);
  }
  H5Eclear2(H5E_DEFAULT);
}

// Whether the chunk stored at offset, `stored` bytes long, is recorded with `filters`: a rewrite
// of the same size and mask needs no new record, and making one frees the chunk's space before
// its bytes are written. Unknown (a failed read) counts as another mask.
bool stored_with(hid_t dataset_id, const hsize_t* offset, hsize_t stored, uint32_t filters) {
  void* bytes = malloc(stored);
  uint32_t mask = 0;
  const bool same = bytes && H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, bytes) >= 0 && mask == filters;
  free(bytes);
  H5Eclear2(H5E_DEFAULT);
  return same;
}

}  // namespace

extern "C" {

herr_t ax_write_chunk(hid_t dataset_id, uint32_t filters, const hsize_t* offset, size_t nbytes, const void* buf) {
  // HDF5 1.10 stores a chunk past the extent under another chunk's entry, or where no index
  // finds it.
  if (ax_chunk_at(dataset_id, offset) != 1) return -1;
  // A dataset without filters has its chunks recorded once, whatever size or mask a later
  // write gives them.
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  const bool filtered = dcpl && H5Pget_nfilters(dcpl.get()) > 0;
  const hsize_t stored = filtered && nbytes > 0 ? stored_size(dataset_id, offset) : 0;
  herr_t rc = 0;
  if (stored > 0 && stored == nbytes && !stored_with(dataset_id, offset, stored, filters)) {
    // One byte shorter (two bytes for a chunk of one): the bytes are replaced right after.
    static const uint8_t two[2] = {0, 0};
    rc = H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes > 1 ? nbytes - 1 : 2, nbytes > 1 ? buf : two);
  }
  if (rc >= 0) rc = H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes, buf);
  if (rc < 0) {
    // A refused write leaves the chunk looked up at space its chunk index never got: a later
    // lookup of it would believe that (reads fail, a write of it is stored there and never
    // indexed, a shrink takes another chunk out of the index).
    ax::KeepErrors keep;
    if (dcpl) forget_last_lookup(dataset_id, dcpl.get(), offset);
  } else if (filtered && (stored > 0 || filters != 0)) {
    // A new chunk is looked up with no mask: only another mask needs forgetting.
    forget_last_lookup(dataset_id, dcpl.get(), offset);
  }
  return rc;
}

}  // extern "C"
