// Changes of stored objects, as every module counts them (process_locks.h: ax_change_count,
// ax_change_bump): several node objects may stand for one dataset (two Files of one path, two
// objects through one File), and what one of them keeps of the dataset (rows, chunk places, a
// row count, sequences found by a query) is good only while no object has changed it since.
// Keyed as the stored object's lock is (lock_key): the dataset or group a node stands for.
// Every write of a dataset counts after the write, before its node lock is given back; a count
// taken before a transfer is then never newer than what the transfer reads.
#pragma once
#include <cstdint>

#include "process_locks.h"
#include "pyglue.hpp"
#include "tracked_driver.h"

namespace ax {

// No count: the node holds no stored object open. No count noted ever equals it.
constexpr uint64_t kNoCount = UINT64_MAX;

// The count of changes of `node`'s stored object now, or kNoCount.
inline uint64_t change_count(PyObject* node) {
  bool final;
  const ax_lock_key key = lock_key(node, &final);
  return final && key.space != 0 ? ax_change_count(key) : kNoCount;
}

// Counts a change of `node`'s stored object (nothing when it holds none open). Called after
// every write, append, removal or truncation through any object, failed ones included (they
// may have written part), with the node's lock still held where the transfer held it.
inline void note_change(PyObject* node) {
  bool final;
  const ax_lock_key key = lock_key(node, &final);
  if (final && key.space != 0) ax_change_bump(key);
}

// A write call through `node`, whose open dataset is `id` (failed or not): counted as a change,
// and noted as written through `id` (tracked_driver.h: ax_note_writes).
inline void note_write(PyObject* node, hid_t id) {
  note_change(node);
  ax_note_writes(id);
}

}  // namespace ax
