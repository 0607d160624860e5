/* The locks the package's modules share in one process.
 *
 * - Each object's lock, found by the object's address: one thread at a time works on an
 *   object (a cursor stepping, an array appending, a leaf closing), whichever module's code
 *   does the work. Only locks that are held take memory: a lock nobody holds or waits for
 *   is no entry at all.
 * - The HDF5 gate: every call into HDF5 made without the interpreter lock holds it shared;
 *   a fork holds it exclusively, so that no thread is inside HDF5 (holding HDF5's own lock)
 *   when the process forks, and the child finds HDF5 free.
 *
 * A shared library of its own, so that every module of the process sees the same locks.
 * Plain functions with C linkage: they never raise and touch no interpreter object. */
#ifndef AX_PROCESS_LOCKS_H
#define AX_PROCESS_LOCKS_H

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What ax_lock_take found. */
enum {
  AX_LOCK_TAKEN = 0, /* taken (or, with nest, taken once more by the thread holding it) */
  AX_LOCK_BUSY = 1,  /* another thread holds it (only without wait) */
  AX_LOCK_MINE = 2,  /* this thread holds it already (only without nest) */
};

/* Takes the lock of the object at `key` for the calling thread. `wait`: block while another
 * thread holds it. `nest`: a thread that holds it takes it once more (each take is given
 * back once). */
AX_EXPORT int ax_lock_take(const void *key, int nest, int wait);
/* Gives back one take of the calling thread. */
AX_EXPORT void ax_lock_give(const void *key);
/* 1 when the calling thread holds the lock of the object at `key`, else 0. */
AX_EXPORT int ax_lock_mine(const void *key);

/* Enters and leaves the HDF5 gate, shared. */
AX_EXPORT void ax_gate_enter(void);
AX_EXPORT void ax_gate_leave(void);

/* How many forks the process descends from: per-thread state made before a fork (a
 * decoding context with worker threads, say) is not to be used after it. */
AX_EXPORT unsigned ax_fork_generation(void);

#ifdef __cplusplus
}
#endif

#endif /* AX_PROCESS_LOCKS_H */
