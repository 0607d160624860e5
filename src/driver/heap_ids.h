/* Reads of variable-length values (sequences and strings) checked before HDF5 follows them.
 *
 * HDF5 1.10 follows each stored heap id of a value into its global heap collection trusting
 * it (heap_collections.h), where a damaged file makes it loop for ever, read or write past
 * its buffers, or hand out other values than those stored. So a read first takes the stored
 * ids of the values it asks for as they are (HDF5 reads and decodes the dataset's chunks as
 * usual, and hands the ids over unconverted), and the tracking driver judges them against the
 * collections they name, as the file holds them, or as HDF5 holds them newer in its cache:
 * each write of variable-length values tells the driver the objects HDF5 made and gave back
 * for it. A read so never writes.
 *
 * A read refused because a collection cannot be walked says so with AX_DAMAGED_HEAP_TEXT
 * (tracked_driver.h); one refused because an id names no object of its collection, or one of
 * another size than its length asks, with a damage record (AX_DAMAGED_FILE_TEXT,
 * h5handle.hpp).
 *
 * Only values whose variable-length part is the whole element (a sequence of plain items, or
 * a string) are checked; anything deeper (a sequence of sequences, a record with a string of
 * any length) is refused. Files the driver does not track (another driver underneath) are
 * read unchecked. Plain functions with C linkage: they never raise and touch no interpreter
 * object. */
#ifndef AX_HEAP_IDS_H
#define AX_HEAP_IDS_H

#include <hdf5.h>

#include <stddef.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the values of `dataset_id` selected in `file_space` (H5S_ALL: all of them) may be
 * read: 0 when every one names an object of its length (or the dataset holds no
 * variable-length values), -1 when not, with HDF5's error stack saying why (see above). The
 * stored ids are read into `scratch` when its `scratch_size` bytes hold them (they take at
 * most 16 bytes a value), else into memory of their own: its bytes are left changed. */
AX_EXPORT int ax_heap_ids_sound(hid_t dataset_id, hid_t file_space, void *scratch, size_t scratch_size);

/* The same for the whole value of an attribute. */
AX_EXPORT int ax_attr_heap_ids_sound(hid_t attr_id);

/* The same for values a write is about to replace, whose objects HDF5 gives back as it
 * writes: judged sound, they are told the driver given back (an id naming one of them is
 * refused from then on). Their stored ids are left in `old` (of `old_size` bytes; 16 hold
 * one value's), for ax_heap_ids_written. */
AX_EXPORT int ax_heap_ids_giving_back(hid_t dataset_id, hid_t file_space, void *old, size_t old_size);

/* After a write of the values of `dataset_id` selected in `file_space` (replacing those whose
 * ids ax_heap_ids_giving_back left in `old`, or null), or of an attribute's whole value: the
 * objects HDF5 made for them (and gave back) are told the driver, which judges ids naming
 * them by what HDF5 holds until it writes their collections out (heap_collections.h). Never
 * fails: an object it cannot tell is judged by the file's bytes, and refused while they
 * lack it. */
AX_EXPORT void ax_heap_ids_written(hid_t dataset_id, hid_t file_space, const void *old);
AX_EXPORT void ax_attr_heap_ids_written(hid_t attr_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_HEAP_IDS_H */
