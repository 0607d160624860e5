// The bytes a file owes: see kept_bytes.hpp.
#include "kept_bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Bytes kept outside a writing-out, by all the files of the process together, before a
// failure is reported to HDF5 instead (and the file may have lost data). One bound for the
// process: a bound per file would let the memory kept grow with the files open. What a
// writing-out could not write is kept past it: those bytes came out of HDF5's caches, whose
// memory they take again, and HDF5 could not flush again without them.
std::atomic<size_t> kept_bound{size_t{256} << 20};
// Bytes every file of the process keeps.
std::atomic<size_t> kept_in_process{0};

}  // namespace

namespace ax {

bool KeptBytes::forget(haddr_t addr, size_t size) {
  if (pieces_.empty() || size == 0) return true;
  bool whole = true;
  const haddr_t end = addr + size;
  auto it = pieces_.lower_bound(addr);
  if (it != pieces_.begin()) --it;
  while (it != pieces_.end() && it->first < end) {
    const haddr_t at = it->first, stop = at + it->second.bytes.size();
    if (stop <= addr) {
      ++it;
      continue;
    }
    KeptPiece old = std::move(it->second);
    it = pieces_.erase(it);
    bytes_ -= old.bytes.size();
    kept_in_process.fetch_sub(old.bytes.size());
    auto keep_part = [&](haddr_t from, haddr_t to) {
      try {
        auto first = old.bytes.begin() + (from - at), last = old.bytes.begin() + (to - at);
        pieces_.emplace(from, KeptPiece{old.type, old.order, std::vector<unsigned char>(first, last), old.tried});
        bytes_ += to - from;
        kept_in_process.fetch_add(to - from);
      } catch (const std::bad_alloc&) {
        whole = false;
      }
    };
    if (at < addr) keep_part(at, addr);
    if (stop > end) {
      keep_part(end, stop);
      break;
    }
  }
  return whole;
}

bool KeptBytes::keep(H5FD_mem_t type, haddr_t addr, size_t size, const void* buf, bool tried) {
  try {
    const auto* p = static_cast<const unsigned char*>(buf);
    pieces_.emplace(addr, KeptPiece{type, next_order_++, std::vector<unsigned char>(p, p + size), tried});
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytes_ += size;
  kept_in_process.fetch_add(size);
  return true;
}

void KeptBytes::lay_over(haddr_t addr, size_t size, void* buf) const {
  if (pieces_.empty()) return;
  const haddr_t end = addr + size;
  auto it = pieces_.lower_bound(addr);
  if (it != pieces_.begin()) --it;
  for (; it != pieces_.end() && it->first < end; ++it) {
    const haddr_t from = std::max(addr, it->first);
    const haddr_t to = std::min(end, it->first + it->second.bytes.size());
    if (from < to)
      std::memcpy(static_cast<unsigned char*>(buf) + (from - addr), it->second.bytes.data() + (from - it->first),
                  to - from);
  }
}

std::vector<KeptBytes::Pieces::iterator> KeptBytes::in_order() {
  std::vector<Pieces::iterator> out;
  try {
    out.reserve(pieces_.size());
  } catch (const std::bad_alloc&) {
    return out;
  }
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) out.push_back(it);
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->second.order < b->second.order; });
  return out;
}

bool KeptBytes::join_run(const std::vector<Pieces::iterator>& owed, size_t i, size_t j,
                         std::vector<unsigned char>& joined) {
  try {
    joined.clear();
    for (size_t k = i; k < j; k++) joined.insert(joined.end(), owed[k]->second.bytes.begin(), owed[k]->second.bytes.end());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void KeptBytes::erase(Pieces::iterator it) {
  bytes_ -= it->second.bytes.size();
  kept_in_process.fetch_sub(it->second.bytes.size());
  pieces_.erase(it);
}

void KeptBytes::clear() {
  kept_in_process.fetch_sub(bytes_);
  bytes_ = 0;
  pieces_.clear();
}

bool kept_bound_allows(size_t size) {
  return kept_in_process.load() + size <= kept_bound.load(std::memory_order_relaxed);
}

size_t set_kept_bound(size_t bytes) { return kept_bound.exchange(bytes); }

}  // namespace ax
