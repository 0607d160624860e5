/* Hyperslab reads of array datasets that can decode Blosc2 chunks, or copy the chunks of
 * datasets without filters, straight from the file.
 *
 * When every step is 1 and the dataset qualifies, each touched chunk is opened in the file
 * as a B2ND frame and only the part inside the slice is decoded, or, without filters, the
 * part is copied out of the chunk; anything else (another driver, another pipeline, a type
 * conversion, an unwritten or odd chunk, any Blosc2 failure) goes through HDF5's ordinary
 * hyperslab read, which always gives the same bytes.
 *
 * Plain functions with C linkage; they never raise and touch no interpreter object, so
 * they may run with the interpreter lock released. */
#ifndef AX_H5ARRAY_OPT_H
#define AX_H5ARRAY_OPT_H

#include <hdf5.h>
#include <stdbool.h>
#include <stdint.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads start..stop (exclusive) by step per dimension into data, row-major, in the
 * memory type. Returns 0, or the code of the step that failed:
 *   -1 dataspace, -2 rank, -3 extents, -4 a stop beyond its extent (after printing
 *   "Asking for a range of rows exceeding the available ones!."), -5 closing the
 *   dataspace after a direct read, -6 the hyperslab selection (a step of 0 included),
 *   -7 memory dataspace, -8 the read, -9 and -10 closing the dataspaces, -11 the read
 *   of a rank-0 dataset.
 * blosc2_support allows the direct path for Blosc2 chunks; BLOSC2_FILTER set to a
 * non-zero integer forbids it. Neither governs datasets without filters, whose chunks are
 * copied directly when that costs less than HDF5's own read. */
AX_EXPORT int H5ARRAYOreadSlice(const char *filename, bool blosc2_support, hid_t dataset_id,
                                hid_t type_id, const hsize_t *start, const hsize_t *stop,
                                const hsize_t *step, void *data);

/* The direct path alone: start..stop (steps of 1) into data, whose shape is stop - start.
 * type_id is the memory type the caller wants; the stored bytes are delivered only when
 * the stored type equals it. Returns 0 or a negative code:
 *   -1 dataspace, -2 creation property list, -3 not a chunked dataset whose only filter
 *   is Blosc2 with at least 3 client values, -4 closing the property list, -6 the file is
 *   not one the direct path can read (not the sec2 driver), -7 stored and memory types
 *   differ, -51 a chunk could not be read directly (or the file ended before it: HDF5's
 *   error stack then says so), -8 closing the dataspace. The stored bytes are read from
 *   the file HDF5 holds open; filename names it in trace lines. */
AX_EXPORT int get_blosc2_slice(const char *filename, hid_t dataset_id, hid_t type_id, int rank,
                               const hsize_t *start, const hsize_t *stop, void *data);

/* Decodes part_start..part_stop (within the chunk) of the chunk that HDF5 lists at
 * chunk_index of its chunk index (H5Dget_chunk_info with space_id, the dataset's
 * dataspace) into part_data, an array of part_shape and part_size bytes. chunk_shape must
 * be the dataset's chunk shape, and the dataset must qualify as for get_blosc2_slice.
 * 0 or -1 (HDF5's error stack says so when the file ended before the chunk). */
AX_EXPORT int read_chunk_slice_b2nd(const char *filename, hid_t dataset_id, hid_t space_id,
                                    hsize_t chunk_index, int rank, const hsize_t *chunk_shape,
                                    const hsize_t *part_shape, const hsize_t *part_start,
                                    const hsize_t *part_stop, int64_t part_size,
                                    void *part_data);

/* Forgets what the direct reads keep of the dataset, and of its file once no other open
 * dataset of it is kept: called by whoever closes a dataset, just before it closes it. */
AX_EXPORT void forget_dataset(hid_t dataset_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_H5ARRAY_OPT_H */
