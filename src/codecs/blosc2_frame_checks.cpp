// Checks of stored Blosc2 frames and chunks before Blosc2 may read them, and the B2ND
// metalayer's reading: for the filter's reads, the direct reads of arrays and the direct
// chunk paths of tables.
#include <climits>
#include <cstring>

#include "blosc2_adapter.hpp"

using ax::blosc2::kB2ndMaxDim;
using ax::blosc2::mul_u64;

namespace {

// Whether Blosc2 runs a filter code with a filter compiled into the library: its own (below
// BLOSC_LAST_FILTER) and those it registers itself at start-up (from the first registered
// code on, BLOSC2_GLOBAL_REGISTERED_FILTERS of them). Any other code names a filter that Blosc2
// looks for as a plug-in, loaded and run on the chunk's bytes.
bool library_filter(uint8_t code) {
  return code < BLOSC_LAST_FILTER ||
         (code >= BLOSC2_GLOBAL_REGISTERED_FILTERS_START && code <= BLOSC_LAST_REGISTERED_FILTER);
}

}  // namespace

extern "C" {

int ax_blosc2_chunk_usable(const uint8_t* chunk, int32_t cbytes) {
  size_t nbytes = 0;
  int32_t blocksize = 0;
  if (!chunk || cbytes < BLOSC_MIN_HEADER_LENGTH || blosc1_cbuffer_validate(chunk, (size_t)cbytes, &nbytes) < 0 ||
      blosc2_cbuffer_sizes(chunk, nullptr, nullptr, &blocksize) < 0)
    return 0;
  if (chunk[BLOSC2_CHUNK_TYPESIZE] == 0 || (nbytes > 0 && blocksize <= 0)) return 0;
  uint8_t flags = chunk[BLOSC2_CHUNK_FLAGS];
  if ((flags >> 5 & 0x7) == BLOSC_UDCODEC_FORMAT) return 0;
  int32_t header_len = BLOSC_MIN_HEADER_LENGTH;
  if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) == (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) {
    // The extended header of Blosc2 chunks, with its filter pipeline.
    header_len = BLOSC_EXTENDED_HEADER_LENGTH;
    if (cbytes < header_len) return 0;
    for (int i = 0; i < BLOSC2_MAX_FILTERS; i++)
      if (!library_filter(chunk[BLOSC2_CHUNK_FILTER_CODES + i])) return 0;
    // No writer of these chunks uses a codec dictionary, and Blosc2 keeps a damaged one's
    // state in the decoding context and frees it again on a later chunk. An instrumented
    // codec decodes to its own measurements instead of the data.
    if (chunk[BLOSC2_CHUNK_BLOSC2_FLAGS] & (BLOSC2_USEDICT | BLOSC2_INSTR_CODEC)) return 0;
  }
  // A plain copy holds every byte after its header: Blosc2 copies items out of it by the
  // header's sizes alone.
  if ((flags & BLOSC_MEMCPYED) && (uint64_t)cbytes < (uint64_t)nbytes + (uint64_t)header_len) return 0;
  return 1;
}

int ax_blosc2_chunk_delta_coded(const uint8_t* chunk) {
  const uint8_t flags = chunk[BLOSC2_CHUNK_FLAGS];
  if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) != (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE))
    return (flags & BLOSC_DODELTA) != 0;
  for (int i = 0; i < BLOSC2_MAX_FILTERS; i++)
    if (chunk[BLOSC2_CHUNK_FILTER_CODES + i] == BLOSC_DELTA) return 1;
  return 0;
}

size_t ax_blosc2_frame_header_len(const uint8_t* f, size_t len) {
  if (!f || len < AX_FRAME_METALAYERS || (f[0] & 0xf0) != 0x90 || memcmp(f + 1, "\xa8" "b2frame", 9) != 0 ||
      f[AX_FRAME_HEADER_LEN] != 0xd2 || f[AX_FRAME_LEN] != 0xcf || f[AX_FRAME_NBYTES] != 0xd3 ||
      f[AX_FRAME_CBYTES] != 0xd3)
    return 0;
  uint64_t header_len = ax_frame_be(f + AX_FRAME_HEADER_LEN + 1, 4);
  if (ax_frame_be(f + AX_FRAME_LEN + 1, 8) != len || header_len < AX_FRAME_METALAYERS || header_len > len ||
      len - header_len < BLOSC_EXTENDED_HEADER_LENGTH)
    return 0;
  return (size_t)header_len;
}

int ax_blosc2_frame_single_chunk(const uint8_t* f, size_t len, const uint8_t** chunk, int32_t* cbytes) {
  const size_t header_len = ax_blosc2_frame_header_len(f, len);
  if (header_len == 0) return 0;
  const uint8_t* c = f + header_len;
  uint64_t n = ax_chunk_le32(c + BLOSC2_CHUNK_CBYTES);
  if (n < BLOSC_EXTENDED_HEADER_LENGTH || n > len - header_len || n > INT32_MAX ||
      ax_frame_be(f + AX_FRAME_CBYTES + 1, 8) != n ||
      ax_frame_be(f + AX_FRAME_NBYTES + 1, 8) != ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES) ||
      !ax_blosc2_chunk_usable(c, (int32_t)n))
    return 0;
  *chunk = c;
  *cbytes = (int32_t)n;
  return 1;
}

int ax_b2nd_read_meta(const uint8_t* p, size_t len, ax_b2nd_meta* out) {
  if (!p || !out || len < 3) return 0;
  size_t pos = 0;
  auto need = [&](size_t n) { return len - pos >= n; };
  auto be = [&](int width) {
    uint64_t v = ax_frame_be(p + pos + 1, width);
    pos += 1 + (size_t)width;
    return v;
  };
  // 7 items; Caterva, which named the metalayer "caterva", wrote only the first 5.
  uint8_t items = p[pos++];
  if ((items != 0x97 && items != 0x95) || p[pos++] > 0x7f) return 0;  // version
  unsigned ndim = p[pos++];
  if (ndim > (unsigned)kB2ndMaxDim) return 0;
  out->ndim = (int)ndim;
  out->block_items = 1;
  out->padded_items = 1;
  int64_t* arrays[3] = {out->shape, out->chunkshape, out->blockshape};
  for (int part = 0; part < 3; part++) {
    int width = part == 0 ? 8 : 4;
    if (!need(1) || p[pos++] != (0x90 | ndim)) return 0;
    for (unsigned i = 0; i < ndim; i++) {
      if (!need(1 + (size_t)width) || p[pos] != (width == 8 ? 0xd3 : 0xd2)) return 0;
      int64_t v = width == 8 ? (int64_t)be(8) : (int64_t)(int32_t)(uint32_t)be(4);
      if (v < (part == 0 ? 0 : 1)) return 0;
      if (part == 2) {
        int64_t c = out->chunkshape[i];
        if (v > c || !mul_u64(out->block_items, (uint64_t)v, &out->block_items) ||
            !mul_u64(out->padded_items, (uint64_t)((c + v - 1) / v * v), &out->padded_items))
          return 0;
      }
      arrays[part][i] = v;
    }
  }
  if (items == 0x95) return 1;
  if (!need(6) || p[pos++] > 0x7f || p[pos] != 0xdb) return 0;  // format; str32 data type
  uint64_t dtype_len = be(4);
  return dtype_len <= len - pos;
}

}  // extern "C"
