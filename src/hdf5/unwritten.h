/* Reads in which the elements a dataset never had written come out as its fill value.
 *
 * HDF5 leaves the caller's buffer untouched wherever a read meets storage that was never
 * allocated (an unallocated contiguous dataset, an unwritten chunk) when the dataset's fill
 * time is "never", or when it has no fill value at all: those elements would read as
 * whatever the buffer held. Every reader reads through ax_read_dataset instead.
 *
 * A plain function with C linkage: it never raises and touches no interpreter object. */
#ifndef AX_UNWRITTEN_H
#define AX_UNWRITTEN_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* H5Dread(dataset_id, mem_type_id, mem_space_id, file_space_id, H5P_DEFAULT, buf), after
 * filling the elements of buf that the memory selection holds with the dataset's fill value
 * converted to mem_type_id when HDF5 would leave the unwritten ones untouched: zeros when no
 * fill value was set, and for memory types that hold pointers (variable-length sequences or
 * strings), whose elements then read as empty. Datasets that HDF5 fills itself cost one
 * query of their creation property list, at their first read. A negative value on failure, and when the
 * dataset's file was cut short or overwritten under the read (file_changes.h), whose zeros
 * are then no data. */
AX_EXPORT herr_t ax_read_dataset(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id,
                                 hid_t file_space_id, void *buf);

#ifdef __cplusplus
}
#endif

#endif /* AX_UNWRITTEN_H */
