/* Files that another process changes while this one reads them.
 *
 * Another process may cut a file short, or copy another file over it, while it is open here.
 * HDF5 1.10 then reads whatever lies past the file's new end as zeros, without a word, and a
 * read through a mapping of the file faults (SIGBUS) on the pages that went with it. So
 * reads check the file once they ran, and reads through a mapping run guarded: a fault on
 * the mapping ends the guarded part with an error (fault_guard.h). A file found changed is
 * marked, and every later read of it fails until it is closed.
 *
 * A shared library of its own, so that every module of the process sees the same marks and
 * the process has one fault handler. Plain functions with C linkage: they never raise and
 * touch no interpreter object. */
#ifndef AX_FILE_CHANGES_H
#define AX_FILE_CHANGES_H

#include <hdf5.h>
#include <stddef.h>
#include <sys/types.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the file HDF5 reads obj_id's data from is as HDF5 left it; -1, with a record on
 * HDF5's error stack, when it has been marked as changed, or when it is open read-only
 * through the sec2 driver and is now shorter than it was when opened (it is then marked).
 * Files read through other drivers are never found changed here: those whose contents HDF5
 * holds in memory cannot change, and HDF5 cannot tell how long the others should be. */
AX_EXPORT herr_t ax_check_file(hid_t obj_id);

/* 1 when ax_check_file(obj_id) would fail, else 0; HDF5's error stack is left as it was. */
AX_EXPORT int ax_file_changed(hid_t obj_id);

/* Marks the file with this device and inode number as changed. */
AX_EXPORT void ax_mark_file_changed(dev_t dev, ino_t ino);

/* Forgets what is kept of file_id's file, its mark included: it is being closed. */
AX_EXPORT void ax_forget_file(hid_t file_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_FILE_CHANGES_H */
