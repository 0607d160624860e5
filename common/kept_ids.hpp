// What plain helpers keep of open HDF5 objects, found by identifier. HDF5 hands out no
// identifier twice while the library stays open, so an entry can only be found by the object
// it was made for. Entries go when their object is closed (forget), and those of objects
// closed without a word are swept out whenever the entries have doubled since the last sweep:
// no cap, and a lookup costs the same however many objects are open.
#pragma once
#include <hdf5.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ax {

template <class Value>
class KeptById {
 public:
  // The entry of `id`: kept, or made by make(id) (a std::shared_ptr<Value>, null when none
  // can be had, which is not kept) and kept.
  template <class Make>
  std::shared_ptr<Value> find_or_make(hid_t id, Make make) {
    if (auto found = find(id)) return found;
    std::shared_ptr<Value> made = make(id);
    if (!made) return made;
    std::vector<std::shared_ptr<Value>> swept;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = entries_.try_emplace(id, made);
    std::shared_ptr<Value> kept = it->second;
    if (added && entries_.size() >= 2 * swept_size_) sweep_locked(swept);
    return kept;
  }
  std::shared_ptr<Value> find(hid_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Drops the entry of `id`, handing it back (calls still using it keep their copy).
  std::shared_ptr<Value> forget(hid_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<Value> gone = std::move(it->second);
    entries_.erase(it);
    return gone;
  }

 private:
  static constexpr size_t kFirstSweep = 64;

  void sweep_locked(std::vector<std::shared_ptr<Value>>& swept) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (H5Iis_valid(it->first) > 0) {
        ++it;
      } else {
        swept.push_back(std::move(it->second));
        it = entries_.erase(it);
      }
    }
    swept_size_ = entries_.size() < kFirstSweep / 2 ? kFirstSweep / 2 : entries_.size();
  }

  std::mutex mu_;
  std::unordered_map<hid_t, std::shared_ptr<Value>> entries_;
  size_t swept_size_ = kFirstSweep / 2;
};

}  // namespace ax
