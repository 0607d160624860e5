/* The file driver the package opens its files with: HDF5's own driver for the file (sec2,
 * stdio, core or split, as asked), under a thin layer that watches every write, whichever
 * module or call makes it.
 *
 * HDF5 1.10 copes badly with writes that fail:
 * - a chunk whose write failed is dropped (or never entered in the chunk index), and a later
 *   flush or close that succeeds says nothing of it;
 * - a flush whose metadata could not all be written leaves the metadata cache unable to
 *   flush again: every later flush fails, and so does the close, which then leaves the file
 *   freed but registered, for HDF5's own clean-up at the exit of the process to use again.
 * So HDF5 never sees a write fail while the layer can help it. The layer:
 * - keeps the bytes of every write that fails (raw data or metadata, in a flush or not) in
 *   memory, up to a bound for the whole process (kept_bytes.hpp), and tells HDF5 they were
 *   written, so that its caches stay sound and it drops nothing; it writes them at the end of
 *   the next writing-out (a flush: ax_writing_out_begin) and at the file's flush, which fail
 *   while it cannot. Reads through HDF5 see these bytes; reads of the file's own bytes must
 *   ask ax_file_owes first;
 * - counts the failures per calling thread (ax_failed_writes), so that the package call
 *   during which one happened raises, and puts back what it promised to do all or nothing;
 * - records, per open file, whether data may have been lost: only when bytes were dropped
 *   that the file does not hold already, nor bytes that read alike (dropped_bytes.h; past the
 *   bound, HDF5 is told of the failure and drops the data; a close drops what it cannot
 *   write);
 * - during a writing-out or a close, gathers the metadata HDF5 writes and writes it at the end,
 *   after the raw data, in HDF5's order (the superblock last), and once a write failed holds
 *   back the writes that follow, so that the file on disk keeps its last whole state; the
 *   file is cut shorter (HDF5's truncation, once space at its end was freed) only once all of
 *   that is on disk, since a file shorter than the end its superblock names does not open: a
 *   cut that could not be made, or was not, leaves the file longer and loses nothing;
 * - lets the package close a file for good (ax_file_closing): HDF5 is then told each write
 *   was done, so that it finishes the close and frees all it holds; what cannot be written by
 *   then is dropped. A file given up that HDF5 still holds cannot be opened again (HDF5
 *   would hand out its view, whose writes go nowhere); at the exit of the process every file
 *   still open is closed that way;
 * - in the child of a fork, writes nothing to the files it finds open (they are its parent's,
 *   and so is what HDF5 held of them unwritten, or the layer kept, at the fork) until a call
 *   of the child writes to one (ax_note_writes): what HDF5 writes meanwhile, its flushes and
 *   closes and those at the child's exit included, is kept for the child's reads only.
 *
 * One driver class per driver underneath, named as that driver (HDF5 checks the split
 * driver's files by that name); HDF5's own drivers stay as they are, and files opened by
 * others in the process are not touched. A shared library of its own, so that every module
 * sees the same classes and files. Plain functions with C linkage: they never raise and
 * touch no interpreter object. */
#ifndef AX_TRACKED_DRIVER_H
#define AX_TRACKED_DRIVER_H

#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a read of a file that another process cut short says on HDF5's error stack (minor
 * H5E_TRUNCATED): the layer refuses a read of a file open read-only through sec2 that runs
 * past the file's end, where HDF5 would read zeros and keep them in its caches. */
#define AX_CUT_SHORT_TEXT "the file was cut short or overwritten by another process while open here"

/* Pushes that record, as made in `func` at `line`: the layer's refusals and the package's
 * own reads that find a file cut short (file_changes.h) say it alike. */
AX_EXPORT void ax_push_cut_short(const char *func, int line);

/* What begins the record on HDF5's error stack (minor H5E_CANTDECODE) of a read refused
 * because a global heap collection it names cannot be walked to its end (heap_ids.h): one
 * whose write a full disk tore, say. */
#define AX_DAMAGED_HEAP_TEXT "a global heap collection of the file is damaged: the file was not written whole"

/* 1 when HDF5's error stack holds such a record, else 0; the stack is left as it was. */
AX_EXPORT int ax_damaged_heap_recorded(void);

/* A new file access list: `fapl` (its cache settings and the rest) with its driver (HDF5's
 * default when it names none) under the layer. A driver the layer does not know is kept as
 * it is, untracked. Negative on failure, with HDF5's error stack set. */
AX_EXPORT hid_t ax_tracked_fapl(hid_t fapl);

/* The driver of a file access list, under the layer when the list is a tracked one
 * (H5Pget_driver would name the layer): what the file is read and written through. */
AX_EXPORT hid_t ax_fapl_driver(hid_t fapl);

/* Writes of the calling thread that failed so far (kept for later or not). A call that
 * writes notes the count first and compares it at its end (ax::WriteWatch). */
AX_EXPORT unsigned long long ax_failed_writes(void);
/* Pushes onto HDF5's error stack the account of the calling thread's last failed write, as
 * made in `func` at `line`. */
AX_EXPORT void ax_push_failed_write(const char *func, int line);
/* Sets how many bytes all the files of the process together may keep outside a writing-out
 * before a failed write is reported to HDF5 instead (256 MiB; tests make it small); returns
 * the bound it had. */
AX_EXPORT size_t ax_set_kept_bound(size_t bytes);

/* What ends the record on HDF5's error stack (minor H5E_WRITEERROR) of a flush that failed
 * only because bytes the layer keeps could not be written: HDF5 did all its part, and the
 * bytes wait for the file's next flush. */
