// The part of one chunk that a direct read wants: the blocks of a B2ND frame that meet it,
// decoded once the frame has been checked, or the box copied out of a raw chunk.
#include "direct_chunk.hpp"

#include <b2nd.h>
#include <blosc2.h>

#include <algorithm>
#include <cstring>

namespace ax::direct {

namespace {

// Trace lines name the direct reads' source as their readers know it.
constexpr const char kSource[] = "src/H5ARRAY-opt.cpp";

// Every trace line of the direct path reports a failure.
#define AX_TRACE(fmt, ...) AX_BLOSC_TRACE("error", fmt, __VA_ARGS__)

// ---- B2ND frames ------------------------------------------------------------------------
//
// Blosc2's own frame readers trust the frame's header, offsets and metalayers, and a
// damaged chunk can make them write out of bounds. So the frame is parsed here, every
// field checked against the chunk HDF5 describes, and only the data chunk itself, once its
// header has passed the filter's checks, is handed to Blosc2, one block at a time.

// The one data chunk of a frame and how it is cut into blocks.
struct Frame {
  const unsigned char* chunk = nullptr;
  int32_t cbytes = 0;
  ax_b2nd_blocks blocks{};
};

// What a frame check found.
enum Parsed { kUnreadable = 0, kTraced = -1, kUsable = 1 };

// The metalayer that describes the frame as a B2ND array: its rank and shape must be the
// dataset's chunk's, and so must its chunk shape (the frame holds one chunk). A rank or
// shape that differs is traced here.
Parsed parse_b2nd_meta(const DatasetFacts& d, const unsigned char* f, size_t header_len, ax_b2nd_meta& m) {
  const unsigned char* end = f + header_len;
  const unsigned char* p = f + AX_FRAME_METALAYERS;
  if (end - p < 7 || p[0] != 0x93 || p[1] != 0xcd || p[4] != 0xde) return kUnreadable;
  int nmeta = (int)ax_frame_be(p + 5, 2);
  p += 7;
  int64_t content = -1;
  for (int k = 0; k < nmeta; k++) {
    if (p >= end || (*p & 0xe0) != 0xa0) return kUnreadable;
    size_t len = *p & 0x1f;
    if ((size_t)(end - p) < 1 + len + 5 || p[1 + len] != 0xd2) return kUnreadable;
    bool ours = (len == 4 && memcmp(p + 1, "b2nd", 4) == 0) ||
                (len == 7 && memcmp(p + 1, "caterva", 7) == 0);
    if (ours && content < 0) content = (int64_t)(int32_t)ax_frame_be(p + 2 + len, 4);
    p += 1 + len + 5;
  }
  if (content < 0 || (size_t)content + 5 > header_len) return kUnreadable;
  p = f + content;
  if (*p != 0xc6) return kUnreadable;
  uint64_t len = ax_frame_be(p + 1, 4);
  p += 5;
  if (len > (uint64_t)(end - p) || !ax_b2nd_read_meta(p, (size_t)len, &m)) return kUnreadable;
  if (m.ndim != d.rank) {
    AX_TRACE("B2ND array rank (%hhd) != chunk rank (%d)", (signed char)m.ndim, d.rank);
    return kTraced;
  }
  for (int i = 0; i < d.rank; i++) {
    if (m.shape[i] != (int64_t)d.chunk[i]) {
      AX_TRACE("B2ND array shape[%d] (%ld) != chunk shape[%d] (%lu)", i, (long)m.shape[i], i,
               (unsigned long)d.chunk[i]);
      return kTraced;
    }
  }
  for (int i = 0; i < d.rank; i++)
    if (m.chunkshape[i] != (int64_t)d.chunk[i]) return kUnreadable;
  return kUsable;
}

// Checks a frame of `size` bytes at `f` and finds its data chunk.
Parsed parse_frame(const DatasetFacts& d, const unsigned char* f, size_t size, Frame& fr) {
  const size_t header_len = ax_blosc2_frame_header_len(f, size);
  if (header_len == 0) return kUnreadable;
  ax_b2nd_meta m;
  Parsed meta = parse_b2nd_meta(d, f, header_len, m);
  if (meta != kUsable) return meta;
  const unsigned char* c = nullptr;
  int32_t cbytes = 0;
  if (!ax_blosc2_frame_single_chunk(f, size, &c, &cbytes)) return kUnreadable;

  // Items of another size than the dataset's would be decoded as if they were its own. A
  // chunk's header counts items wider than 255 bytes as single bytes, and so may the frame
  // of such items.
  const uint64_t unit = c[BLOSC2_CHUNK_TYPESIZE];
  uint64_t frame_unit = f[AX_FRAME_TYPESIZE] == 0xd2 ? ax_frame_be(f + AX_FRAME_TYPESIZE + 1, 4) : 0;
  bool wide = d.itemsize > BLOSC_MAX_TYPESIZE;
  bool frame_ok = frame_unit == d.itemsize || (wide && frame_unit == 1);
  if (!frame_ok || unit != (wide ? 1 : d.itemsize)) {
    AX_TRACE("B2ND array type size (%lu) != dataset type size (%zu)",
             (unsigned long)(frame_ok ? unit : frame_unit), d.itemsize);
    return kTraced;
  }
  // Its sizes must be those of the padded chunk.
  const uint64_t nbytes = ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES);
  const uint64_t blocksize = ax_chunk_le32(c + BLOSC2_CHUNK_BLOCKSIZE);
  uint64_t block_bytes = 0, padded_bytes = 0;
  if (__builtin_mul_overflow(m.block_items, (uint64_t)d.itemsize, &block_bytes) ||
      __builtin_mul_overflow(m.padded_items, (uint64_t)d.itemsize, &padded_bytes) ||
      blocksize != block_bytes || nbytes != padded_bytes || nbytes > INT32_MAX || blocksize % unit != 0)
    return kUnreadable;
  fr.chunk = c;
  fr.cbytes = cbytes;
  ax_b2nd_blocks& g = fr.blocks;
  g.ndim = d.rank;
  g.itemsize = (int32_t)d.itemsize;
  g.blocksize = (int32_t)blocksize;
  g.block_units = (int32_t)(blocksize / unit);
  for (int i = 0; i < d.rank; i++) {
    g.shape[i] = m.chunkshape[i];
    g.block[i] = m.blockshape[i];
    g.nblocks[i] = (m.chunkshape[i] + g.block[i] - 1) / g.block[i];
  }
  return kUsable;
}

// ---- raw chunks ---------------------------------------------------------------------------

// Calls run(from, to, bytes) for each run of the box [lo, hi) of a chunk of `shape` items of
// `itemsize` bytes, held whole and row-major, in an array of dst_shape items whose first item
// lies at dst_origin (chunk coordinates): its byte offset in the chunk and in the array. One
// run along the last dimension, or along the last ones together when the box spans both
// the chunk and the array whole along the later ones.
template <class Run>
void box_runs(int rank, size_t itemsize, const hsize_t* shape, const int64_t* lo, const int64_t* hi,
              const int64_t* dst_shape, const int64_t* dst_origin, Run run) {
  int64_t src_stride[kMaxRank], dst_stride[kMaxRank];
  int64_t s = (int64_t)itemsize, t = (int64_t)itemsize;
  for (int i = rank - 1; i >= 0; i--) {
    src_stride[i] = s;
    dst_stride[i] = t;
    s *= (int64_t)shape[i];
    t *= dst_shape[i];
  }
  int inner = rank - 1;
  while (inner > 0 && lo[inner] == 0 && hi[inner] == (int64_t)shape[inner] && lo[inner] == dst_origin[inner] &&
         hi[inner] - lo[inner] == dst_shape[inner])
    inner--;
  const uint64_t bytes = (uint64_t)((hi[inner] - lo[inner]) * src_stride[inner]);
  int64_t total = 1, idx[kMaxRank] = {};
  for (int i = 0; i < inner; i++) total *= hi[i] - lo[i];
  for (int64_t n = 0; n < total; n++) {
    int64_t from = 0, to = 0;
    for (int i = 0; i <= inner; i++) {
      const int64_t at = lo[i] + idx[i];
      from += at * src_stride[i];
      to += (at - dst_origin[i]) * dst_stride[i];
    }
    run((uint64_t)from, (uint64_t)to, bytes);
    for (int i = inner - 1; i >= 0; i--) {
      if (++idx[i] < hi[i] - lo[i]) break;
      idx[i] = 0;
    }
  }
}

// ---- reading the stored bytes --------------------------------------------------------------

// Frames up to this size are read whole: a second positional read costs more than the bytes
// it would spare.
constexpr size_t kReadWhole = 16384;
// What is read first of a larger frame: its header and, usually, the chunk's header and the
// offsets of its blocks.
constexpr size_t kHead = 4096;

// Reads [have, want) of the stored object at `addr` into buf (as large as the object).
int read_more(Direct& d, haddr_t addr, uint8_t* buf, size_t& have, size_t want) {
  if (want <= have) return 0;
  const int rc = read_stored(d.dataset_id, d.facts.file, addr + have, want - have, buf + have);
  if (rc == 0) have = want;
  return rc;
}

// The blocks of a B2ND chunk that the box [lo, hi) meets, as ranges of the frame (whose
// header is header_len bytes, the chunk right after it) for d.ranges, each needed from the
// block that comes first in the order they are decoded. The chunk's header and block offsets
// are in buf[0, have). False when the chunk is not laid out as plain blocks at increasing
// offsets (a plain copy, a special value, blocks stored out of order), or the offsets lie past
// what was read: the caller then reads the frame whole.
bool plan_blocks(Direct& d, const Frame& fr, size_t header_len, size_t have, const int64_t* lo, const int64_t* hi) {
  const uint8_t* c = fr.chunk;
  const ax_b2nd_blocks& g = fr.blocks;
  if ((c[BLOSC2_CHUNK_FLAGS] & BLOSC_MEMCPYED) || (c[BLOSC2_CHUNK_BLOSC2_FLAGS] & ~BLOSC2_BIGENDIAN) != 0)
    return false;
  const uint64_t nbytes = ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES);
  const uint64_t nblocks = (nbytes + (uint64_t)g.blocksize - 1) / (uint64_t)g.blocksize;
  const uint64_t data_at = BLOSC_EXTENDED_HEADER_LENGTH + 4 * nblocks;
  const uint64_t cbytes = (uint64_t)fr.cbytes;
  if (data_at > cbytes || header_len + data_at > have) return false;
  auto bstart = [&](uint64_t j) { return (uint64_t)ax_chunk_le32(c + BLOSC_EXTENDED_HEADER_LENGTH + 4 * j); };
  for (uint64_t j = 0; j < nblocks; j++) {
    const uint64_t at = bstart(j);
    if (at < data_at || at >= cbytes || (j > 0 && at <= bstart(j - 1))) return false;
  }
  // The blocks met, in the order ax_b2nd_decode_box decodes them: row-major, so at
  // increasing offsets.
  const int rank = g.ndim;
  int64_t first[kMaxRank], count[kMaxRank], idx[kMaxRank] = {};
  int64_t total = 1;
  for (int i = 0; i < rank; i++) {
    if (lo[i] >= hi[i]) return false;
    first[i] = lo[i] / g.block[i];
    count[i] = (hi[i] - 1) / g.block[i] - first[i] + 1;
    total *= count[i];
  }
  d.ranges.clear();
  for (int64_t n = 0; n < total; n++) {
    uint64_t j = 0;
    for (int i = 0; i < rank; i++) j = j * (uint64_t)g.nblocks[i] + (uint64_t)(first[i] + idx[i]);
    if (j >= nblocks) return false;
    d.ranges.add(header_len + bstart(j), header_len + (j + 1 < nblocks ? bstart(j + 1) : cbytes), n);
    for (int i = rank - 1; i >= 0; i--) {
      if (++idx[i] < count[i]) break;
      idx[i] = 0;
    }
  }
  return true;
}

