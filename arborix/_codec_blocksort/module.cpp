// bzip2 compression as HDF5 filter 307, and the module that registers it.
#include <bzlib.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_register.hpp"

#define AX_EXPORT extern "C" __attribute__((visibility("default")))

AX_EXPORT size_t bzip2_deflate(unsigned int flags, size_t cd_nelmts, const unsigned int cd_values[],
                               size_t nbytes, size_t* buf_size, void** buf);
AX_EXPORT int register_bzip2(char** version, char** date);

namespace {

// bzip2's counters are 32-bit and HDF5 keeps every chunk below 4 GiB, so no chunk, coded or
// decoded, can be longer than this.
constexpr size_t kMaxChunk = UINT32_MAX;

size_t bzip2_compress(bool optional, size_t cd_nelmts, const unsigned int cd_values[], size_t nbytes,
                      size_t* buf_size, void** buf) {
  int block = cd_nelmts > 0 ? (int)cd_values[0] : 9;
  if (block < 1 || block > 9) {
    fprintf(stderr, "invalid compression block size: %d\n", block);
    return 0;
  }
  size_t out_size = nbytes + nbytes / 100 + 600;
  if (nbytes > kMaxChunk) {
    fprintf(stderr, "bzip2 compression failed with error %d\n", BZ_PARAM_ERROR);
    return 0;
  }
  if (out_size > kMaxChunk) out_size = kMaxChunk;
  char* out = (char*)malloc(out_size);
  if (!out) {
    fprintf(stderr, "memory allocation failed for bzip2 compression\n");
    return 0;
  }
  unsigned int out_len = (unsigned int)out_size;
  int rc = BZ2_bzBuffToBuffCompress(out, &out_len, (char*)*buf, (unsigned int)nbytes, block, 0, 0);
  if (rc != BZ_OK) {
    fprintf(stderr, "bzip2 compression failed with error %d\n", rc);
    free(out);
    return 0;
  }
  // No gain: HDF5 stores the chunk unfiltered. Never a result of the chunk's own size either:
  // HDF5 1.10 rewrites such a chunk in place and keeps its old filter mask, so it would be
  // read back as raw bytes where an unfiltered chunk was stored before. A pipeline that holds
  // the filter mandatory never stores a chunk unfiltered (HDF5 would fail its write): there
  // the longer stream is stored.
  if (optional && out_len >= nbytes) {
    free(out);
    return 0;
  }
  free(*buf);
  *buf = out;
  *buf_size = out_size;
  return out_len;
}

size_t bzip2_decompress(size_t nbytes, size_t* buf_size, void** buf) {
  if (nbytes > kMaxChunk) {
    fprintf(stderr, "bzip2 decompression start failed with error %d\n", BZ_PARAM_ERROR);
    return 0;
  }
  size_t out_size = 3 * nbytes + 1;
  if (out_size > kMaxChunk) out_size = kMaxChunk;
  char* out = (char*)malloc(out_size);
  if (!out) {
    fprintf(stderr, "memory allocation failed for bzip2 decompression\n");
    return 0;
  }
  bz_stream s;
  memset(&s, 0, sizeof s);
  int rc = BZ2_bzDecompressInit(&s, 0, 0);
  if (rc != BZ_OK) {
    fprintf(stderr, "bzip2 decompression start failed with error %d\n", rc);
    free(out);
    return 0;
  }
  s.next_in = (char*)*buf;
  s.avail_in = (unsigned int)nbytes;
  s.next_out = out;
  s.avail_out = (unsigned int)out_size;
  auto fail = [&]() -> size_t {
    BZ2_bzDecompressEnd(&s);
    free(out);
    return 0;
  };
  for (;;) {
    rc = BZ2_bzDecompress(&s);
    if (rc < 0) {
      fprintf(stderr, "BUG: bzip2 decompression failed with error %d\n", rc);
      return fail();
    }
    if (rc == BZ_STREAM_END) break;
    if (s.avail_out == 0) {
      if (out_size >= kMaxChunk) {
        fprintf(stderr, "bzip2 decompression failed: chunk would exceed %zu bytes\n", kMaxChunk);
        return fail();
      }
      size_t grown = out_size * 2 > kMaxChunk ? kMaxChunk : out_size * 2;
      char* p = (char*)realloc(out, grown);
      if (!p) {
        fprintf(stderr, "memory allocation failed for bzip2 decompression\n");
        return fail();
      }
      out = p;
      s.next_out = out + out_size;
      s.avail_out = (unsigned int)(grown - out_size);
      out_size = grown;
    } else if (s.avail_in == 0) {
      // Input used up, space left, no end marker: the stream is truncated.
      fprintf(stderr, "bzip2 decompression failed: stream ended before its end marker\n");
      return fail();
    }
  }
  size_t total = s.total_out_lo32;
  rc = BZ2_bzDecompressEnd(&s);
  if (rc != BZ_OK) {
    fprintf(stderr, "bzip2 decompression end failed with error %d\n", rc);
    free(out);
    return 0;
  }
  free(*buf);
  *buf = out;
  *buf_size = out_size;
  return total;
}

char* copy_text(const char* begin, size_t n) {
  char* p = (char*)malloc(n + 1);
  if (p) {
    memcpy(p, begin, n);
    p[n] = '\0';
  }
  return p;
}

}  // namespace

size_t bzip2_deflate(unsigned int flags, size_t cd_nelmts, const unsigned int cd_values[],
                     size_t nbytes, size_t* buf_size, void** buf) {
  if (flags & H5Z_FLAG_REVERSE) return bzip2_decompress(nbytes, buf_size, buf);
  return bzip2_compress((flags & H5Z_FLAG_OPTIONAL) != 0, cd_nelmts, cd_values, nbytes, buf_size, buf);
}

int register_bzip2(char** version, char** date) {
  H5Z_class2_t cls = {H5Z_CLASS_T_VERS, (H5Z_filter_t)307, 1, 1, "bzip2", nullptr, nullptr,
                      (H5Z_func_t)bzip2_deflate};
  if (H5Zregister(&cls) < 0) return 0;
  // The library's text reads "version, date"; without a comma it is all version.
  const char* text = BZ2_bzlibVersion();
  const char* comma = strchr(text, ',');
  const char* end = text + strlen(text);
  const char* vend = comma ? comma : end;
  const char* dbeg = comma ? (end - comma >= 2 ? comma + 2 : end) : end;
  *version = copy_text(text, (size_t)(vend - text));
  *date = copy_text(dbeg, (size_t)(end - dbeg));
  if (!*version || !*date) {
    free(*version);
    free(*date);
    *version = *date = nullptr;
    return 0;
  }
  return 1;
}

AX_CODEC_MODULE(_codec_blocksort, register_bzip2,
                "Register the bzip2 filter with HDF5; return (version, date) of bzip2.",
                "bzip2 compression filter (HDF5 filter 307).")
