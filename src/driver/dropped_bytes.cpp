// Whether dropped bytes are missed by a reader: see dropped_bytes.h.
#include "dropped_bytes.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

uint64_t little_endian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// A superblock of version 0 or 1: its signature, version, the size of an address (byte 13),
// the consistency flags (bytes 20 to 24), then (after four more bytes in version 1) the base
// address, the free-space address and the end of the file, each an address.
constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
constexpr size_t kFlags = 20, kFlagsEnd = 24;

bool is_old_superblock(const unsigned char* meant, size_t n) {
  return n >= kFlagsEnd && std::memcmp(meant, kSignature, 8) == 0 && meant[8] <= 1;
}

// Whether the file's superblock reads as the one dropped: it differs at most in its flags and
// in naming a larger end of the file, which the file reaches.
bool superblock_matters(const unsigned char* found, const unsigned char* meant, size_t n, haddr_t file_end) {
  const size_t address = meant[13];
  const size_t base_at = kFlagsEnd + (meant[8] == 1 ? 4 : 0), end_at = base_at + 2 * address;
  const bool names_end = address >= 1 && address <= 8 && n >= end_at + address;
  const size_t end_from = names_end ? end_at : n, end_to = names_end ? end_at + address : n;
  if (std::memcmp(found, meant, kFlags) != 0 ||
      std::memcmp(found + kFlagsEnd, meant + kFlagsEnd, end_from - kFlagsEnd) != 0 ||
      std::memcmp(found + end_to, meant + end_to, n - end_to) != 0)
    return true;
  if (!names_end) return false;
  const uint64_t base = little_endian(found + base_at, address);
  const uint64_t found_end = little_endian(found + end_at, address), meant_end = little_endian(meant + end_at, address);
  if (found_end == meant_end) return false;
  return found_end < meant_end || base > file_end || found_end > file_end - base;
}

// A version 1 object header chunk: the first starts with a 16-byte prefix (version 1, a
// reserved byte, the count of messages, the count of references, the size of the messages
// that follow, four reserved bytes); continuation chunks hold messages alone. Each message
// has an 8-byte header (type and size of its body, 2 bytes each, flags, three reserved bytes)
// and a body whose size is a multiple of 8. Marks in `pads` the bodies of the null messages
// (type 0) of the messages that tile [from, n); false when they do not.
bool null_bodies(const unsigned char* meant, size_t from, size_t n, std::vector<char>& pads) {
  size_t p = from;
  while (p < n) {
    if (n - p < 8 || meant[p + 5] || meant[p + 6] || meant[p + 7]) return false;
    const size_t type = little_endian(meant + p, 2), size = little_endian(meant + p + 2, 2);
    if (size % 8 != 0 || size > n - p - 8) return false;
    if (type == 0) std::memset(pads.data() + p + 8, 1, size);
    p += 8 + size;
  }
  return true;
}

// Whether the chunk in the file reads as the one dropped: the bytes that differ all lie in
// bodies of null messages of the chunk dropped, however its bytes parse (as a first chunk or
// as a continuation).
bool object_header_matters(const unsigned char* found, const unsigned char* meant, size_t n) {
  std::vector<char> first(n, 0), continuation(n, 0);
  const bool as_first = n >= 16 && meant[0] == 1 && meant[1] == 0 && little_endian(meant + 8, 4) == n - 16 &&
                        little_endian(meant + 12, 4) == 0 && null_bodies(meant, 16, n, first);
  const bool as_continuation = null_bodies(meant, 0, n, continuation);
  if (!as_first && !as_continuation) return true;
  for (size_t i = 0; i < n; i++)
    if (found[i] != meant[i] && !((!as_first || first[i]) && (!as_continuation || continuation[i]))) return true;
  return false;
}

}  // namespace

namespace ax {

bool dropped_bytes_matter(H5FD_mem_t type, const unsigned char* found, const unsigned char* meant, size_t n,
                          haddr_t file_end) {
  if (std::memcmp(found, meant, n) == 0) return false;
  if (type == H5FD_MEM_DRAW || type == H5FD_MEM_GHEAP) return true;  // data: every byte is read
  if (is_old_superblock(meant, n)) return superblock_matters(found, meant, n, file_end);
  if (type != H5FD_MEM_OHDR) return true;
  try {
    return object_header_matters(found, meant, n);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

}  // namespace ax
