/* Attributes of groups and datasets: numeric values of any type and shape, scalar strings
 * with a character set, and arrays of variable-length strings.
 *
 * Plain functions with C linkage: 0, a length or a count on success, -1 on failure.
 * Writing replaces an attribute of the same name; a write that fails (HDF5 refuses the value,
 * or a write to the file failed meanwhile) leaves the attribute as it was. Buffers handed out by the string readers
 * belong to the caller and are released with free() (each string, then the array). */
#ifndef AX_H5ATTR_H
#define AX_H5ATTR_H

#include <hdf5.h>
#include <stddef.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* rank 0 writes a scalar. */
AX_EXPORT herr_t H5ATTRset_attribute(hid_t obj_id, const char *attr_name, hid_t type_id,
                                     size_t rank, const hsize_t *dims, const void *attr_data);

/* Writes a new value (in type_id) into the existing scalar attribute, in place: a label that
 * follows data already stored (a table's row count). A write to the file that fails meanwhile
 * is kept for the next flush (tracked_driver.h), which writes the new value, and fails nothing
 * here. -1 when there is no such scalar attribute, or HDF5 refuses. */
AX_EXPORT herr_t H5ATTRupdate_scalar(hid_t obj_id, const char *attr_name, hid_t type_id, const void *attr_data);

/* Removes the attribute; when a write to the file failed meanwhile (tracked_driver.h), the
 * attribute is put back as it was and the result is -1. */
AX_EXPORT herr_t H5ATTRremove_attribute(hid_t obj_id, const char *attr_name);

/* 1 found, 0 not found, negative when HDF5 fails. */
AX_EXPORT herr_t H5ATTRfind_attribute(hid_t loc_id, const char *attr_name);

/* Fixed-length NUL-terminated string of attr_size bytes in a scalar space; the empty
 * string gets a null space. cset 0 (ASCII) or 1 (UTF-8); other values keep the default. */
AX_EXPORT herr_t H5ATTRset_attribute_string(hid_t obj_id, const char *attr_name,
                                            const char *attr_data, hsize_t attr_size, int cset);

/* Reads the attribute in type_id into the caller's buffer. */
AX_EXPORT herr_t H5ATTRget_attribute(hid_t obj_id, const char *attr_name, hid_t type_id,
                                     void *data);

/* Scalar (or empty) string attribute: *data gets a NUL-terminated copy; the result is
 * the stored length (fixed-length strings keep their padding). -1 with *data NULL for a
 * missing, non-string or non-scalar attribute. cset may be NULL. */
AX_EXPORT hssize_t H5ATTRget_attribute_string(hid_t obj_id, const char *attr_name, char **data,
                                              int *cset);

/* Array (rank >= 1) of variable-length strings: *data gets one NUL-terminated string per
 * element (a null string reads as ""); the result is the element count, or -1. */
AX_EXPORT hssize_t H5ATTRget_attribute_vlen_string_array(hid_t obj_id, const char *attr_name,
                                                         char ***data, int *cset);

/* Stored type (the caller's), its class and size, and the rank of the attribute. */
AX_EXPORT herr_t H5ATTRget_type_ndims(hid_t obj_id, const char *attr_name, hid_t *type_id,
                                      H5T_class_t *class_id, size_t *type_size, int *rank);

/* Current dimensions (rank elements, as H5ATTRget_type_ndims gives the rank). */
AX_EXPORT herr_t H5ATTRget_dims(hid_t obj_id, const char *attr_name, hsize_t *dims);

AX_EXPORT herr_t attrfindcb(hid_t loc_id, const char *name, const H5A_info_t *ainfo,
                            void *op_data);

#ifdef __cplusplus
}
#endif

#endif /* AX_H5ATTR_H */