#define AX_KEPT_TEXT ": they are kept for the next flush"
/* 1 when HDF5's error stack holds such a record, else 0; the stack is left as it was. */
AX_EXPORT int ax_kept_recorded(void);

/* What ax_file_state reports. */
enum {
  AX_FILE_UNTRACKED = -1, /* not a file the layer tracks (or `id` is not in a file) */
  AX_FILE_WRITTEN = 0,    /* no data lost so far */
  AX_FILE_LOST = 1,       /* bytes were dropped since the file opened: data may be lost */
};
/* The state of the file that holds `id` (a file, group, dataset, attribute or named type). */
AX_EXPORT int ax_file_state(hid_t id);

/* A writing-out by the calling thread (a flush: H5Fflush, H5Dflush, or a query that makes
 * HDF5 write its cached chunks) begins; begins and ends nest. */
AX_EXPORT void ax_writing_out_begin(void);
/* It ends, for the file holding `id`: the metadata kept for that file is written now. 0 when
 * nothing of the file waits to be written, -1 when some still does (the writing-out failed:
 * the flush of HDF5 may have succeeded, the data is kept for the next one). */
AX_EXPORT int ax_writing_out_end(hid_t id);

/* 1 when the file holding `id` has bytes the layer keeps for it (the file's own bytes are
 * then not all HDF5 would read: read through HDF5), else 0. Costs nothing while no file
 * keeps any. */
AX_EXPORT int ax_file_owes(hid_t id);

/* The package closes the file holding `id` for good: until HDF5 has freed it, every write is
 * reported done, and what cannot be written by the close's flush is dropped; with `give_up`
 * (its data could not be written) nothing more is written at all, and what was kept is
 * dropped (lost only where the file does not hold those bytes already, for the writes the
 * close would make too). A file given up cannot be opened again while HDF5 holds it; one only closing is
 * written as usual again once it is opened again. 0, or -1 for a file the layer does not
 * track. */
AX_EXPORT int ax_file_closing(hid_t id, int give_up);
/* After ax_file_closing and the close of HDF5 that follows it in the calling thread: 1 when
 * HDF5 closed the file and the file may have lost data (bytes that could not be written were
 * dropped, see above; the core driver writes its whole file there); else 0. */
AX_EXPORT int ax_file_closed_lost(void);

/* Who owes what the file holding `id` does not hold yet (ax_writes_owed). */
enum {
  AX_OWED_NONE = 0,      /* no write was noted since the file last held all it was given */
  AX_OWED_HERE = 1,      /* writes were noted through `id` (a File's identifier, or a dataset's) */
  AX_OWED_ELSEWHERE = 2, /* writes were noted only through other identifiers of the file */
};
/* A call of the package writes through `id` (a file, group, dataset, attribute or named type
 * identifier: creating it, writing or removing its data, attributes or links): until the file
 * next holds all it was given, the File `id` was opened through (its file identifier) and the
 * dataset `id` names owe what the file does not hold, and their closes say what could not be
 * written. In a child of a fork, a file open in the parent is written from the first such call
 * on (see the layer's account above). A look-up at the first call through `id` since the file last held
 * all it was given, nothing at the next ones. */
AX_EXPORT void ax_note_writes(hid_t id);
/* AX_OWED_*, for the file or dataset identifier `id`; -1 for a file the layer does not track. */
AX_EXPORT int ax_writes_owed(hid_t id);
/* `id` is done writing: it owes nothing more (its data is written, or reported lost). */
AX_EXPORT void ax_forget_writes(hid_t id);

/* Where HDF5 reads raw data from, asked without reading it: from ax_raw_probe_begin on, the
 * next read of raw data that the calling thread makes of a tracked file is not made (its
 * buffer is left as it was) but kept; ax_raw_probe_end then tells it: 1 with *addr (the file
 * offset of the read) and *size, 0 when no such read came (an untracked file is read as
 * usual). A direct chunk read (H5Dread_chunk) so finds where a chunk lies through HDF5's
 * lookup of it, which costs the logarithm of the chunks stored, not a walk to it. */
AX_EXPORT void ax_raw_probe_begin(void);
AX_EXPORT int ax_raw_probe_end(haddr_t *addr, size_t *size);

#ifdef __cplusplus
}

namespace ax {
// Whether a write failed in the calling thread during the scope: failed() pushes the account
// of the failure onto HDF5's error stack (once) when one did.
class WriteWatch {
 public:
  WriteWatch() : start_(ax_failed_writes()) {}
  bool failed() {
    if (ax_failed_writes() == start_) return false;
    if (!pushed_) ax_push_failed_write("WriteWatch::failed", __LINE__);
    pushed_ = true;
    return true;
  }

 private:
  unsigned long long start_;
  bool pushed_ = false;
};

// A writing-out of the file holding `id` for the scope (see ax_writing_out_begin); written()
// ends it early and tells whether all of it reached the file.
class WritingOut {
 public:
  explicit WritingOut(hid_t id) : id_(id) { ax_writing_out_begin(); }
  WritingOut(const WritingOut&) = delete;
  WritingOut& operator=(const WritingOut&) = delete;
  ~WritingOut() {
    if (!ended_) ax_writing_out_end(id_);
  }
  bool written() {
    if (ended_) return ok_;
    ended_ = true;
    return ok_ = ax_writing_out_end(id_) == 0;
  }

 private:
  hid_t id_;
  bool ended_ = false, ok_ = true;
};
}  // namespace ax
#endif

#endif /* AX_TRACKED_DRIVER_H */
