// Writing a chunk as a Blosc2 frame: a B2ND frame that keeps the chunk's shape when the chunk
// has 2 to 8 dimensions and its bytes are exactly one chunk of elements, else a plain
// one-chunk frame. Here: the filter's compression step and Blosc2's own frame writers, which
// make a thread's first frame of each kind (blosc2_frame_kit.cpp makes the others).
#include <cstdio>
#include <cstring>

#include "blosc2_adapter.hpp"

namespace ax::blosc2 {

namespace {

// A name for a compressor code even when the library knows none.
const char* codec_name(int code) {
  const char* name = nullptr;
  blosc2_compcode_to_compname(code, &name);
  return name ? name : "unknown";
}

// A chunk's header keeps the item size in one byte, so Blosc2 compresses wider items as
// bytes and its frame's header then says 1: an array rebuilt from that frame takes 1-byte
// items, whose blocks no longer match the stored ones. The frame must name the real size.
bool record_typesize(uint8_t* frame, int64_t len, int32_t typesize) {
  if (typesize <= BLOSC_MAX_TYPESIZE) return true;
  if (len < AX_FRAME_TYPESIZE + 5 || frame[AX_FRAME_TYPESIZE] != 0xd2) return false;
  ax_frame_put_be(frame + AX_FRAME_TYPESIZE + 1, (uint32_t)typesize, 4);
  return true;
}

}  // namespace

FrameStep blosc2_b2nd_frame(blosc2_cparams cp, const ChunkGeometry& g, const int32_t* blockshape, const void* src,
                            size_t nbytes, OwnedFrame* out) {
  const int32_t typesize = cp.typesize;
  int64_t shape[kB2ndMaxDim];
  for (int i = 0; i < g.rank; i++) shape[i] = g.shape[i];
  blosc2_storage storage = {false, nullptr, &cp, nullptr, nullptr};
  char dtype[32];
  snprintf(dtype, sizeof dtype, "|V%zd", (ssize_t)typesize);
  b2nd_context_t* ctx = cp.blocksize > 0 ? b2nd_create_ctx(&storage, (int8_t)g.rank, shape, g.shape, blockshape, dtype,
                                                           DTYPE_NUMPY_FORMAT, nullptr, 0)
                                         : nullptr;
  if (!ctx) {
    AX_FAIL("Cannot create B2ND context");
    return FrameStep::kNoContext;
  }
  b2nd_array_t* array = nullptr;
  uint8_t* frame = nullptr;
  int64_t frame_len = 0;
  bool owned = false;
  FrameStep step = FrameStep::kMade;
  // A failed step fails the whole call: HDF5 then stores the chunk unfiltered, never an
  // empty or partial frame.
  if (b2nd_from_cbuffer(ctx, &array, src, (int64_t)nbytes) < 0) {
    AX_FAIL("Cannot compress buffer into B2ND array");
    step = FrameStep::kNotCompressed;
  } else if (b2nd_to_cframe(array, &frame, &frame_len, &owned) < 0 || !owned || frame_len <= 0 ||
             !record_typesize(frame, frame_len, typesize)) {
    if (owned) free(frame);
    AX_FAIL("Cannot convert B2ND array to buffer");
    step = FrameStep::kNotSerialised;
  } else {
    *out = OwnedFrame{frame, frame_len, (size_t)frame_len};
  }
  if (array) b2nd_free(array);
  b2nd_free_ctx(ctx);
  return step;
}

FrameStep blosc2_plain_frame(blosc2_cparams cp, const void* src, size_t nbytes, OwnedFrame* out) {
  blosc2_storage storage = {false, nullptr, &cp, nullptr, nullptr};
  blosc2_schunk* sc = blosc2_schunk_new(&storage);
  if (!sc) {
    AX_FAIL("Cannot create a super-chunk");
    return FrameStep::kNoContext;
  }
  FrameStep step = FrameStep::kMade;
  uint8_t* frame = nullptr;
  bool owned = false;
  if (nbytes > (size_t)BLOSC2_MAX_BUFFERSIZE || blosc2_schunk_append_buffer(sc, src, (int32_t)nbytes) < 0) {
    AX_FAIL("Cannot append buffer to super-chunk");
    step = FrameStep::kNotCompressed;
  } else {
    int64_t len = blosc2_schunk_to_buffer(sc, &frame, &owned);
    if (len <= 0 || !owned) {
      if (len >= 0 && owned) free(frame);
      AX_FAIL("Cannot convert super-chunk to buffer");
      step = FrameStep::kNotSerialised;
    } else {
      *out = OwnedFrame{frame, len, (size_t)len};
    }
  }
  blosc2_schunk_free(sc);
  return step;
}

FrameStep make_sized_frame(FrameSpec setup, const void* src, size_t nbytes, OwnedFrame* out) {
  FrameStep step = make_frame(setup, src, nbytes, out);
  if (step != FrameStep::kMade || (uint64_t)out->len != nbytes) return step;
  free(out->bytes);
  *out = OwnedFrame{};
  setup.cp.clevel = 0;
  return make_frame(setup, src, nbytes, out);
}

blosc2_cparams make_cparams(uint8_t compcode, uint8_t clevel, int32_t typesize, uint8_t shuffle,
                            int32_t blocksize) {
  blosc2_cparams cp;
  memset(&cp, 0, sizeof cp);
  cp.compcode = compcode;
  cp.clevel = clevel;
  cp.typesize = typesize;
  cp.nthreads = 1;
  cp.blocksize = blocksize;
  cp.splitmode = BLOSC_FORWARD_COMPAT_SPLIT;
  cp.filters[BLOSC2_MAX_FILTERS - 1] = shuffle;
  return cp;
}

size_t compress(size_t cd_nelmts, const unsigned cd[], const ChunkGeometry& g, size_t nbytes,
                size_t* buf_size, void** buf) {
  if (cd_nelmts < 6) {
    AX_FAIL("Too few filter parameters for Blosc2 compression: %d", (int)cd_nelmts);
    return 0;
  }
  unsigned compcode = cd_nelmts >= 7 ? cd[6] : 0;
  if (cd_nelmts >= 7) {
    const char* name = nullptr;
    if (compcode > 255 || blosc2_compcode_to_compname((int)compcode, &name) < 0) {
      AX_FAIL("this Blosc2 library does not have support for the '%s' compressor, but only for: %s",
              name ? name : codec_name((int)compcode), blosc2_list_compressors());
      return 0;
    }
  }
  // 0 and values that do not fit Blosc2's signed field both mean: let Blosc2 choose.
  int32_t blocksize = cd[1] > (unsigned)INT32_MAX ? 0 : (int32_t)cd[1];
  // Blosc2 divides by the item size: a pipeline without a usable one is damaged.
  if (cd[2] == 0 || cd[2] > (unsigned)INT32_MAX) {
    AX_FAIL("Blosc2 compression error: the filter values give an item size of %u", cd[2]);
    return 0;
  }
  int32_t typesize = (int32_t)cd[2];
  FrameSpec setup;
  setup.cp = make_cparams((uint8_t)compcode, (uint8_t)cd[4], typesize, (uint8_t)cd[5], blocksize);
  setup.chunk_bytes = cd[3];
  if (g.rank >= 2) {
    // Another filter before this one (a checksum) changes the length: then the bytes are
    // no longer a chunk of elements and only a plain frame fits.
    if (typesize > 0 && nbytes > 0 && g.data_size == nbytes)
      setup.g = &g;
    else
      AX_BLOSC_TRACE("info",
                     "Filter input size %lu does not match chunk data size %lu (e.g. Fletcher32 checksum "
                     "added before compression step), using plain Blosc2 instead of B2ND",
                     (unsigned long)nbytes, (unsigned long)g.data_size);
  }
  OwnedFrame frame;
  if (make_sized_frame(setup, *buf, nbytes, &frame) != FrameStep::kMade) return 0;
  return hand_over(frame.bytes, frame.room, (size_t)frame.len, buf_size, buf);
}

}  // namespace ax::blosc2

extern "C" int64_t ax_blosc2_plain_frame(uint8_t compcode, uint8_t clevel, int32_t typesize, uint8_t shuffle,
                                         const void* src, size_t nbytes, uint8_t** frame) {
  using namespace ax::blosc2;
  blosc2_filter_init();
  FrameSpec setup;
  setup.cp = make_cparams(compcode, clevel, typesize, shuffle, 0);
  OwnedFrame out;
  switch (make_sized_frame(setup, src, nbytes, &out)) {
    case FrameStep::kMade:
      *frame = out.bytes;
      return out.len;
    case FrameStep::kNoContext:
      return -1;
    case FrameStep::kNotCompressed:
      return -2;
    default:
      return -3;
  }
}
