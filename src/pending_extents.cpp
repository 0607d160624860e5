// Extents a failed append left to give back: see pending_extents.h.
#include "pending_extents.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "h5handle.hpp"
#include "object_keys.h"

namespace {

using Key = std::pair<uint64_t, uint64_t>;  // file number, object address

std::mutex& pending_mutex() {
  static auto* mu = new std::mutex;  // outlives every thread that may close a node
  return *mu;
}
std::map<Key, std::vector<hsize_t>>& pending() {
  static auto* table = new std::map<Key, std::vector<hsize_t>>;
  return *table;
}
// Count of entries in the table, changed only under the mutex; it is read without the lock so that
// the common case, nothing owed, skips both the key look-up and the lock.
std::atomic<size_t> npending{0};

// Keys by file number and object address, so every identifier of the same dataset finds the same
// entry; false when ax_object_key fails.
bool key_of(hid_t dataset_id, Key* out) { return ax_object_key(dataset_id, &out->first, &out->second) == 0; }

// Fills out with the dataset's current dimensions; a scalar gives an empty vector, and an
// unreadable dataspace or a rank outside 0..H5S_MAX_RANK gives false.
bool extent_of(hid_t dataset_id, std::vector<hsize_t>* out) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dataset_id));
  const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank < 0 || rank > H5S_MAX_RANK) return false;
  out->resize((size_t)rank);
  return H5Sget_simple_extent_dims(space.get(), out->data(), nullptr) >= 0;
}

}  // namespace

extern "C" {

// A key already present keeps its first recorded extent, so npending grows only when an entry is
// new.
void ax_keep_pending_extent(hid_t dataset_id, int rank, const hsize_t* old) {
  Key key;
  if (!key_of(dataset_id, &key)) return;
  std::lock_guard<std::mutex> lock(pending_mutex());
  if (pending().emplace(key, std::vector<hsize_t>(old, old + rank)).second) npending++;
}

// Returns 1 when nothing is owed or the extent was given back and the entry dropped, and 0 when
// restoring failed, with the entry kept for a later call; kept needs room for the dataset's rank.
int ax_settle_pending_extent(hid_t dataset_id, hsize_t* kept) {
  if (npending.load() == 0) return 1;
  Key key;
  if (!key_of(dataset_id, &key)) return 1;
  std::lock_guard<std::mutex> lock(pending_mutex());
  auto it = pending().find(key);
  if (it == pending().end()) return 1;
  std::vector<hsize_t> now;
  const std::vector<hsize_t>& old = it->second;
  if (!extent_of(dataset_id, &now) || now.size() != old.size()) return 1;  // refused by what follows
  if (kept) std::copy(old.begin(), old.end(), kept);
  if (now != old && !ax::restore_extent(dataset_id, old.data(), now.data())) return 0;
  pending().erase(it);
  npending--;
  return 1;
}

// Returns 1 and copies the owed dimensions into kept while an extent is owed, and 0 with kept
// untouched otherwise.
int ax_pending_extent(hid_t dataset_id, hsize_t* kept) {
  if (npending.load() == 0) return 0;
  Key key;
  if (!key_of(dataset_id, &key)) return 0;
  std::lock_guard<std::mutex> lock(pending_mutex());
  auto it = pending().find(key);
  if (it == pending().end()) return 0;
  std::copy(it->second.begin(), it->second.end(), kept);
  return 1;
}

// An unreadable extent, a rank other than rank, or an extent already equal to old does nothing; a
// failed restore is recorded as owed.
void ax_give_back_extent(hid_t dataset_id, int rank, const hsize_t* old) {
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  std::vector<hsize_t> now;
  if (!extent_of(dataset_id, &now) || now.size() != (size_t)rank || std::equal(now.begin(), now.end(), old)) return;
  if (!ax::restore_extent(dataset_id, old, now.data())) ax_keep_pending_extent(dataset_id, rank, old);
}

// Forgets an owed extent without restoring it.
void ax_drop_pending_extent(hid_t dataset_id) {
  if (npending.load() == 0) return;
  Key key;
  if (!key_of(dataset_id, &key)) return;
  std::lock_guard<std::mutex> lock(pending_mutex());
  if (pending().erase(key)) npending--;
}

}  // extern "C"
