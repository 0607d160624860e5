/* Where a stored chunk lies, found by its coordinates.
 *
 * HDF5 1.10 answers that (H5Dget_chunk_info_by_coord) by walking its chunk index from the
 * first entry up to the chunk, so a reader asking for every chunk in turn walks the index
 * quadratically. HDF5 finds a chunk it reads by a lookup instead (logarithmic in the chunks
 * stored): the chunk's stored size is asked that way, and so is its place and filter mask,
 * by a direct read of it that the file driver notes and does not make (tracked_driver.h).
 * Files the driver does not track, and anything HDF5 refuses on that way, are asked through
 * the walk, which gives the same answer.
 *
 * A plain function with C linkage: it never raises and touches no interpreter object. */
#ifndef AX_CHUNK_INFO_H
#define AX_CHUNK_INFO_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As H5Dget_chunk_info_by_coord(dataset_id, offset, filter_mask, addr, size): the filter
 * mask, address and stored size of the chunk whose first element is at `offset` (one value
 * per dimension), *addr HADDR_UNDEF (and *size 0) when it is not stored. HDF5's result; a
 * failure's account stays on HDF5's error stack. */
AX_EXPORT herr_t ax_chunk_info(hid_t dataset_id, const hsize_t *offset, unsigned *filter_mask, haddr_t *addr,
                               hsize_t *size);

#ifdef __cplusplus
}
#endif

#endif /* AX_CHUNK_INFO_H */
