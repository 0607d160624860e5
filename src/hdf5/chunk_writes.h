/* Stored chunks written as they are, with the filter mask they are stored with.
 *
 * HDF5 1.10 rewrites a chunk of unchanged size in place and keeps the filter mask it had, so
 * a chunk written with another mask over one of the same size would be read back through the
 * wrong filters; and it keeps the mask the chunk had before any direct write for the reads
 * that follow in the session. Every direct chunk write goes through ax_write_chunk instead.
 *
 * A plain function with C linkage: it never raises and touches no interpreter object. */
#ifndef AX_CHUNK_WRITES_H
#define AX_CHUNK_WRITES_H

#include <hdf5.h>
#include <stdint.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* H5Dwrite_chunk(dataset_id, H5P_DEFAULT, filters, offset, nbytes, buf), leaving the chunk
 * recorded with `filters`. An offset that names no chunk within the extent (ax_chunk_at) is
 * refused before anything is written. When the dataset has filters and a chunk of exactly
 * nbytes is stored at offset, a chunk of another size (and the same mask) is written there
 * first, which HDF5 records anew; and once written, or refused, another chunk is looked up, so that HDF5
 * forgets what it kept of this one. Costs a look at the dataset's pipeline and two lookups of
 * chunks. HDF5's result; a refusal's account stays on HDF5's error stack. */
AX_EXPORT herr_t ax_write_chunk(hid_t dataset_id, uint32_t filters, const hsize_t *offset, size_t nbytes,
                                const void *buf);

#ifdef __cplusplus
}
#endif

#endif /* AX_CHUNK_WRITES_H */
