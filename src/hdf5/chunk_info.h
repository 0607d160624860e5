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
 * per dimension), *addr HADDR_UNDEF (and *size 0) when it is not stored or `offset` names no
 * chunk (ax_chunk_at). HDF5's result; a failure's account stays on HDF5's error stack. */
AX_EXPORT herr_t ax_chunk_info(hid_t dataset_id, const hsize_t *offset, unsigned *filter_mask, haddr_t *addr,
                               hsize_t *size);

/* Whether `offset` (one value per dimension) is the first element of a chunk of the dataset
 * within its current extent: 1 when it is; 0 when it lies past the extent or off the chunk
 * grid along some dimension, with an account of that pushed on HDF5's error stack; -1 when
 * HDF5 cannot tell (a dataset not chunked), its account on HDF5's error stack. HDF5 1.10
 * looks a chunk up by its offset unchecked: past the extent its index answers with another
 * chunk's entry, with bytes that are no chunk, or reads past its own arrays. Every call that
 * hands HDF5 an offset from a caller asks this first. */
AX_EXPORT int ax_chunk_at(hid_t dataset_id, const hsize_t *offset);

#ifdef __cplusplus
}
#endif

#endif /* AX_CHUNK_INFO_H */
