// Extents a failed append left to give back: see pending_extents.h.
#include "pending_extents.h"

#include <algorithm>
#include <vector>

#include "h5handle.hpp"
#include "per_dataset.hpp"

namespace {

// One table for the process, keyed by the dataset's file number and address, so any identifier of
// the dataset finds its entry.
ax::PerDataset<std::vector<hsize_t>>& pending() {
  static auto* table = new ax::PerDataset<std::vector<hsize_t>>;  // outlives every thread that may close a node
  return *table;
}

// Reads the dataset's current dimensions into `out`. Returns false when the dataspace cannot be
// had, its rank is outside 0 to H5S_MAX_RANK, or the dimensions cannot be read.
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

// map.emplace leaves an entry already there untouched, so a later call never replaces the first
// extent.
void ax_keep_pending_extent(hid_t dataset_id, int rank, const hsize_t* old) {
  pending().with(dataset_id, [&](auto& map, const auto& key) { map.emplace(key, std::vector<hsize_t>(old, old + rank)); });
}

int ax_settle_pending_extent(hid_t dataset_id, hsize_t* kept) {
  // Stays 1 when nothing is kept, or when the extent cannot be read or its rank differs; the entry
  // then stays for a later call.
  int rc = 1;
  pending().find(dataset_id, [&](auto& map, auto it) {
    std::vector<hsize_t> now;
    const std::vector<hsize_t>& old = it->second;
    if (!extent_of(dataset_id, &now) || now.size() != old.size()) return;  // refused by what follows
    if (kept) std::copy(old.begin(), old.end(), kept);
    // For example, kept {10} and showing {12}: restore_extent goes back to 10. If that fails, the
    // entry stays and 0 is returned.
    if (now != old && !ax::restore_extent(dataset_id, old.data(), now.data())) {
      rc = 0;
      return;
    }
    map.erase(it);
  });
  return rc;
}

// find returns false without taking the lock when nothing is kept, giving 0.
int ax_pending_extent(hid_t dataset_id, hsize_t* kept) {
  return pending().find(dataset_id, [&](auto&, auto it) { std::copy(it->second.begin(), it->second.end(), kept); });
}

void ax_give_back_extent(hid_t dataset_id, int rank, const hsize_t* old) {
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  std::vector<hsize_t> now;
  // Nothing is done when the extent cannot be read, its rank differs, or it already equals `old`.
  if (!extent_of(dataset_id, &now) || now.size() != (size_t)rank || std::equal(now.begin(), now.end(), old)) return;
  if (!ax::restore_extent(dataset_id, old, now.data())) ax_keep_pending_extent(dataset_id, rank, old);
}

void ax_drop_pending_extent(hid_t dataset_id) {
  // One atomic load skips the object-key lookup while nothing is pending anywhere.
  if (pending().empty()) return;
  pending().with(dataset_id, [&](auto& map, const auto& key) { map.erase(key); });
}

}  // extern "C"
