// The stored object an open identifier names: see object_keys.h.
#include "object_keys.h"

#include <cstring>
#include <memory>

#include "h5handle.hpp"
#include "kept_ids.hpp"

namespace {

struct ObjectKey {
  uint64_t file;
  uint64_t addr;
};

ax::KeptById<ObjectKey>& kept_keys() {
  static auto* kept = new ax::KeptById<ObjectKey>;  // outlives every thread that may ask
  return *kept;
}

// Only the basic header fields: the full status (attribute counts, header sizes) costs a
// walk of the object's header.
std::shared_ptr<ObjectKey> find_key(hid_t id) {
  ax::QuietErrors quiet;
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  if (H5Oget_info3(id, &info, H5O_INFO_BASIC) < 0) return nullptr;
  uint64_t addr;
  static_assert(sizeof(info.token) >= sizeof(addr));
  memcpy(&addr, &info.token, sizeof(addr));  // the native connector's token is the address
#else
  H5O_info_t info;
  if (H5Oget_info2(id, &info, H5O_INFO_BASIC) < 0) return nullptr;
  const uint64_t addr = info.addr;
#endif
  return std::make_shared<ObjectKey>(ObjectKey{(uint64_t)info.fileno, addr});
}

}  // namespace

extern "C" int ax_object_key(hid_t id, uint64_t* file, uint64_t* addr) {
  if (id <= 0) return -1;
  std::shared_ptr<ObjectKey> k = kept_keys().find_or_make(id, find_key);
  if (!k) return -1;
  *file = k->file;
  *addr = k->addr;
  return 0;
}
