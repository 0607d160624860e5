/* Extents that a failed append grew and could not give back at once. Shrinking a dataset
 * writes the chunk at its new end (HDF5 fills the part past the end), so under a lasting
 * write failure the dataset may keep the rows the append added. They are no part of it:
 * every object of the dataset shows it without them, and its next append, removal,
 * truncation, opening or close gives them back first. Kept by stored dataset (its file and
 * address: an object may not be the one that appended); almost always empty.
 *
 * Each module keeps the datasets of its own classes. The caller holds the dataset's node
 * lock, so that no append of it runs meanwhile: alone to give an extent back, shared to
 * read it (ax_pending_extent). Plain functions with C linkage: they never
 * raise and touch no interpreter object. */
#ifndef AX_PENDING_EXTENTS_H
#define AX_PENDING_EXTENTS_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The dataset's extent is `old` (of `rank` dimensions), whatever it shows. The first extent
 * kept stands: a later failed append started from it. */
AX_EXPORT void ax_keep_pending_extent(hid_t dataset_id, int rank, const hsize_t *old);
/* Gives the dataset the extent kept for it, if any: 1 when it has its own extent now, 0 when
 * giving it back failed again (HDF5's error stack tells why). When an extent was kept, `kept`
 * (when not null) gets it either way: what the dataset's objects show. */
AX_EXPORT int ax_settle_pending_extent(hid_t dataset_id, hsize_t *kept);
/* What a read shows of the dataset without changing it (a read may share the node's lock
 * with others): 1 with `kept` (rank values) set to the extent kept for it, when one is, else
 * 0. */
AX_EXPORT int ax_pending_extent(hid_t dataset_id, hsize_t *kept);
/* After a failed call that may have grown the dataset: gives it back its extent `old` (of
 * `rank` dimensions) now, or keeps `old` for it when that cannot be stored yet. HDF5's error
 * stack keeps the failed call's account. */
AX_EXPORT void ax_give_back_extent(hid_t dataset_id, int rank, const hsize_t *old);
/* A truncation set the dataset's extent: nothing is pending for it any more. */
AX_EXPORT void ax_drop_pending_extent(hid_t dataset_id);

#ifdef __cplusplus
}
#endif

#endif /* AX_PENDING_EXTENTS_H */
