// Frames of one chunk made without Blosc2's frame writer after the first. That writer
// compresses the frame's chunk index with a context of several threads of its own, whatever
// the parameters say, so every frame it makes starts and joins threads. A one-chunk frame is
// its header, the chunk, and a tail (the index, which only says that the chunk lies right
// after the header, and the trailer): for one set of parameters only the chunk and the two
// lengths in the header that count it differ from one frame to the next. So each thread keeps,
// per set of parameters, a compression context and the header and tail of the frame Blosc2
// made of the first chunk, taken only when Blosc2's chunk there is the one the kept context
// makes.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "blosc2_adapter.hpp"
#include "process_locks.h"

namespace ax::blosc2 {

namespace {

constexpr int kKits = 4;                      // parameter sets a thread keeps
constexpr size_t kKeptMax = (size_t)8 << 20;  // buffers and contexts for blocks kept up to this size

// What a frame depends on besides its chunk's bytes; all-zero padding, compared bytewise.
struct Key {
  int32_t compcode, clevel, typesize, shuffle, blocksize, splitmode;
  uint64_t nbytes;
  uint32_t chunk_bytes;
  int32_t rank;  // 0: a plain frame
  int32_t shape[kB2ndMaxDim];
};

Key key_of(const FrameSpec& setup, size_t nbytes) {
  Key k;
  memset(&k, 0, sizeof k);
  k.compcode = setup.cp.compcode;
  k.clevel = setup.cp.clevel;
  k.typesize = setup.cp.typesize;
  k.shuffle = setup.cp.filters[BLOSC2_MAX_FILTERS - 1];
  k.blocksize = setup.cp.blocksize;
  k.splitmode = setup.cp.splitmode;
  k.nbytes = nbytes;
  if (setup.g) {
    k.chunk_bytes = setup.chunk_bytes;
    k.rank = setup.g->rank;
    for (int i = 0; i < setup.g->rank; i++) k.shape[i] = setup.g->shape[i];
  }
  return k;
}

struct Kit {
  Key key{};
  bool live = false;
  uint64_t used = 0;   // the kits' clock at its last use
  unsigned forks = 0;  // the process's fork generation when the kit and its context were made
  blosc2_cparams cp{};
  blosc2_context* cctx = nullptr;  // null when not kept (blocks too big to be worth it)
  int32_t blockshape[kB2ndMaxDim] = {};
  bool pack = false;        // a B2ND chunk whose blocks are not its rows in order (blocks that
                            // are pad nothing: the chunk is then compressed as it is)
  int64_t input_len = 0;    // bytes compressed: the chunk, padded to whole blocks for B2ND
  std::vector<uint8_t> head, tail;  // of Blosc2's frame; head empty: none taken yet
  bool blosc2_only = false;         // Blosc2's chunk was another: its writer makes every frame
  // Blosc2 keeps a chunk of one repeated value only in the frame's index: the frame of the
  // last such chunk, whole.
  std::vector<uint8_t> special_chunk, special_frame;

  Kit() = default;
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;
  ~Kit() { drop(); }

