/* Homogeneous N-dimensional array datasets: append, write, read and describe, plus the
 * row readers used by the sorted and index arrays of column indexes.
 *
 * Plain functions with C linkage: 0 on success, -1 (or a negative step code) on failure.
 * Shape, offset and count arrays hold one element per dimension and stay the caller's.
 * Ranks above H5S_MAX_RANK, and a rank argument that differs from the dataset's, are refused. */
#ifndef AX_H5ARRAY_H
#define AX_H5ARRAY_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extends dimension extdim by dims_new[extdim] and writes the block there; on success
 * dims_orig[extdim] grows by the same amount. */
AX_EXPORT herr_t H5ARRAYappend_records(hid_t dataset_id, hid_t type_id, int rank,
                                       hsize_t *dims_orig, const hsize_t *dims_new,
                                       int extdim, const void *data);

/* Writes a hyperslab (start, step, count); rank 0 writes the scalar whole. Step codes:
 * -3 memory space, -4 dataset space, -5 selection, -6 write, -7 and -8 the closes. */
AX_EXPORT herr_t H5ARRAYwrite_records(hid_t dataset_id, hid_t type_id, int rank,
                                      const hsize_t *start, const hsize_t *step,
                                      const hsize_t *count, const void *data);

/* Reads nrows rows from start with step along the main dimension (extdim when positive,
 * else 0). */
AX_EXPORT herr_t H5ARRAYread(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t nrows,
                             hsize_t step, int extdim, void *data);

AX_EXPORT herr_t H5ARRAYreadSlice(hid_t dataset_id, hid_t type_id, const hsize_t *start,
                                  const hsize_t *stop, const hsize_t *step, void *data);

/* As H5ARRAYreadSlice; with notequal set (two-dimensional datasets only) reads the
 * columns of the selected row outside the requested column range. */
AX_EXPORT herr_t H5ARRAYreadIndex(hid_t dataset_id, hid_t type_id, int notequal,
                                  const hsize_t *start, const hsize_t *stop,
                                  const hsize_t *step, void *data);

AX_EXPORT herr_t H5ARRAYget_ndims(hid_t dataset_id, int *rank);

/* Class, current and maximum shapes (dims and maxdims hold the dataset's rank, as
 * H5ARRAYget_ndims gives it) and byte-order text (AX_BYTEORDER_LEN bytes). */
AX_EXPORT herr_t H5ARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t *dims,
                                 hsize_t *maxdims, H5T_class_t *super_class_id,
                                 char *byteorder);

/* -1, leaving dims_chunk alone, when the dataset is not chunked; -2 when its chunks do not
   have `rank` dimensions (a damaged description). */
AX_EXPORT herr_t H5ARRAYget_chunkshape(hid_t dataset_id, int rank, hsize_t *dims_chunk);

/* *status gets H5D_fill_value_t; value (one element of type_id) is written only for a
 * user-defined fill value. */
AX_EXPORT herr_t H5ARRAYget_fill_value(hid_t dataset_id, hid_t type_id, int *status,
                                       void *value);

/* ---- row readers of index arrays ----------------------------------------------------- */

/* Row irow, columns [start, stop) of a two-dimensional dataset. */
AX_EXPORT herr_t H5ARRAYOread_readSlice(hid_t dataset_id, hid_t type_id, hsize_t irow,
                                        hsize_t start, hsize_t stop, void *data);
/* Creates the reusable memory space (1, count) for the two readers below; the caller
 * closes it. A failed creation leaves a negative value in *mem_space_id. The row readers
 * refuse datasets of another rank than theirs (2, or 1 for H5ARRAYOreadSliceLR), and the
 * two below refuse a memory space that is not an open dataspace (0, closed, negative). */
AX_EXPORT herr_t H5ARRAYOinit_readSlice(hid_t dataset_id, hid_t *mem_space_id, hsize_t count);
AX_EXPORT herr_t H5ARRAYOread_readSortedSlice(hid_t dataset_id, hid_t mem_space_id,
                                              hid_t type_id, hsize_t irow, hsize_t start,
                                              hsize_t stop, void *data);
AX_EXPORT herr_t H5ARRAYOread_readBoundsSlice(hid_t dataset_id, hid_t mem_space_id,
                                              hid_t type_id, hsize_t irow, hsize_t start,
                                              hsize_t stop, void *data);
/* Elements [start, stop) of a one-dimensional dataset. */
AX_EXPORT herr_t H5ARRAYOreadSliceLR(hid_t dataset_id, hid_t type_id, hsize_t start,
                                     hsize_t stop, void *data);

#ifdef __cplusplus
}
#endif

#endif /* AX_H5ARRAY_H */
