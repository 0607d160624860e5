// Where a stored chunk lies: see chunk_info.h.
#include "chunk_info.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dataset_facts.hpp"
#include "h5handle.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace {

// HDF5's address of the chunk whose bytes lie at file offset `offset` of the dataset's
// file: HDF5 1.10 counts its addresses from the end of the file's user block (later versions
// report chunk addresses from the file's start), which is kept with the open dataset. False
// when the user block is not known.
bool address_of(hid_t dataset_id, haddr_t offset, haddr_t* addr) {
#if H5_VERSION_GE(1, 14, 4)
  (void)dataset_id;
  *addr = offset;
  return true;
#else
  const auto d = ax::direct::open_dataset(dataset_id);
  const haddr_t userblock = d ? d->file().userblock : HADDR_UNDEF;
  if (userblock == HADDR_UNDEF || offset < userblock) return false;
  *addr = offset - userblock;
  return true;
#endif
}

// The chunk found by HDF5's lookups: 1 found (stored or not), 0 when this way cannot tell.
int looked_up(hid_t dataset_id, const hsize_t* offset, unsigned* filter_mask, haddr_t* addr, hsize_t* size) {
  ax::QuietErrors quiet;
  hsize_t stored = 0;
  if (H5Dget_chunk_storage_size(dataset_id, offset, &stored) < 0) return 0;
  if (stored == 0) {
    *filter_mask = 0;
    *addr = HADDR_UNDEF;
    *size = 0;
    return 1;
  }
  // HDF5 keeps a chunk under 4 GiB. The buffer takes the chunk should the file not be one
  // the driver tracks (then read for nothing); otherwise none of its pages is touched.
  if (stored > UINT32_MAX) return 0;
  std::unique_ptr<void, void (*)(void*)> buf(malloc((size_t)stored), free);
  if (!buf) return 0;
  uint32_t mask = 0;
  ax_raw_probe_begin();
  const herr_t rc = H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, buf.get());
  haddr_t at = HADDR_UNDEF;
  size_t len = 0;
  const bool caught = ax_raw_probe_end(&at, &len) != 0;
  if (rc < 0 || !caught || len != stored || !address_of(dataset_id, at, addr)) return 0;
  *filter_mask = mask;
  *size = stored;
  return 1;
}

}  // namespace

extern "C" int ax_chunk_at(hid_t dataset_id, const hsize_t* offset) {
  // The chunk shape is kept with the open dataset; the extent is asked each time, as another
  // object of the dataset may have changed it.
  hsize_t dims[H5S_MAX_RANK], chunk[H5S_MAX_RANK];
  const int rank = ax::direct::chunk_shape(dataset_id, chunk);
  if (rank < 0) return -1;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != rank) return -1;
  for (int i = 0; i < rank; i++) {
    if (offset[i] < dims[i] && chunk[i] > 0 && offset[i] % chunk[i] == 0) continue;
    H5Epush2(H5E_DEFAULT, "chunk_info.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_ARGS, H5E_BADRANGE,
             offset[i] < dims[i] ? "chunk offset %llu of dimension %d is not the first element of a chunk of %llu"
                                 : "chunk offset %llu of dimension %d lies past the dataset's extent of %llu",
             (unsigned long long)offset[i], i, (unsigned long long)(offset[i] < dims[i] ? chunk[i] : dims[i]));
    return 0;
  }
  return 1;
}

extern "C" herr_t ax_chunk_info(hid_t dataset_id, const hsize_t* offset, unsigned* filter_mask, haddr_t* addr,
                                hsize_t* size) {
  // An offset that names no chunk answers as a chunk never written does.
  const int at = ax_chunk_at(dataset_id, offset);
  if (at < 0) return -1;
  if (at == 0) {
    H5Eclear2(H5E_DEFAULT);
    *filter_mask = 0;
    *addr = HADDR_UNDEF;
    *size = 0;
    return 0;
  }
  if (looked_up(dataset_id, offset, filter_mask, addr, size)) return 0;
  return H5Dget_chunk_info_by_coord(dataset_id, offset, filter_mask, addr, size);
}
