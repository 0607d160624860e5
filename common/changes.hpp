// Changes of stored objects, as every module counts them (process_locks.h: ax_change_count,
// ax_change_bump): several node objects may stand for one dataset (two Files of one path, two
// objects through one File), and what one of them keeps of the dataset (rows, chunk places, a
// row count, sequences found by a query) is good only while no object has changed it since.
// Keyed as the stored object's lock is (lock_key): the dataset or group a node stands for.
#pragma once
#include <cstdint>

#include "pyglue.hpp"

namespace ax {

// The count of changes of `node`'s stored object now.
inline uint64_t change_count(PyObject* node) { return ax_change_count(lock_key(node)); }

// Counts a change of `node`'s stored object. Called after every write, append, removal or
// truncation through any object, failed ones included (they may have written part), with the
// node's lock still held where the transfer held it.
inline void note_change(PyObject* node) { ax_change_bump(lock_key(node)); }

// What an object keeps of its stored object is stamped with the count taken before it was
// read (with the node's lock held): it holds while the count is still that.
class Seen {
 public:
  // Whether what was kept under this stamp still holds.
  bool holds(PyObject* node) const { return kept_ && count_ == change_count(node); }
  // Stamps what is kept now, read after `count` (change_count) was taken.
  void keep(uint64_t count) {
    count_ = count;
    kept_ = true;
  }
  // Nothing is kept any more.
  void forget() { kept_ = false; }

 private:
  uint64_t count_ = 0;
  bool kept_ = false;
};

}  // namespace ax
