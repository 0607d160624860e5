/* What identifies a stored object, whichever identifier names it: HDF5's number of its file
 * (the same for every handle of one file in this process) and its address in that file.
 * Found once per open identifier and kept until the identifier closes (swept out with those
 * of other closed objects). */
#ifndef AX_OBJECT_KEYS_H
#define AX_OBJECT_KEYS_H

#include <hdf5.h>
#include <stdint.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets *file and *addr for the object `id` names (a dataset, group or named type): 0, or -1
 * when `id` names no open object. Never raises; HDF5 reports nothing. */
AX_EXPORT int ax_object_key(hid_t id, uint64_t *file, uint64_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* AX_OBJECT_KEYS_H */
