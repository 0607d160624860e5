/* Table datasets: one-dimensional, chunked, extendable datasets of compound records.
 *
 * Creation, appends, reads and writes by range or by coordinates, and removal of a run of
 * rows, plus the direct Blosc2 chunk paths that tables compressed with filter 32026 may take
 * around HDF5's pipeline. Plain functions with C linkage: they never raise, print nothing
 * but the BLOSC_TRACE lines of the direct paths, touch no interpreter object and may run
 * with the interpreter lock released. They return 0 (the maker: the dataset) or -1. */
#ifndef AX_H5TB_OPT_H
#define AX_H5TB_OPT_H

#include <hdf5.h>
#include <stdint.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the chunk readers need of a table: its record size, its rows per chunk and
 * (always null here) a table of chunk addresses. */
typedef struct chunk_op_rec {
  int32_t typesize;
  hsize_t chunkshape;
  haddr_t *addrs;
} chunk_op_rec;

AX_EXPORT hid_t H5TBOmake_table(hid_t loc_id, const char *name, const char *obversion,
                                hid_t type_id, hsize_t nrecords, hsize_t chunk_size,
                                hsize_t blocksize, const void *fill_data, int compress,
                                const char *complib, int shuffle, int fletcher32,
                                hbool_t track_times, hbool_t blosc2_support, const void *data);

AX_EXPORT int H5TBOappend_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                                  hsize_t start, hsize_t nrecords, const void *data);

/* Reads nrecords rows from start, directly (blosc2_support) or through HDF5. A read may make
 * HDF5 write out the chunks it caches: it is a writing-out (tracked_driver.h), so a write that
 * fails then is kept by the file driver and the read goes on; H5TBOread_elements alike. */
AX_EXPORT int H5TBOread_records(const char *filename, hbool_t blosc2_support, hid_t dataset_id,
                                hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                                chunk_op_rec chunk_op, void *data);

/* Rewrites rows in place, always through HDF5 (a raw rewrite of a stored chunk that HDF5
 * refuses would lose it): the Blosc2 flag is not used. */
AX_EXPORT int H5TBOwrite_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                                 hsize_t start, hsize_t nrecords, hsize_t step,
                                 const void *data);

AX_EXPORT int H5TBOread_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                                 const hsize_t *coords, void *data);

AX_EXPORT int H5TBOwrite_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                                  const hsize_t *coords, const void *data);

/* Moves the tail behind the run down in blocks of maxtuples rows, then shrinks the
 * dataset (table_removal.cpp). mem_type_id must be the stored type; maxtuples at least 1;
 * start + nrecords at most ntotal_records (other values give -1). All or nothing: a failure,
 * whether HDF5 refused a transfer or a write failed and the file driver kept it (the calling
 * thread's count of failed writes tells, see tracked_driver.h), puts back every row moved,
 * and gives -1 with the rows as they were (the extent may stay longer than ntotal_records
 * when shrinking it back could not be stored: the rows past it are no part of the table, and
 * the caller gives them back, see pending_extents.h); -2 when the rows moved could not all be
 * put back yet: the dataset keeps them, with a copy past the table's end, and what is left
 * to do is kept for the stored dataset, for H5TBOsettle_removal. A write of the final shrink
 * that failed is no failure of the removal, which is done: the file's flush reports it. */
AX_EXPORT int H5TBOdelete_records(const char *filename, hbool_t blosc2_support,
                                  hid_t dataset_id, hid_t mem_type_id, hsize_t ntotal_records,
                                  size_t src_size, chunk_op_rec chunk_op, hsize_t start,
                                  hsize_t nrecords, hsize_t maxtuples);

/* Finishes putting back the rows of a removal of the dataset that gave -2, if one is kept: 1
 * when none is left (an extent left longer is then kept as a failed append's, see
 * pending_extents.h), 0 when it failed again (HDF5's error stack tells why; it stays kept).
 * When one was kept, *nrows (when not null) gets the table's rows, those the dataset shows
 * without the copy past its end. Kept by the module that links this family, for the stored
 * dataset (any identifier of it); the caller holds the table's lock. */
AX_EXPORT int H5TBOsettle_removal(hid_t dataset_id, hsize_t *nrows);
/* 1 when a removal of the dataset that gave -2 is kept (H5TBOsettle_removal has rows to put
 * back), else 0; costs nothing while none is kept. Reads, which share the table's lock, ask
 * it before they read: putting rows back needs the lock alone. */
AX_EXPORT int H5TBOremoval_kept(hid_t dataset_id);

/* ---- direct Blosc2 chunk paths ---------------------------------------------------------- */

/* Nothing to fill: the readers look each chunk up themselves. Always 0. */
AX_EXPORT int fill_chunk_addrs(hid_t dataset_id, hsize_t nchunks, chunk_op_rec *chunk_op);
/* Frees addrs (when set) and sets it to null. Always 0. */
AX_EXPORT int clean_chunk_addrs(chunk_op_rec *chunk_op);

/* Decodes nrecords stored records from start straight out of the stored Blosc2 frames.
 * 0; -1 (the caller then reads through HDF5); or -52 when the file ended before a chunk
 * HDF5 placed in it (cut short by another process: the read fails, HDF5 would read zeros).
 * While the file driver keeps bytes for the file (ax_file_owes), also those that writing out
 * HDF5's cached chunks during the read left with it, the frames are fetched through HDF5. */
AX_EXPORT int read_records_blosc2(const char *filename, hid_t dataset_id, hid_t space_id,
                                  hsize_t start, hsize_t nrecords, chunk_op_rec chunk_op,
                                  void *data);
/* Writes whole chunks as raw Blosc2 frames and partial ones through HDF5; the rows must lie
 * in chunks not stored yet (HDF5 1.10 loses a stored chunk whose raw rewrite it refuses).
 * 0 or -1. */
AX_EXPORT int write_records_blosc2(hid_t dataset_id, hid_t mem_type_id, hsize_t start,
                                   hsize_t nrecords, const void *data);
/* Stores one whole chunk (chunk_size rows from row start) as a raw Blosc2 frame. 0 or -1. */
AX_EXPORT int insert_chunk_blosc2(hid_t dataset_id, hsize_t start, hsize_t chunk_size,
                                  const void *data);

#ifdef __cplusplus
}
#endif

#endif /* AX_H5TB_OPT_H */
