/* Elements a dataset never had written, as a read should deliver them.
 *
 * HDF5 leaves the caller's buffer untouched wherever a read meets storage that was never
 * allocated (an unallocated contiguous dataset, an unwritten chunk) when the dataset's fill
 * time is "never", or when it has no fill value at all. The readers read through
 * ax_read_dataset, which fills their selection first, so that those elements read as the
 * fill value instead of whatever the buffer held.
 *
 * A plain function with C linkage: it never raises and touches no interpreter object. */
#ifndef AX_UNWRITTEN_H
#define AX_UNWRITTEN_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* When HDF5 would leave the unwritten elements of dataset_id untouched, fills the elements
 * that mem_space_id selects (H5S_ALL: the dataset's whole dataspace) of buf, laid out in
 * mem_type_id, with the dataset's fill value converted to mem_type_id: zeros when no fill
 * value was set, and for memory types that hold pointers (variable-length sequences or
 * strings), whose rows then read as empty. Any other dataset costs one query of its
 * creation property list. 0 (filled, or nothing to fill) or -1. */
AX_EXPORT int ax_fill_unwritten(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id, void *buf);

/* H5Dread(dataset_id, mem_type_id, mem_space_id, file_space_id, H5P_DEFAULT, buf) after
 * ax_fill_unwritten: what every reader calls. A negative value on failure. */
AX_EXPORT herr_t ax_read_dataset(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id,
                                 hid_t file_space_id, void *buf);

#ifdef __cplusplus
}
#endif

#endif /* AX_UNWRITTEN_H */
