// The part of one chunk that a direct read wants: the blocks of a B2ND frame, or of a table's
// plain Blosc2 frame, that meet it, decoded once the frame has been checked, or the box
// copied out of a raw chunk; and where that chunk lies.
#include "direct_chunk.hpp"

#include <b2nd.h>
#include <blosc2.h>

#include <algorithm>
#include <cstdlib>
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

// ---- plain frames -----------------------------------------------------------------------

// Checks the frame of one chunk of a table's rows, as the filter and the table's writer
// store it: one chunk of chunk_bytes right after the header, of items of the dataset's size,
// cut into blocks of bytes.
Parsed parse_plain_frame(const DatasetFacts& d, const unsigned char* f, size_t size, Frame& fr) {
  const unsigned char* c = nullptr;
  int32_t cbytes = 0;
  const uint64_t unit = d.itemsize > BLOSC_MAX_TYPESIZE ? 1 : d.itemsize;
  if (!ax_blosc2_frame_single_chunk(f, size, &c, &cbytes) || f[AX_FRAME_TYPESIZE] != 0xd2 ||
      f[AX_FRAME_CHUNKSIZE] != 0xd2 || ax_frame_be(f + AX_FRAME_TYPESIZE + 1, 4) != d.itemsize ||
      ax_frame_be(f + AX_FRAME_CHUNKSIZE + 1, 4) != d.chunk_bytes || c[BLOSC2_CHUNK_TYPESIZE] != unit ||
      !byte_blocks(c, d.chunk_bytes, fr.blocks))
    return kUnreadable;
  fr.chunk = c;
  fr.cbytes = cbytes;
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

// The blocks of a Blosc2 chunk that the box [lo, hi) meets, as ranges of the frame (whose
// header is header_len bytes, the chunk right after it) for d.ranges, each needed from the
// block that comes first in the order they are decoded. The chunk's header and block offsets
// are in buf[0, have). False when the chunk is not laid out as plain blocks at increasing
// offsets or as a plain copy (a special value, blocks stored out of order), or the offsets
// lie past what was read: the caller then reads the frame whole.
bool plan_blocks(Direct& d, const Frame& fr, size_t header_len, size_t have, const int64_t* lo, const int64_t* hi) {
  const uint8_t* c = fr.chunk;
  const ax_b2nd_blocks& g = fr.blocks;
  const uint8_t flags = c[BLOSC2_CHUNK_FLAGS];
  const bool extended = (flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) == (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE);
  if (!extended || (c[BLOSC2_CHUNK_BLOSC2_FLAGS] & ~BLOSC2_BIGENDIAN) != 0) return false;
  const bool copied = (flags & BLOSC_MEMCPYED) != 0;
  const uint64_t nbytes = ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES);
  const uint64_t blocksize = (uint64_t)g.blocksize;
  const uint64_t nblocks = (nbytes + blocksize - 1) / blocksize;
  // A plain copy holds the items right after the header (ax_blosc2_chunk_usable checked that
  // it holds them all); else each block lies at its offset, the offsets after the header.
  const uint64_t data_at = BLOSC_EXTENDED_HEADER_LENGTH + (copied ? 0 : 4 * nblocks);
  const uint64_t cbytes = (uint64_t)fr.cbytes;
  if (data_at > cbytes || header_len + data_at > have) return false;
  auto bstart = [&](uint64_t j) {
    return copied ? data_at + j * blocksize : (uint64_t)ax_chunk_le32(c + BLOSC_EXTENDED_HEADER_LENGTH + 4 * j);
  };
  auto bend = [&](uint64_t j) {
    return copied ? data_at + std::min(nbytes, (j + 1) * blocksize) : j + 1 < nblocks ? bstart(j + 1) : cbytes;
  };
  for (uint64_t j = 0; !copied && j < nblocks; j++) {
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
    d.ranges.add(header_len + bstart(j), header_len + bend(j), n);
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

// ---- finding a chunk ----------------------------------------------------------------------

// HDF5 1.10 finds where a chunk lies only by walking its chunk index from the first entry,
// in the chunks' order, at about 10 to 15 ns an entry; it reads a stored chunk whole by its
// coordinates at O(log n) (about 0.6 us for the size and the bytes), and copies stored bytes
// at about 10 a nanosecond. A chunk whose place is not kept is found by a walk only while
// the walk to it costs less than reading it whole: while its number stays below its stored
// bytes over this.
constexpr uint64_t kStoredBytesPerWalkedEntry = 256;

// Where the chunk at coff lies: kept, or found by a walk of HDF5's chunk index when that pays
// (a raw chunk of which a small box is wanted, within the call's budget: else HDF5 reads the
// box itself). Else its stored bytes are read whole through HDF5, into `into` (a raw chunk's
// place in the caller's array) or d.stored, and *whole points to them. 0, or -1 when it is
// not stored (it reads as the fill value) or cannot be had.
int locate(Direct& d, const hsize_t* coff, uint64_t box_bytes, uint8_t* into, ChunkPlaces::Place& place,
           uint8_t*& whole) {
  const DatasetFacts& facts = d.facts;
  const bool raw = facts.kind == ChunkKind::kRaw;
  // The chunk's number: the entries that come before it in HDF5's chunk index, at most.
  const uint64_t k = d.grid.number(coff);
  FixedDataset* fixed = facts.kept->fixed.get();
  ChunkPlaces* places = fixed && k != UINT64_MAX ? &fixed->places : nullptr;
  if (places && places->find(k, &place)) return place.addr == HADDR_UNDEF ? -1 : 0;
  // Reading a raw chunk whole pays when the box is at least half of it.
  const bool whole_pays = !raw || box_bytes >= facts.chunk_bytes / 2;
  if (d.last_stored == 0) d.last_stored = facts.chunk_bytes;
  bool walk = facts.file.code == 0 && (whole_pays ? k < d.last_stored / kStoredBytesPerWalkedEntry : k < d.walk_budget);
  if (walk && !whole_pays) d.walk_budget -= k + 1;
  if (walk) {
    // Unwritten chunks are kept too: nothing writes them while places are kept.
    if (H5Dget_chunk_info_by_coord(d.dataset_id, coff, &place.mask, &place.addr, &place.size) < 0)
      place.addr = HADDR_UNDEF;
    else if (places)
      places->add(k, place);
    return place.addr == HADDR_UNDEF ? -1 : 0;
  }
  if (!whole_pays) return -1;
  // A raw chunk's stored bytes are its items; HDF5 refuses to read one that is not stored.
  hsize_t size = raw ? facts.chunk_bytes : 0;
  uint32_t mask = 0;
  if ((!raw && H5Dget_chunk_storage_size(d.dataset_id, coff, &size) < 0) || size == 0 ||
      size > (hsize_t)INT32_MAX)
    return -1;
  uint8_t* buf = into ? into : d.stored.reserve((size_t)size);
  if (buf == nullptr || H5Dread_chunk(d.dataset_id, H5P_DEFAULT, coff, &mask, buf) < 0) return -1;
  d.through_hdf5 = true;
  place = ChunkPlaces::Place{mask, HADDR_UNDEF, size};
  whole = buf;
  return 0;
}

}  // namespace

int finish(const Direct& d, int rc) {
  return rc == 0 && d.through_hdf5 && cut_short(d.facts.file) ? kCutShort : rc;
}

long blosc2_filter_setting() {
  const char* env = getenv("BLOSC2_FILTER");
  return env == nullptr ? 0 : strtol(env, nullptr, 10);
}

bool byte_blocks(const uint8_t* chunk, uint64_t chunk_bytes, ax_b2nd_blocks& g) {
  const uint64_t unit = chunk[BLOSC2_CHUNK_TYPESIZE];
  const uint64_t nbytes = ax_chunk_le32(chunk + BLOSC2_CHUNK_NBYTES);
  const uint64_t blocksize = ax_chunk_le32(chunk + BLOSC2_CHUNK_BLOCKSIZE);
  if (unit == 0 || nbytes == 0 || nbytes != chunk_bytes || nbytes > INT32_MAX || blocksize == 0 ||
      blocksize > INT32_MAX || blocksize % unit != 0 || nbytes % unit != 0)
    return false;
  g = ax_b2nd_blocks{};
  g.ndim = 1;
  g.itemsize = 1;
  g.blocksize = (int32_t)blocksize;
  g.block_units = (int32_t)(blocksize / unit);
  g.shape[0] = (int64_t)nbytes;
  g.block[0] = (int64_t)blocksize;
  g.nblocks[0] = (int64_t)((nbytes + blocksize - 1) / blocksize);
  return true;
}

int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin, const ChunkPlaces::Place* known) {
  const DatasetFacts& facts = d.facts;
  const bool raw = facts.kind == ChunkKind::kRaw;
  const bool b2nd = facts.kind == ChunkKind::kB2nd;
  d.odd_frame = nullptr;
  d.odd_frame_len = 0;
  // The box and the destination in the chunk's coordinates: a table's rows as their bytes.
  const int rank = facts.rank;
  const int64_t unit = facts.kind == ChunkKind::kFrames ? (int64_t)facts.itemsize : 1;
  int64_t box_lo[kMaxRank], box_hi[kMaxRank], dst_at[kMaxRank], shape[kMaxRank];
  uint64_t box_bytes = facts.itemsize;
  bool all = true;  // the box is the whole chunk
  for (int i = 0; i < rank; i++) {
    box_lo[i] = (int64_t)(lo[i] - coff[i]) * unit;
    box_hi[i] = (int64_t)(hi[i] - coff[i]) * unit;
    dst_at[i] = ((int64_t)dst_origin[i] - (int64_t)coff[i]) * unit;
    shape[i] = dst_shape[i] * unit;
    box_bytes *= hi[i] - lo[i];
    all = all && box_lo[i] == 0 && box_hi[i] == (int64_t)facts.chunk[i] * unit;
  }
  // A raw box's runs, each into its place: read there straight, or copied there from the
  // chunk read whole.
  if (raw) {
    d.runs.clear();
    box_runs(rank, facts.itemsize, facts.chunk, box_lo, box_hi, shape, dst_at,
             [&](uint64_t from, uint64_t to, uint64_t bytes) {
               d.runs.add(from, bytes, static_cast<unsigned char*>(dst) + to);
             });
  }
  ChunkPlaces::Place place{0, HADDR_UNDEF, 0};
  uint8_t* whole = nullptr;
  uint8_t* into = raw ? static_cast<uint8_t*>(d.runs.only_run(facts.chunk_bytes)) : nullptr;
  if (known)
    place = *known;
  else if (locate(d, coff, box_bytes, into, place, whole) < 0) {
    if (b2nd) AX_TRACE("Failed getting chunk info of B2ND array in %s", d.filename);
    return -1;
  }
  const haddr_t addr = place.addr;
  const hsize_t size = place.size;
  if (size == 0 || size > (hsize_t)INT32_MAX) return -1;  // HDF5 keeps chunks under 4 GiB, frames under 2
  d.last_stored = size;
  if (raw) {
    if (size != facts.chunk_bytes) return -1;
    if (whole) {
      if (whole != into)
        box_runs(rank, facts.itemsize, facts.chunk, box_lo, box_hi, shape, dst_at,
                 [&](uint64_t from, uint64_t to, uint64_t bytes) {
                   memcpy(static_cast<unsigned char*>(dst) + to, whole + from, bytes);
                 });
      return 0;
    }
    const int rc = d.runs.read(d.dataset_id, facts.file, addr);
    if (rc == kCutShort) AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
    return rc;
  }
  uint8_t* buf = whole ? whole : d.stored.reserve((size_t)size);
  if (buf == nullptr) return -1;
  // A chunk stored without running the filter is no frame.
  if (place.mask != 0) {
    if (b2nd) AX_TRACE("Cannot open B2ND array in %s", d.filename);
    return -1;
  }
  // A box that is the whole chunk needs every block: the frame is read whole.
  size_t have = whole ? (size_t)size : 0;
  int rc = read_more(d, addr, buf, have, size <= kReadWhole || all ? (size_t)size : kHead);
  const size_t header_len = rc == 0 ? ax_blosc2_frame_header_len(buf, (size_t)size) : 0;
  if (rc == 0 && header_len != 0) rc = read_more(d, addr, buf, have, header_len + BLOSC_EXTENDED_HEADER_LENGTH);
  if (rc == kCutShort) {
    AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
    return rc;
  }
  Frame fr;
  Parsed parsed = kUnreadable;
  if (rc == 0 && header_len != 0)
    parsed = b2nd ? parse_frame(facts, buf, (size_t)size, fr) : parse_plain_frame(facts, buf, (size_t)size, fr);
  if (parsed == kTraced) return -1;
  if (parsed != kUsable) {
    if (b2nd) AX_TRACE("Cannot open B2ND array in %s", d.filename);
    if (rc == 0 && have == size) {
      d.odd_frame = buf;
      d.odd_frame_len = (size_t)size;
    }
    return -1;
  }
  // The blocks the box meets, read each just before it is decoded, when the chunk is laid
  // out so; a chunk laid out otherwise is read whole.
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
  AxBlosc2Scratch& scratch = *d.scratch;
  // A table's whole chunk decodes in one call, straight into its place.
  if (!b2nd && all) {
    const int32_t n = (int32_t)facts.chunk_bytes;
    if (blosc2_decompress_ctx(scratch.dctx(), fr.chunk, fr.cbytes, static_cast<uint8_t*>(dst) - dst_at[0], n) == n)
      return 0;
    scratch.spoil();
    return -1;
  }
  // One block at a time into the same buffer, which stays in cache for the next: decoding
  // the blocks met into their places in a whole decoded chunk touches four times the memory
  // and is slower.
  if (!scratch.reserve((size_t)fr.blocks.blocksize) ||
      ax_b2nd_decode_box(scratch.dctx(), fr.chunk, fr.cbytes, &fr.blocks, box_lo, box_hi, scratch.buf(), dst,
                         shape, dst_at, by_blocks ? BlockFetch::call : nullptr, &fetch) == 0) {
    if (fetch.rc == kCutShort) {
      AX_TRACE("Cannot read a chunk of %s: the file ends before it", d.filename);
      return kCutShort;
    }
    if (fetch.rc == 0) scratch.spoil();  // left halfway through a chunk
    if (b2nd) AX_TRACE("Failed getting slice of B2ND array in %s", d.filename);
    return -1;
  }
  return 0;
}

}  // namespace ax::direct
