// One file the tracking driver has open (tracked_driver.cpp), and the registry of them all:
// what the driver's callbacks keep per file, and how the package's questions reach it.
//
// HDF5 runs the callbacks under its own lock (a thread-safe build), so the state they keep
// per file needs no other; the package's questions come from any thread and reach that
// state through a callback too (get_handle with one of the registry's marker lists).
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "h5handle.hpp"
#include "heap_collections.h"
#include "kept_bytes.hpp"

namespace ax::tracked {

enum Mode : int {
  kWriting,  // writes go through, failures as tracked_driver.h says
  kClosing,  // closed for good: failures are kept as while writing, HDF5 is told every write
             // was done, and what cannot be written at the close's flush is dropped
  kDropping  // given up: nothing is written, every write is reported done (and the file
             // may have lost data when it does not hold those bytes already)
};

// HDF5's part first: HDF5 hands the driver back the H5FD_t it opened.
struct Tracked : H5FD_t {
  H5FD_t* below = nullptr;
  hid_t below_fapl = -1;  // for fapl_get: the list the file was opened with, image left out
  std::atomic<bool> lost{false};
  std::atomic<int> mode{kWriting};
  std::atomic<bool> owing{false};  // bytes are kept, or the writing-out under way holds back
  // Under HDF5's lock:
  ax::KeptBytes kept;
  int measured_fd = -1;      // open read-only through sec2: each read checks the file's length
  bool short_file = false;  // the file could not be extended to its allocated end
  bool whole_image = false;  // the driver underneath (core) keeps the file in memory: a flush
                             // that fails loses nothing, the next one writes it all
  bool holding = false;     // a write of the writing-out under way failed: hold the rest
  int failure = 0;          // errno of the first write kept
  bool shrink_owed = false;  // HDF5 asked to cut the file to its allocated end: done once
                             // what the flush or close writes after it is on disk
  ax::HeapChanges heap;      // the collections HDF5 holds changed (heap_collections.h)
  // Open in the parent of this process when it forked, and not written by a call of this
  // one since: what HDF5 writes is kept in memory only (see inherited_files.cpp).
  std::atomic<bool> inherited{false};
  int core_fd = -1;    // the descriptor the core driver writes the file on disk through
  int parent_fd = -1;  // a file inherited through core_fd: the parent's open file, until adopted
  // Under the registry's lock: the identifiers calls wrote through since the file last held
  // all it was given (ax_note_writes).
  std::set<hid_t> writers;

  Tracked() : H5FD_t{} {}
};

// Files whose `owing` is set: while there is none, a writing-out has nothing to finish.
extern std::atomic<int> owing_files;
// Files inherited from the parent process and not yet written by this one.
extern std::atomic<int> inherited_files;

// Sets `owing` from what the file keeps. Under HDF5's lock.
void update_owing(Tracked& t);

// Every tracked file open in HDF5, for the look-ups by identifier and the refusal of a file
// given up. `mu` guards `open`; it is taken either inside HDF5's callbacks, which hold HDF5's
// lock already (a driver's comparison underneath may call HDF5 again), or outside HDF5 with no
// call into it while held: no thread waits for HDF5's lock holding it.
struct Registry {
  std::mutex mu;
  std::unordered_set<Tracked*> open;
  // Access lists that make get_handle hand out the Tracked itself, the second after it
  // wrote what the file owes, the third after a file inherited became this process's to write,
  // the fourth after it judged the heap ids the thread asks of it.
  std::atomic<hid_t> state_marker{-1}, write_marker{-1}, adopt_marker{-1}, heap_marker{-1};
};

Registry& registry();

// The file holds all it was given: no identifier owes it anything. Takes the registry's lock.
void forget_writers(Tracked& t);
// A call of this process writes to a file inherited from the parent: the file is this
// process's to write from now on. Under HDF5's lock.
void adopt(Tracked& t);
// Opens `name` through the driver underneath as H5FDopen does; *core_fd is then the
// descriptor the core driver writes the file on disk through, or -1. Under HDF5's lock.
H5FD_t* open_finding_descriptor(const char* name, unsigned flags, hid_t below_fapl, int* core_fd);
// The file closes: the parent's open file kept for it goes.
void forget_parent_file(Tracked& t);

// Runs `step`, which calls HDF5's interface (each such call clears HDF5's error stack), with
// the account of a failure under way kept for whoever reports it.
template <class Step>
auto keeping_errors(Step step) {
  if (H5Eget_num(H5E_DEFAULT) <= 0) return step();
  ax::KeepErrors keep;
  return step();
}

// Runs `use` on the Tracked of the open file holding `id` (anything in the file), after
// get_handle saw `marker`; -1 when the file is not tracked. The identifier keeps the file
// open, and the registry's lock is held. `use` may take the identifier of the File `id` was
// opened through as well.
template <class Use>
int with_tracked(hid_t id, hid_t marker, Use use) {
  if (marker < 0) return -1;
  void* handle = nullptr;
  hid_t file = id;
  const bool found = keeping_errors([&] {
    ax::QuietErrors quiet;
    ax::FileH own;
    if (H5Iget_type(id) != H5I_FILE) {
      own.reset(H5Iget_file_id(id));
      if (!own) return false;
      file = own.get();
    }
    return H5Fget_vfd_handle(file, marker, &handle) >= 0;
  });
  if (!found) return -1;
  std::lock_guard<std::mutex> hold(registry().mu);
  // Another driver hands out its own handle for that list: not one of the files here.
  if (!registry().open.count((Tracked*)handle)) return -1;
  if constexpr (std::is_invocable_v<Use, Tracked&, hid_t>)
    return use(*(Tracked*)handle, file);
  else
    return use(*(Tracked*)handle);
}

}  // namespace ax::tracked
