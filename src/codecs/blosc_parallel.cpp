// Blosc chunks coded by the pool's threads, each taking a run of the chunk's blocks.
//
// A Blosc chunk is a 16-byte header (version, codec version, flags, item size, then the
// decoded length, the block size and the chunk's length, little-endian), one 32-bit start per
// block counted from the chunk's first byte, and each block's streams. Blosc codes each block
// by itself given the block size, the flags and the item size; the last block, when shorter,
// is coded as a short last block. So a run of whole blocks compressed on its own with the
// chunk's block size is a chunk whose streams are the whole chunk's, and the chunks of the runs
// join into one: one header, the starts shifted to where each run's streams land, the streams
// one after another. The run that holds the short block keeps it last, and holds a whole block
// before it so that Blosc keeps the asked block size. Decoding hands each thread a run of
// blocks, read out with blosc_getitem (each call a context of its own).
#include <blosc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blosc_parallel.h"
#include "blosc_pool.h"

namespace {

constexpr size_t kHeader = BLOSC_MAX_OVERHEAD;
constexpr unsigned char kPlainCopy = BLOSC_MEMCPYED;

uint32_t get32(const uint8_t* p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void put32(uint8_t* p, size_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Run i of n over `nblocks` blocks: [first, first + count). The last run is the longest, so
// it holds a whole block before a short last one whenever there are more blocks than runs.
void run_of(size_t nblocks, int n, int i, size_t* first, size_t* count) {
  *first = nblocks * i / n;
  *count = nblocks * (i + 1) / n - *first;
}

// ---- compression --------------------------------------------------------------------------

struct Piece {
  size_t first, blocks;   // the run of blocks
  size_t offset, length;  // its bytes in the chunk
  size_t cap;
  uint8_t* out;
  int n;  // Blosc's result
};

struct Compression {
  const uint8_t* src;
  int clevel, doshuffle;
  size_t typesize;
  const char* compname;
  ax_blosc_blocks blocks;
  int npieces;
  Piece pieces[BLOSC_MAX_THREADS];
};

void compress_piece(void* ctx, int i) {
  Compression& c = *static_cast<Compression*>(ctx);
  Piece& p = c.pieces[i];
  p.out = static_cast<uint8_t*>(malloc(p.cap));
  p.n = p.out ? blosc_compress_ctx(c.clevel, c.doshuffle, c.typesize, p.length, c.src + p.offset, p.out, p.cap,
                                   c.compname, (size_t)c.blocks.forced, 1)
              : -1;
}

// Splits the chunk into runs, at most `threads`, at least two. False when it cannot be.
bool plan(Compression& c, size_t nbytes, int threads) {
  const size_t bs = c.blocks.blocksize;
  const size_t nblocks = (nbytes + bs - 1) / bs;
  const bool short_last = nbytes % bs != 0;
  size_t most = short_last ? nblocks - 1 : nblocks;
  if (most > (size_t)threads) most = (size_t)threads;
  if (most > BLOSC_MAX_THREADS) most = BLOSC_MAX_THREADS;
  if (most < 2) return false;
  c.npieces = (int)most;
  // Room for every block stored as it is (a 32-bit length before each stream, at most one
  // stream per byte of the item), so Blosc never turns a run into a plain copy; the joined
  // chunk is measured against the caller's room afterwards.
  const size_t streams = c.typesize > 1 ? c.typesize : 1;
  for (int i = 0; i < c.npieces; i++) {
    Piece& p = c.pieces[i];
    run_of(nblocks, c.npieces, i, &p.first, &p.blocks);
    p.offset = p.first * bs;
    p.length = (i + 1 == c.npieces ? nbytes : (p.first + p.blocks) * bs) - p.offset;
    p.cap = p.length + kHeader + p.blocks * (4 + 4 * streams);
    p.out = nullptr;
    p.n = -1;
  }
  return true;
}

// A run's chunk is joined only when it is what the whole chunk holds for those blocks.
bool piece_agrees(const Piece& p, const Piece& first, const ax_blosc_blocks& b) {
  const size_t starts_end = kHeader + 4 * p.blocks;
  if (p.n < 0 || (size_t)p.n < starts_end) return false;
  const uint8_t* h = p.out;
  if (h[0] != first.out[0] || h[1] != first.out[1] || h[2] != b.flags || h[3] != first.out[3]) return false;
  if (get32(h + 4) != p.length || get32(h + 8) != b.blocksize || get32(h + 12) != (uint32_t)p.n) return false;
  for (size_t j = 0; j < p.blocks; j++) {
    const uint32_t start = get32(h + kHeader + 4 * j);
    if (start < starts_end || start > (uint32_t)p.n) return false;
  }
  return true;
}

void join(const Compression& c, size_t nbytes, size_t total, uint8_t* dest) {
  const Piece& first = c.pieces[0];
  const size_t nblocks = (nbytes + c.blocks.blocksize - 1) / c.blocks.blocksize;
  memcpy(dest, first.out, 4);
  put32(dest + 4, nbytes);
  put32(dest + 8, c.blocks.blocksize);
  put32(dest + 12, total);
  size_t at = kHeader + 4 * nblocks;  // where the next run's streams go
  for (int i = 0; i < c.npieces; i++) {
    const Piece& p = c.pieces[i];
    const size_t own = kHeader + 4 * p.blocks;  // where its streams begin in its own chunk
    for (size_t j = 0; j < p.blocks; j++)
      put32(dest + kHeader + 4 * (p.first + j), get32(p.out + kHeader + 4 * j) - own + at);
    memcpy(dest + at, p.out + own, (size_t)p.n - own);
    at += (size_t)p.n - own;
  }
}

// The chunk Blosc makes of bytes that do not shrink: the header, flagged a plain copy, and the
// bytes as they are.
int plain_copy(const Compression& c, size_t nbytes, uint8_t* dest) {
  memcpy(dest, c.pieces[0].out, 4);
  dest[2] |= kPlainCopy;
  put32(dest + 4, nbytes);
  put32(dest + 8, c.blocks.blocksize);
  put32(dest + 12, nbytes + kHeader);
  memcpy(dest + kHeader, c.src, nbytes);
  return (int)(nbytes + kHeader);
}

int finish(Compression& c, size_t nbytes, uint8_t* dest, size_t room) {
  for (int i = 0; i < c.npieces; i++)
    if (!piece_agrees(c.pieces[i], c.pieces[0], c.blocks)) return AX_BLOSC_NOT_SPLIT;
  const size_t nblocks = (nbytes + c.blocks.blocksize - 1) / c.blocks.blocksize;
  size_t total = kHeader + 4 * nblocks;
  for (int i = 0; i < c.npieces; i++) total += (size_t)c.pieces[i].n - kHeader - 4 * c.pieces[i].blocks;
  if (total <= room && total <= nbytes + kHeader) {
    join(c, nbytes, total, dest);
    return (int)total;
  }
  return nbytes + kHeader <= room ? plain_copy(c, nbytes, dest) : 0;
}

// ---- decompression -------------------------------------------------------------------------

struct Decoding {
  const void* src;
  uint8_t* dest;
  size_t nbytes, blocksize, typesize, nblocks;
  int nruns;
  bool failed[BLOSC_MAX_THREADS];
};

void decode_run(void* ctx, int i) {
  Decoding& d = *static_cast<Decoding*>(ctx);
  size_t first, count;
  run_of(d.nblocks, d.nruns, i, &first, &count);
  const size_t begin = first * d.blocksize;
  size_t end = (first + count) * d.blocksize;
  if (end > d.nbytes) end = d.nbytes;
  const int n = blosc_getitem(d.src, (int)(begin / d.typesize), (int)((end - begin) / d.typesize), d.dest + begin);
  d.failed[i] = n < 0 || (size_t)n != end - begin;
}

}  // namespace

extern "C" {

int ax_blosc_compress_split(int threads, int clevel, int doshuffle, size_t typesize, const char* compname,
                            size_t nbytes, const void* src, void* dest, size_t room) {
  if (threads < 2 || nbytes > (size_t)BLOSC_MAX_BUFFERSIZE || typesize == 0) return AX_BLOSC_NOT_SPLIT;
  Compression* c = static_cast<Compression*>(malloc(sizeof(Compression)));
  if (!c) return AX_BLOSC_NOT_SPLIT;
  *c = Compression{static_cast<const uint8_t*>(src), clevel, doshuffle, typesize, compname, {}, 0, {}};
  int result = AX_BLOSC_NOT_SPLIT;
  if (ax_blosc_chunk_blocks(clevel, doshuffle, typesize, compname, nbytes, &c->blocks) && plan(*c, nbytes, threads) &&
      ax_blosc_pool_run(compress_piece, c, c->npieces)) {
    result = finish(*c, nbytes, static_cast<uint8_t*>(dest), room);
    if (result == AX_BLOSC_NOT_SPLIT) ax_blosc_chunk_blocks_forget(clevel, doshuffle, typesize, compname, nbytes);
  }
  for (int i = 0; i < c->npieces; i++) free(c->pieces[i].out);
  free(c);
  return result;
}

int ax_blosc_decompress_split(int threads, const void* src, void* dest, size_t nbytes) {
  if (threads < 2) return AX_BLOSC_NOT_SPLIT;
  size_t nb = 0, cb = 0, bs = 0, ts = 0;
  int flags = 0;
  blosc_cbuffer_sizes(src, &nb, &cb, &bs);
  blosc_cbuffer_metainfo(src, &ts, &flags);
  // Only a chunk whose runs are whole items, and whose block starts lie inside it; any other
  // is left to the one-call path, which reports what is wrong with it.
  if ((flags & kPlainCopy) || nb != nbytes || ts == 0 || bs == 0 || bs % ts || nbytes % ts || nbytes / bs < 2)
    return AX_BLOSC_NOT_SPLIT;
  const size_t nblocks = (nbytes + bs - 1) / bs;
  if (kHeader + 4 * nblocks > cb) return AX_BLOSC_NOT_SPLIT;
  Decoding d{src, static_cast<uint8_t*>(dest), nbytes, bs, ts, nblocks, 0, {}};
  d.nruns = (int)(nblocks < (size_t)threads ? nblocks : (size_t)threads);
  if (d.nruns > BLOSC_MAX_THREADS) d.nruns = BLOSC_MAX_THREADS;
  if (!ax_blosc_pool_run(decode_run, &d, d.nruns)) return AX_BLOSC_NOT_SPLIT;
  for (int i = 0; i < d.nruns; i++)
    if (d.failed[i]) return -1;
  return (int)nbytes;
}

}  // extern "C"
