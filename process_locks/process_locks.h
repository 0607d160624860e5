/* The locks the package's modules share in one process.
 *
 * - Each object's lock, found by a key: one thread at a time changes an object (a cursor
 *   stepping, an array appending, a leaf closing), whichever module's code does the work,
 *   holding the lock exclusively; reads that change nothing hold it shared, many threads at
 *   once. A node's key is the stored object's (its file and its address there), so that
 *   every node object of one dataset or group, through any file handle of the process,
 *   shares one lock; other objects are keyed by their address in memory. Only locks that are
 *   held or waited for take memory.
 * - Waits are fair: a lock given back while threads wait goes to the one waiting longest (and
 *   the readers queued right behind it), so a thread taking it again and again cannot starve
 *   the others; a reader arriving while a thread waits to hold it exclusively queues behind
 *   that thread, so readers coming one after another cannot starve a writer. The table knows
 *   every holder and waiter: a wait that would close a cycle (each thread waiting for a lock
 *   the next one holds, or for a writer queued before it, back to the first) is refused.
 * - The HDF5 gate: every call into HDF5 made without the interpreter lock holds it shared;
 *   a fork holds it exclusively, so that no thread is inside HDF5 (holding HDF5's own lock)
 *   when the process forks, and the child finds HDF5 free.
 * - Forks: before one, the forking thread may wait until no other thread holds a lock (so the
 *   child finds every object as a whole operation left it); in the child the locks of the
 *   threads it does not have are free.
 * - A thread that ends holding locks gives them back as it ends.
 *
 * A shared library of its own, below both the interpreter glue and the plain helpers, so that
 * every module of the process sees the same locks. Plain functions with C linkage: they never
 * raise and touch no interpreter object (the pointers they keep are opaque to them). */
#ifndef AX_PROCESS_LOCKS_H
#define AX_PROCESS_LOCKS_H

#include <stdint.h>

#define AX_LOCKS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* What a lock is found by. `space` 0: an object in memory, `id` its address. Otherwise a
 * stored object: `space` is one more than HDF5's number of its file, `id` its address in
 * that file. */
typedef struct ax_lock_key {
  uint64_t space;
  uint64_t id;
} ax_lock_key;

/* What a take or a wait found. */
enum {
  AX_LOCK_TAKEN = 0,   /* taken (or, with nest, taken once more by the thread holding it) */
  AX_LOCK_BUSY = 1,    /* another thread holds it (a take never waits; a wait's time ran out) */
  AX_LOCK_MINE = 2,    /* this thread holds it already (only without nest) */
  AX_LOCK_CYCLE = 3,   /* refused: the holder waits, through a chain of holders, for this thread */
  AX_LOCK_READERS = 4, /* refused: this thread holds it shared, and so do others, and asked for
                          it exclusively (waiting for them could wait for ever: one of them may
                          ask the same) */
};

/* How a lock is held: by one thread, or by several that only read. */
enum { AX_LOCK_EXCLUSIVE = 0, AX_LOCK_READ = 1 };

/* Takes the lock of `key` for the calling thread if it can at once, exclusively or shared
 * (`mode`). `nest`: a thread that holds it takes it once more (each take is given back
 * once): a thread holding it exclusively may take it shared (counted as one more exclusive
 * take), and one holding it shared may take it exclusively while no other thread holds it
 * (READERS otherwise); its exclusive takes are given back before its shared ones. `label`
 * (opaque, kept while held) names the holder's object in a refusal another thread meets.
 * While a fork waits for the locks to be given back, a thread holding none is told BUSY, and
 * waits. */
AX_LOCKS_API int ax_lock_take_as(ax_lock_key key, int mode, int nest, const void *label);
/* The same, waiting its turn: at most `ms` milliseconds (for ever when negative), after which
 * it is no longer waiting (BUSY). A wait that would close a cycle is refused at once (CYCLE),
 * with `*held` set to the label of the lock this thread holds that the chain waits for.
 * `*since` (when `since` is not null; 0 before the first slice) is when the wait began, set
 * by its first slice: a wait made in slices keeps its place in the queue from one to the
 * next, as one long wait would. */
AX_LOCKS_API int ax_lock_wait_as(ax_lock_key key, int mode, int nest, const void *label, long ms,
                                 const void **held, int64_t *since);
/* The exclusive forms of the two. */
AX_LOCKS_API int ax_lock_take(ax_lock_key key, int nest, const void *label);
AX_LOCKS_API int ax_lock_wait(ax_lock_key key, int nest, const void *label, long ms, const void **held,
                              int64_t *since);
/* Gives back one take of the calling thread; the last one of the last holder hands the lock
 * to the thread waiting longest (and the readers queued right behind it). */
AX_LOCKS_API void ax_lock_give(ax_lock_key key);
/* 1 when the calling thread holds the lock of `key` exclusively, 2 when it holds it shared
 * only, else 0. */
AX_LOCKS_API int ax_lock_mine(ax_lock_key key);

/* How the objects the package locks find their keys and names: registered once by the module
 * that defines the node classes, and asked by every module's object locks. `key_of` gives
 * 1 and sets *key for an object whose key is final, 0 for one keyed for now by its address
 * (a node whose dataset is not open: the key may change once it is). `name_of` gives a new
 * reference to a text naming the object, or null when it has none to give. */
typedef struct ax_lock_finder {
  int (*key_of)(const void *obj, ax_lock_key *key);
  void *(*name_of)(const void *obj);
} ax_lock_finder;
AX_LOCKS_API void ax_lock_set_finder(const ax_lock_finder *finder);
/* The finder registered, or null when none is. */
AX_LOCKS_API const ax_lock_finder *ax_lock_get_finder(void);

/* Enters and leaves the HDF5 gate, shared. */
AX_LOCKS_API void ax_gate_enter(void);
AX_LOCKS_API void ax_gate_leave(void);

/* Before a fork, in the forking thread (with the interpreter lock released): from now on a
 * thread that holds no lock waits before taking one, and this waits until no other thread
 * holds a lock, at most `ms` milliseconds, or until a holder waits for a lock this thread
 * holds (that would never end). 1 when no other thread holds a lock, else 0.
 * ax_fork_finish lets the waiting takes go on, in the parent and in the child. */
AX_LOCKS_API int ax_fork_quiesce(long ms);
AX_LOCKS_API void ax_fork_finish(void);

/* Changes of stored objects, counted per key in this process: every write, append, removal
 * or truncation of a stored dataset through any object bumps its count, and what an object
 * keeps of a dataset (rows, chunks, a row count) is good only while the count it noted when it
 * kept it is still the count now. Keys share a fixed set of counters (no memory per object):
 * two keys may share one, which costs a cache refilled for nothing and never a stale answer. */
AX_LOCKS_API uint64_t ax_change_count(ax_lock_key key);
AX_LOCKS_API void ax_change_bump(ax_lock_key key);

/* How many forks the process descends from: per-thread state made before a fork (a
 * decoding context with worker threads, say) is not to be used after it. */
AX_LOCKS_API unsigned ax_fork_generation(void);

#ifdef __cplusplus
}
#endif

#endif /* AX_PROCESS_LOCKS_H */