// Reads the blocks the n-th block met needs, just before it is decoded.
struct BlockFetch {
  Direct* d;
  haddr_t addr;
  uint8_t* buf;
  int rc = 0;
  static int call(void* arg, int64_t n) {
    auto* f = static_cast<BlockFetch*>(arg);
    f->rc = f->d->ranges.read_for(n, f->d->dataset_id, f->d->facts.file, f->addr, f->buf);
    return f->rc;
  }
};

}  // namespace

int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin) {
  const DatasetFacts& facts = d.facts;
  const bool raw = facts.kind == ChunkKind::kRaw;
  FixedDataset* fixed = facts.kept->fixed.get();
  ChunkPlaces* places = fixed && fixed->keep_places ? &fixed->places : nullptr;
  const uint64_t key = places ? places->number(coff) : 0;
  ChunkPlaces::Place place{0, HADDR_UNDEF, 0};
  if (!places || !places->find(key, &place)) {
    if (raw) {
      if (d.walk_budget < d.walk_cost) return -1;
      d.walk_budget -= d.walk_cost;
    }
    // Unwritten chunks are kept too: nothing writes them while places are kept.
    if (H5Dget_chunk_info_by_coord(d.dataset_id, coff, &place.mask, &place.addr, &place.size) < 0)
      place.addr = HADDR_UNDEF;
    else if (places)
      places->add(key, place);
  }
  // An unwritten chunk (it reads as the fill value) has no address.
  if (place.addr == HADDR_UNDEF) {
    if (!raw) AX_TRACE("Failed getting chunk info of B2ND array in %s", d.filename);
    return -1;
  }
  const haddr_t addr = place.addr;
  const hsize_t size = place.size;
  if (size > (hsize_t)INT32_MAX) return -1;  // HDF5 keeps chunks under 4 GiB, frames under 2
  // The window and the destination in the chunk's coordinates.
  const int rank = facts.rank;
  int64_t box_lo[kMaxRank], box_hi[kMaxRank], dst_at[kMaxRank];
  for (int i = 0; i < rank; i++) {
    box_lo[i] = (int64_t)(lo[i] - coff[i]);
    box_hi[i] = (int64_t)(hi[i] - coff[i]);
    dst_at[i] = (int64_t)dst_origin[i] - (int64_t)coff[i];
  }
  if (raw) {
    if (size != facts.chunk_bytes) return -1;
    // Each run of the box read straight into its place.
    d.runs.clear();
    box_runs(rank, facts.itemsize, facts.chunk, box_lo, box_hi, dst_shape, dst_at,
             [&](uint64_t from, uint64_t to, uint64_t bytes) {
               d.runs.add(from, bytes, static_cast<unsigned char*>(dst) + to);
             });
    const int rc = d.runs.read(d.dataset_id, facts.file, addr);
    if (rc == kCutShort) AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
    return rc;
  }
  uint8_t* buf = d.stored.reserve((size_t)size);
  if (buf == nullptr) return -1;
  // A chunk stored without running the filter is no frame.
  if (place.mask != 0) {
    AX_TRACE("Cannot open B2ND array in %s", d.filename);
    return -1;
  }
  size_t have = 0;
  int rc = read_more(d, addr, buf, have, size <= kReadWhole ? (size_t)size : kHead);
  const size_t header_len = rc == 0 ? ax_blosc2_frame_header_len(buf, (size_t)size) : 0;
  if (rc == 0 && header_len != 0) rc = read_more(d, addr, buf, have, header_len + BLOSC_EXTENDED_HEADER_LENGTH);
  if (rc == kCutShort) {
    AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
    return rc;
  }
  Frame fr;
  const Parsed parsed = rc == 0 && header_len != 0 ? parse_frame(facts, buf, (size_t)size, fr) : kUnreadable;
  if (parsed == kTraced) return -1;
  if (parsed != kUsable) {
    AX_TRACE("Cannot open B2ND array in %s", d.filename);
    return -1;
  }
  // The blocks the box meets are read one run at a time, each just before Blosc2 decodes it,
  // so that their bytes are still in cache then; a chunk laid out otherwise is read whole.
  BlockFetch fetch{&d, addr, buf};
  bool by_blocks = false;
  if (have < size) {
    const uint64_t offsets_end = header_len + BLOSC_EXTENDED_HEADER_LENGTH +
                                 4 * ((ax_chunk_le32(fr.chunk + BLOSC2_CHUNK_NBYTES) + fr.blocks.blocksize - 1) /
                                      (uint64_t)fr.blocks.blocksize);
    rc = read_more(d, addr, buf, have, (size_t)std::min<uint64_t>(offsets_end, size));
    by_blocks = rc == 0 && plan_blocks(d, fr, header_len, have, box_lo, box_hi);
    if (rc == 0 && !by_blocks) rc = read_more(d, addr, buf, have, (size_t)size);
    if (rc == kCutShort) AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
    if (rc != 0) return rc;
  }
  // One block at a time into the same buffer, which stays in cache for the next: decoding
  // the blocks met into their places in a whole decoded chunk touches four times the memory
  // and is slower.
  AxBlosc2Scratch& scratch = *d.scratch;
  if (!scratch.reserve((size_t)fr.blocks.blocksize) ||
      ax_b2nd_decode_box(scratch.dctx(), fr.chunk, fr.cbytes, &fr.blocks, box_lo, box_hi, scratch.buf(), dst,
                         dst_shape, dst_at, by_blocks ? BlockFetch::call : nullptr, &fetch) == 0) {
    if (fetch.rc == kCutShort) {
      AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
      return kCutShort;
    }
    if (fetch.rc == 0) scratch.spoil();  // left halfway through a chunk
    AX_TRACE("Failed getting slice of B2ND array in %s", d.filename);
    return -1;
  }
  return 0;
}

}  // namespace ax::direct