  void drop() {
    // A context made before a fork may count on worker threads (BLOSC_NTHREADS) that the
    // child does not have: it is left behind, never freed, since freeing joins them.
    if (cctx && forks == ax_fork_generation()) blosc2_free_ctx(cctx);
    cctx = nullptr;
    live = blosc2_only = pack = false;
    input_len = 0;
    head.clear();
    tail.clear();
    special_chunk.clear();
    special_frame.clear();
  }
};

struct Kits {
  Kit kit[kKits];
  uint64_t clock = 0;
  std::vector<uint8_t> packed;  // a B2ND chunk laid out in blocks, kept up to kKeptMax
};
thread_local Kits kits;

// The thread's kit for `key`: the one kept, else the least recently used one, emptied.
Kit& kit_for(const Key& key) {
  Kits& all = kits;
  const unsigned forks = ax_fork_generation();
  Kit* pick = nullptr;
  for (Kit& k : all.kit) {
    if (k.live && k.forks != forks) k.drop();
    if (k.live && memcmp(&k.key, &key, sizeof key) == 0) pick = &k;
  }
  if (!pick) {
    pick = &all.kit[0];
    for (Kit& k : all.kit)
      if (!k.live || k.used < pick->used) pick = &k;
    pick->drop();
    pick->key = key;
  }
  pick->used = ++all.clock;
  return *pick;
}

// The chunk as B2ND stores it: its blocks in row-major order, each a whole block of items
// in row-major order, zeros where a block reaches past the chunk.
bool pack_blocks(const ChunkGeometry& g, const int32_t* block, int32_t itemsize, const uint8_t* src, uint8_t* dst) {
  const int rank = g.rank;
  int64_t shape[kB2ndMaxDim], bshape[kB2ndMaxDim], nblocks[kB2ndMaxDim], idx[kB2ndMaxDim] = {};
  int64_t total = 1, block_items = 1;
  for (int i = 0; i < rank; i++) {
    shape[i] = g.shape[i];
    bshape[i] = block[i];
    nblocks[i] = (shape[i] + block[i] - 1) / block[i];
    total *= nblocks[i];
    block_items *= block[i];
  }
  const int64_t zero[kB2ndMaxDim] = {};
  const size_t block_bytes = (size_t)block_items * (size_t)itemsize;
  for (int64_t n = 0; n < total; n++, dst += block_bytes) {
    int64_t start[kB2ndMaxDim], stop[kB2ndMaxDim];
    bool whole = true;
    for (int i = 0; i < rank; i++) {
      start[i] = idx[i] * bshape[i];
      stop[i] = std::min(start[i] + bshape[i], shape[i]);
      whole = whole && stop[i] - start[i] == bshape[i];
    }
    if (!whole) memset(dst, 0, block_bytes);
    if (b2nd_copy_buffer2((int8_t)rank, itemsize, src, shape, start, stop, dst, bshape, zero) != BLOSC2_ERROR_SUCCESS)
      return false;
    for (int i = rank - 1; i >= 0; i--) {
      if (++idx[i] < nblocks[i]) break;
      idx[i] = 0;
    }
  }
  return true;
}

// Sets up a kit's context and block shape for its setup. kMade, or the failure recorded.
FrameStep set_up(Kit& kit, const FrameSpec& setup, size_t nbytes) {
  kit.forks = ax_fork_generation();
  kit.cp = setup.cp;
  kit.input_len = (int64_t)nbytes;
  if (setup.g) {
    const ChunkGeometry& g = *setup.g;
    int32_t target = kit.cp.blocksize;
    if (target == 0) {
      target = compute_blosc2_blocksize((int32_t)setup.chunk_bytes, kit.cp.typesize, kit.cp.clevel, kit.cp.compcode);
      if (target < 0) {
        AX_FAIL("Failed to compute suggested blocksize");
        return FrameStep::kNoContext;
      }
    }
    kit.cp.blocksize = compute_b2nd_block_shape((size_t)target, (size_t)kit.cp.typesize, g.rank, g.shape, kit.blockshape);
    if (kit.cp.blocksize <= 0) {
      AX_FAIL("Cannot create B2ND context");
      return FrameStep::kNoContext;
    }
    uint64_t padded = (uint64_t)kit.cp.typesize;
    for (int i = 0; i < g.rank; i++)
      if (!mul_u64(padded, (uint64_t)((g.shape[i] + kit.blockshape[i] - 1) / kit.blockshape[i] * kit.blockshape[i]),
                   &padded))
        padded = UINT64_MAX;
    if (padded > (uint64_t)BLOSC2_MAX_BUFFERSIZE) {
      AX_FAIL("Cannot create B2ND context");
      return FrameStep::kNoContext;
    }
    kit.input_len = (int64_t)padded;
    kit.pack = !blocks_are_rows(g.rank, g.shape, kit.blockshape);
  } else if (nbytes > (size_t)BLOSC2_MAX_BUFFERSIZE) {
    AX_FAIL("Cannot append buffer to super-chunk");
    return FrameStep::kNotCompressed;
  }
  kit.live = true;
  return FrameStep::kMade;
}

// Blosc2's own frame of the chunk with the kit's parameters.
FrameStep blosc2_frame(const Kit& kit, const FrameSpec& setup, const void* src, size_t nbytes, OwnedFrame* out) {
  return setup.g ? blosc2_b2nd_frame(kit.cp, *setup.g, kit.blockshape, src, nbytes, out)
                : blosc2_plain_frame(kit.cp, src, nbytes, out);
}

// Takes the header and tail of Blosc2's frame when its chunk is `chunk` (n bytes), as the
// kit's context made it; else Blosc2's writer makes the kit's every frame.
void learn(Kit& kit, const OwnedFrame& frame, const uint8_t* chunk, int32_t n) {
  const uint8_t* theirs = nullptr;
  int32_t cbytes = 0;
  if (ax_blosc2_frame_single_chunk(frame.bytes, (size_t)frame.len, &theirs, &cbytes) && cbytes == n &&
      memcmp(theirs, chunk, (size_t)n) == 0) {
    const size_t header_len = (size_t)(theirs - frame.bytes);
    try {
      kit.head.assign(frame.bytes, frame.bytes + header_len);
      kit.tail.assign(theirs + n, static_cast<const uint8_t*>(frame.bytes + frame.len));
    } catch (const std::bad_alloc&) {  // nothing learnt: Blosc2's writer again next time
      kit.head.clear();
      kit.tail.clear();
    }
  } else {
    kit.blosc2_only = true;
  }
}

bool copy_frame(const std::vector<uint8_t>& bytes, OwnedFrame* out) {
  auto* p = static_cast<uint8_t*>(malloc(bytes.size()));
  if (!p) return false;
  memcpy(p, bytes.data(), bytes.size());
  *out = OwnedFrame{p, (int64_t)bytes.size(), bytes.size()};
  return true;
}

}  // namespace

FrameStep make_frame(const FrameSpec& setup, const void* src, size_t nbytes, OwnedFrame* out) {
  Kit& kit = kit_for(key_of(setup, nbytes));
  if (!kit.live) {
    FrameStep step = set_up(kit, setup, nbytes);
    if (step != FrameStep::kMade) {
      kit.drop();
      return step;
    }
  }
  if (kit.blosc2_only) return blosc2_frame(kit, setup, src, nbytes, out);
  if (!kit.cctx) {
    kit.cctx = blosc2_create_cctx(kit.cp);
    kit.forks = ax_fork_generation();
    if (!kit.cctx) {
      kit.drop();
      AX_FAIL(setup.g ? "Cannot create B2ND context" : "Cannot create a super-chunk");
      return FrameStep::kNoContext;
    }
  }
  const void* input = src;
  std::vector<uint8_t> packed_once;
  if (kit.pack) {
    std::vector<uint8_t>& packed = (size_t)kit.input_len <= kKeptMax ? kits.packed : packed_once;
    bool sized = true;
    try {
      packed.resize((size_t)kit.input_len);
    } catch (const std::bad_alloc&) {
      sized = false;
    }
    if (!sized ||
        !pack_blocks(*setup.g, kit.blockshape, kit.cp.typesize, static_cast<const uint8_t*>(src), packed.data())) {
      AX_FAIL("Cannot compress buffer into B2ND array");
      return FrameStep::kNotCompressed;
    }
    input = packed.data();
  }
  // The chunk is compressed in place in the frame.
  const size_t head = kit.head.size(), room = head + (size_t)kit.input_len + BLOSC2_MAX_OVERHEAD + kit.tail.size();
  auto* frame = static_cast<uint8_t*>(malloc(room));
  int n = frame ? blosc2_compress_ctx(kit.cctx, input, (int32_t)kit.input_len, frame + head,
                                      (int32_t)(kit.input_len + BLOSC2_MAX_OVERHEAD))
                : -1;
  if (n < BLOSC_EXTENDED_HEADER_LENGTH) {
    free(frame);
    kit.drop();  // a context left by a failed call is not used again
    AX_FAIL(setup.g ? "Cannot compress buffer into B2ND array" : "Cannot append buffer to super-chunk");
    return FrameStep::kNotCompressed;
  }
  uint8_t* chunk = frame + head;
  if (ax_chunk_le32(chunk + BLOSC2_CHUNK_BLOCKSIZE) > kKeptMax) {
    // The context's working memory grows with the block: not kept for blocks that big.
    blosc2_free_ctx(kit.cctx);
    kit.cctx = nullptr;
  }
  const bool special = (chunk[BLOSC2_CHUNK_BLOSC2_FLAGS] >> 4 & BLOSC2_SPECIAL_MASK) != 0;
  if (!special && head > 0) {
    const size_t len = head + (size_t)n + kit.tail.size();
    memcpy(frame, kit.head.data(), head);
    memcpy(chunk + n, kit.tail.data(), kit.tail.size());
    ax_frame_put_be(frame + AX_FRAME_LEN + 1, len, 8);
    ax_frame_put_be(frame + AX_FRAME_CBYTES + 1, (uint64_t)n, 8);
    *out = OwnedFrame{frame, (int64_t)len, room};
    return FrameStep::kMade;
  }
  if (special && kit.special_chunk.size() == (size_t)n && memcmp(kit.special_chunk.data(), chunk, (size_t)n) == 0) {
    free(frame);
    if (copy_frame(kit.special_frame, out)) return FrameStep::kMade;
    AX_FAIL("Cannot convert super-chunk to buffer");
    return FrameStep::kNotSerialised;
  }
  // Blosc2's writer, once per kit, and once per chunk of one repeated value.
  FrameStep step = blosc2_frame(kit, setup, src, nbytes, out);
  if (step == FrameStep::kMade) {
    if (!special) {
      learn(kit, *out, chunk, n);
    } else if ((size_t)out->len <= kKeptMax) {
      try {
        kit.special_chunk.assign(chunk, chunk + n);
        kit.special_frame.assign(out->bytes, out->bytes + out->len);
      } catch (const std::bad_alloc&) {  // not kept
        kit.special_chunk.clear();
      }
    }
  }
  free(frame);
  return step;
}

}  // namespace ax::blosc2
