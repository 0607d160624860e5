// Extents that a failed append grew and could not give back at once. Shrinking a dataset
// writes the chunk at its new end (HDF5 fills the part past the end), so under a lasting
// write failure the dataset may keep the rows the append added. They are no part of it:
// every object of the dataset shows it without them, its next append gives them back first,
// and so does the close of its objects. Kept per dataset (an object may not be the one that
// appended), by the file and the address HDF5 gives it; almost always empty.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace nodecore {
namespace {

using Key = std::pair<unsigned long, std::vector<unsigned char>>;  // file number, object address

std::mutex& pending_mutex() {
  static std::mutex* mu = new std::mutex;  // outlives every thread that may close a node
  return *mu;
}
std::map<Key, std::vector<hsize_t>>& pending() {
  static auto* table = new std::map<Key, std::vector<hsize_t>>;
  return *table;
}
std::atomic<size_t> npending{0};

bool key_of(hid_t dataset_id, Key* out) {
  ax::QuietErrors quiet;
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(dataset_id, &info, H5O_INFO_BASIC) < 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info.token);
  *out = Key(info.fileno, std::vector<unsigned char>(bytes, bytes + sizeof info.token));
#else
  H5O_info_t info;
  if (H5Oget_info2(dataset_id, &info, H5O_INFO_BASIC) < 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info.addr);
  *out = Key(info.fileno, std::vector<unsigned char>(bytes, bytes + sizeof info.addr));
#endif
  return true;
}

bool extent_of(hid_t dataset_id, std::vector<hsize_t>* out) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dataset_id));
  const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank < 0 || rank > H5S_MAX_RANK) return false;
  out->resize((size_t)rank);
  return H5Sget_simple_extent_dims(space.get(), out->data(), nullptr) >= 0;
}

}  // namespace

void keep_pending_extent(hid_t dataset_id, int rank, const hsize_t* old) {
  Key key;
  if (!key_of(dataset_id, &key)) return;
  std::lock_guard<std::mutex> lock(pending_mutex());
  // The first extent kept stands: a later failed append started from it.
  if (pending().emplace(std::move(key), std::vector<hsize_t>(old, old + rank)).second) npending++;
}

bool settle_pending_extent(hid_t dataset_id, hsize_t* kept) {
  if (npending.load() == 0) return true;
  Key key;
  if (!key_of(dataset_id, &key)) return true;
  // No append of the dataset runs meanwhile (they wait for no interpreter lock).
  std::lock_guard<std::mutex> appending(append_mutex());
  std::lock_guard<std::mutex> lock(pending_mutex());
  auto it = pending().find(key);
  if (it == pending().end()) return true;
  std::vector<hsize_t> now;
  const std::vector<hsize_t>& old = it->second;
  if (!extent_of(dataset_id, &now) || now.size() != old.size()) return true;  // refused by what follows
  if (now != old && !ax::restore_extent(dataset_id, old.data(), now.data())) {
    if (kept) std::copy(old.begin(), old.end(), kept);
    return false;
  }
  pending().erase(it);
  npending--;
  return true;
}

void drop_pending_extent(hid_t dataset_id) {
  if (npending.load() == 0) return;
  Key key;
  if (!key_of(dataset_id, &key)) return;
  std::lock_guard<std::mutex> lock(pending_mutex());
  if (pending().erase(key)) npending--;
}

}  // namespace nodecore
