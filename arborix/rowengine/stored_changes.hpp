// Changes of the stored object behind a node, counted in this process (process_locks.h): what
// an object keeps of its dataset (rows, chunks, row numbers, a row count) is good while the
// count noted when it was kept is the count now. Every write of the dataset through this
// module counts, after the write and before its node lock is given back; a count read before
// a transfer is then never newer than what the transfer reads. Inline, so that the index
// caches of rankseek use the very same pair.
#pragma once
#include <cstdint>

#include "process_locks.h"
#include "pyglue.hpp"

namespace rowengine {

// No count: the node has no stored object open. No count noted equals it.
constexpr uint64_t kNoCount = UINT64_MAX;

// The count of changes of node's stored object now, or kNoCount.
inline uint64_t stored_changes(PyObject* node) {
  bool final;
  const ax_lock_key key = ax::lock_key(node, &final);
  return final && key.space != 0 ? ax_change_count(key) : kNoCount;
}

// Counts a change of node's stored object (nothing when it has none open).
inline void count_change(PyObject* node) {
  bool final;
  const ax_lock_key key = ax::lock_key(node, &final);
  if (final && key.space != 0) ax_change_bump(key);
}

}  // namespace rowengine
