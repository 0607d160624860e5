// What plain helpers keep of open HDF5 objects, found by identifier. HDF5 hands out no
// identifier twice while the library stays open, so an entry can only be found by the object
// it was made for; the entries of objects closed without a word are swept out when the list
// is full.
#pragma once
#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ax {

// Appends `entry` to `entries`, first sweeping out, when `keep` are held, those whose
// identifier (id_of) no longer names an open object, and the oldest if none does.
template <class Entry, class IdOf>
void keep_entry(std::vector<Entry>& entries, const Entry& entry, size_t keep, IdOf id_of) {
  if (entries.size() >= keep) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return H5Iis_valid(id_of(e)) <= 0; }),
                  entries.end());
    if (entries.size() >= keep) entries.erase(entries.begin());
  }
  entries.push_back(entry);
}

}  // namespace ax
