/* Files that another process changes while this one reads them.
 *
 * Another process may cut a file short, or copy another file over it, while it is open here.
 * HDF5 1.10 then reads whatever lies past the file's new end as zeros, without a word. The
 * file driver refuses such a read as it runs (tracked_driver.h), and reads check the file once
 * they ran, for what HDF5 served from its caches: a file open read-only may not be shorter
 * than the end of what HDF5 allocated in it, which HDF5 checked when it opened the file and
 * never moves, so it is kept with the dataset's entry (dataset_facts.hpp) and each check is one
 * fstat. Direct reads take their bytes with positional reads, and one that comes back short
 * says so on HDF5's error stack (ax_push_cut_short).
 *
 * Plain functions with C linkage: they never raise and touch no interpreter object. */
#ifndef AX_FILE_CHANGES_H
#define AX_FILE_CHANGES_H

#include <hdf5.h>

#include "ax_export.h"
#include "tracked_driver.h" /* ax_push_cut_short */

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the file HDF5 reads obj_id's data from can still hold what HDF5 reads of it; -1,
 * with a record on HDF5's error stack, when it is open read-only through the sec2 driver and
 * is now shorter than the end of HDF5's allocations in it. A file open for writing may not
 * have reached that end yet, and files read through other drivers cannot be measured so. */
AX_EXPORT herr_t ax_check_file(hid_t obj_id);

/* 1 when HDF5's error stack holds the record of a read that found the file cut short, else
 * 0; the error stack is left as it was. */
AX_EXPORT int ax_cut_short_recorded(void);

/* 1 when ax_check_file(obj_id) would fail, or when ax_cut_short_recorded(), else 0; the
 * error stack is left as it was. */
AX_EXPORT int ax_file_changed(hid_t obj_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_FILE_CHANGES_H */
