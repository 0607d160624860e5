// The block size Blosc picks for a chunk, asked of the library itself: it compresses a chunk
// of zeros of the same size with the same parameters once, and the header it writes says.
// Blosc's choice depends on the sizes and parameters only, never on the bytes. A block size
// asked of Blosc is not always the one it uses (it enlarges the blocks of items it splits), so
// the size to ask for a run of the chunk's blocks is found the same way: the chunk's block
// size or that over the item size, whichever Blosc turns into the chunk's blocks and flags.
// Each thread keeps the answers for a few parameter sets.
#include <blosc.h>

#include <cstdlib>
#include <cstring>

#include "blosc_parallel.h"

namespace {

// Enough for a thread writing to many differently set datasets in turn: a miss costs a probe.
constexpr int kKept = 32;
constexpr unsigned char kPlainCopy = BLOSC_MEMCPYED;

struct Kept {
  bool live = false;
  size_t nbytes = 0, typesize = 0;
  int clevel = 0, doshuffle = 0, compcode = -1;
  bool found = false;
  ax_blosc_blocks blocks{};
};

thread_local Kept kept[kKept];
thread_local int next_slot = 0;

struct Header {
  size_t blocksize;
  unsigned char flags;
};

// Compresses `nbytes` zeros at `zeros` asking for `forced`; false when Blosc fails.
bool header_of(const void* zeros, size_t nbytes, int clevel, int doshuffle, size_t typesize, const char* compname,
               int forced, void* out, Header* h) {
  int n = blosc_compress_ctx(clevel, doshuffle, typesize, nbytes, zeros, out, nbytes + BLOSC_MAX_OVERHEAD, compname,
                             (size_t)forced, 1);
  if (n < BLOSC_MAX_OVERHEAD) return false;
  size_t nb, cb;
  blosc_cbuffer_sizes(out, &nb, &cb, &h->blocksize);
  h->flags = static_cast<const unsigned char*>(out)[2];
  return true;
}

bool probe(int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes, ax_blosc_blocks* got) {
  void* zeros = calloc(nbytes, 1);
  void* out = malloc(nbytes + BLOSC_MAX_OVERHEAD);
  bool found = false;
  Header whole;
  if (zeros && out && header_of(zeros, nbytes, clevel, doshuffle, typesize, compname, 0, out, &whole) &&
      !(whole.flags & kPlainCopy) && whole.blocksize > 0 && whole.blocksize <= nbytes / 2 &&
      whole.blocksize <= (size_t)BLOSC_MAX_BUFFERSIZE) {
    // Two blocks, as every run but the last holds; the last (with the short block) is
    // checked when it is coded.
    const size_t run = 2 * whole.blocksize;
    const size_t bs = whole.blocksize;
    const size_t asks[2] = {bs, typesize > 1 ? bs / typesize : 0};
    for (size_t ask : asks) {
      Header h;
      if (ask && header_of(zeros, run, clevel, doshuffle, typesize, compname, (int)ask, out, &h) &&
          h.blocksize == bs && h.flags == whole.flags) {
        *got = ax_blosc_blocks{bs, (int)ask, whole.flags};
        found = true;
        break;
      }
    }
  }
  free(zeros);
  free(out);
  return found;
}

Kept* find(int clevel, int doshuffle, size_t typesize, int compcode, size_t nbytes) {
  for (Kept& k : kept)
    if (k.live && k.nbytes == nbytes && k.typesize == typesize && k.clevel == clevel && k.doshuffle == doshuffle &&
        k.compcode == compcode)
      return &k;
  return nullptr;
}

}  // namespace

extern "C" {

int ax_blosc_chunk_blocks(int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes,
                          ax_blosc_blocks* out) {
  const int compcode = blosc_compname_to_compcode(compname);
  if (Kept* found = find(clevel, doshuffle, typesize, compcode, nbytes)) {
    *out = found->blocks;
    return found->found;
  }
  Kept& k = kept[next_slot];
  next_slot = (next_slot + 1) % kKept;
  k = Kept{true, nbytes, typesize, clevel, doshuffle, compcode, false, {}};
  k.found = probe(clevel, doshuffle, typesize, compname, nbytes, &k.blocks);
  *out = k.blocks;
  return k.found;
}

void ax_blosc_chunk_blocks_forget(int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes) {
  if (Kept* found = find(clevel, doshuffle, typesize, blosc_compname_to_compcode(compname), nbytes))
    found->live = false;
}

}  // extern "C"
