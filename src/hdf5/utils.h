/* Small storage utilities: time packing, byte-order texts, half/quad/complex type builders,
 * object and link listing, dataset classification and range arithmetic.
 *
 * Plain functions with C linkage. Every type identifier returned is new and belongs to the
 * caller. Byte-order output buffers hold at least AX_BYTEORDER_LEN bytes.
 *
 * The functions returning PyObject* build interpreter objects: call them with the
 * interpreter lock held. They return a new reference, None where the dataset cannot be
 * described, or NULL with an interpreter exception set when building a result failed. */
#ifndef AX_UTILS_H
#define AX_UTILS_H

#include <hdf5.h>
#include <stddef.h>
#include <stdint.h>

#include "ax_export.h"

#ifndef PyObject_HEAD
typedef struct _object PyObject;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Longest byte-order text ("unsupported") and its NUL. */
#define AX_BYTEORDER_LEN 12

/* Link information handed to the group-listing callback. */
#if H5_VERSION_GE(1, 12, 0)
typedef H5L_info1_t ax_linkinfo_t;
#else
typedef H5L_info_t ax_linkinfo_t;
#endif

/* ---- time packing ------------------------------------------------------------------- */

/* Converts 64-bit time slots in place: sense 0 packs float64 seconds into the stored
 * word (whole seconds in the high 32 bits, microseconds in the low 32 bits), any other
 * sense unpacks. Element j of record i is the 8 bytes at base + offset + i*stride + 8*j. */
AX_EXPORT void conv_float64_timeval32(void *base, size_t byteoffset, size_t bytestride,
                                      int64_t nrecords, uint64_t nelements, int sense);
/* Position of the first of `nelements` float64 seconds at `values` (8 bytes each, any
 * alignment) that the stored word cannot hold: NaN, the infinities and whole seconds
 * outside the signed 32-bit range, which packing would store as another time. -1 when
 * every value fits. */
AX_EXPORT int64_t time64_unfit(const void *values, uint64_t nelements);

/* ---- complex recognition and byte order ----------------------------------------------- */

AX_EXPORT int is_complex(hid_t type_id);
/* Byte-order code (0 little, 1 big, 4 irrelevant, -1 unsupported); writes its text. */
AX_EXPORT int get_order(hid_t type_id, char *byteorder);
/* Sets "little" or "big"; "irrelevant" and complex types are left alone (0); -1 otherwise. */
AX_EXPORT int set_order(hid_t type_id, const char *byteorder);
AX_EXPORT size_t get_complex_precision(hid_t type_id);

/* ---- type builders (byteorder may be NULL for the native order) ----------------------- */

AX_EXPORT hid_t create_ieee_float16(const char *byteorder);
AX_EXPORT hid_t create_ieee_quadprecision_float(const char *byteorder);
AX_EXPORT hid_t create_ieee_complex64(const char *byteorder);
AX_EXPORT hid_t create_ieee_complex128(const char *byteorder);
/* Two 12-byte extended floats "r" (offset 0) and "i" (offset 12) in a 24-byte compound. */
AX_EXPORT hid_t create_ieee_complex192(const char *byteorder);
/* Two native long doubles "r" (offset 0) and "i" (offset 16) in a 32-byte compound. */
AX_EXPORT hid_t create_ieee_complex256(const char *byteorder);

/* ---- object, link and file utilities ------------------------------------------------- */

AX_EXPORT herr_t set_cache_size(hid_t file_id, size_t cache_size);
/* (numeric version, "major.minor.release") of the HDF5 headers built against. */
AX_EXPORT PyObject *getHDF5VersionInfo(void);
AX_EXPORT PyObject *createNamesTuple(char *buffer[], int nelements);
AX_EXPORT PyObject *createNamesList(char *buffer[], int nelements);
/* {filter name: tuple of client values} of a chunked dataset; None when not chunked or
 * not openable. */
AX_EXPORT PyObject *get_filter_names(hid_t loc_id, const char *dset_name);

/* Object type (H5G_obj_t) of a name without following links, or -2; prints nothing. */
AX_EXPORT int get_objinfo(hid_t loc_id, const char *name);
/* Link type (H5L_type_t) of a name, or -2; prints nothing. */
AX_EXPORT int get_linkinfo(hid_t loc_id, const char *name);

/* (groups, leaves, links, unknown) lists of the group `name` under parent_id. */
AX_EXPORT PyObject *Giterate(hid_t parent_id, hid_t loc_id, const char *name);
AX_EXPORT herr_t litercb(hid_t loc_id, const char *name, const ax_linkinfo_t *linfo, void *data);
/* Attribute names of an object, by the creation-order index. */
AX_EXPORT PyObject *Aiterate(hid_t loc_id);
AX_EXPORT herr_t attrlistcb(hid_t loc_id, const char *name, const H5A_info_t *ainfo, void *data);

/* Opens a dataset: type class of its stored type, or -1 (H5T_NO_CLASS) with nothing
 * opened. On success *type_id and *dataset_id belong to the caller. */
AX_EXPORT H5T_class_t getHDF5ClassID(hid_t loc_id, const char *name, H5D_layout_t *layout,
                                     hid_t *type_id, hid_t *dataset_id);
/* Tuple of a dataset's dimensions with its byte-order text, or None. */
AX_EXPORT PyObject *H5UIget_info(hid_t loc_id, const char *dset_name, char *byteorder);

/* Number of elements of range(lo, hi, step); 0 for an empty range or a step of 0. */
AX_EXPORT hsize_t get_len_of_range(hsize_t lo, hsize_t hi, hsize_t step);
AX_EXPORT int truncate_dset(hid_t dataset_id, int maindim, hsize_t size);

/* Bytes of a chunk of a chunked dataset stored through none of its filters (it has none, or
 * filter_mask skips every one): its shape times the size of an element in the file (not the
 * memory size HDF5 reports for variable-length parts), the bytes HDF5 reads back for it. 0 when a filter ran, whose output may have any length; -1 when HDF5 cannot
 * tell (not chunked) or the size does not fit in 63 bits. */
AX_EXPORT int64_t unfiltered_chunk_bytes(hid_t dataset_id, unsigned filter_mask);

/* Writes out the chunks HDF5 still caches for an open chunked dataset, which closing it
 * would otherwise write, and leaves its metadata cached for the file's flush (a full
 * dataset flush writes that too, and walks all HDF5 caches for the file to find it). 0 when
 * nothing is left unwritten (an unreadable chunk index included), -1 when a chunk could not
 * be written (HDF5's error stack tells why), 1 when the dataset is not chunked (nothing was
 * done); HDF5's error stack is left empty unless -1. */
AX_EXPORT int write_cached_chunks(hid_t dataset_id);

/* Setters of HDF5's direct and Windows drivers, which this build does not carry: -1. */
AX_EXPORT herr_t ax_H5Pset_fapl_direct(hid_t fapl_id, size_t alignment, size_t block_size,
                                       size_t cbuf_size);
AX_EXPORT herr_t ax_H5Pset_fapl_windows(hid_t fapl_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_UTILS_H */
