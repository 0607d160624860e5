// What a module remembers per stored dataset (its file's number and its address: any object
// of the dataset finds it) until a later call on the dataset settles it: almost always
// nothing, so a look-up costs one atomic load while nothing is kept.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "object_keys.h"

namespace ax {

template <class T>
class PerDataset {
 public:
  using Key = std::pair<uint64_t, uint64_t>;
  using Map = std::map<Key, T>;

  // Whether nothing is kept for any dataset.
  bool empty() const { return count_.load() == 0; }

  // Runs use(map, key) with the lock held, `key` the dataset's: false, with `use` not run,
  // when the dataset's key cannot be had.
  template <class Use>
  bool with(hid_t dataset_id, Use use) {
    Key key;
    if (ax_object_key(dataset_id, &key.first, &key.second) != 0) return false;
    std::lock_guard<std::mutex> hold(mu_);
    use(map_, key);
    count_.store(map_.size());
    return true;
  }

  // Runs use(map, it) with the lock held, `it` the dataset's entry: false, with `use` not
  // run, when nothing is kept for the dataset (no lock is taken while nothing is kept at all).
  template <class Use>
  bool find(hid_t dataset_id, Use use) {
    if (empty()) return false;
    bool found = false;
    with(dataset_id, [&](Map& map, const Key& key) {
      auto it = map.find(key);
      if (it == map.end()) return;
      found = true;
      use(map, it);
    });
    return found;
  }

 private:
  std::mutex mu_;
  Map map_;
  std::atomic<size_t> count_{0};
};

}  // namespace ax
