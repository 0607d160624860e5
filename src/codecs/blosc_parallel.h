// Blosc (1.x) chunks coded by several of the Blosc filter's pool threads at once, each coding a
// run of the chunk's blocks with calls of one thread. Plain functions: no interpreter objects,
// never raise. Usable without blosc.h, so it can sit beside blosc2.h.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the two calls give when they did not do the work (a chunk of one block, a pool at
// work for another caller, pieces Blosc coded otherwise than the whole chunk): the caller
// codes the chunk with one call of one thread.
#define AX_BLOSC_NOT_SPLIT (-2)

// Compresses `nbytes` bytes at `src` into `dest` (room for `room` bytes) with `threads`
// threads, into the chunk Blosc would make with the same level, shuffle, item size and
// compressor: the same block size and flags, decoded by any Blosc reader. The chunk's length;
// 0 when it does not fit in `room`; -1 on a Blosc error; AX_BLOSC_NOT_SPLIT.
int ax_blosc_compress_split(int threads, int clevel, int doshuffle, size_t typesize, const char* compname,
                            size_t nbytes, const void* src, void* dest, size_t room);

// Decompresses the chunk at `src` (checked with blosc_cbuffer_validate, `nbytes` long decoded)
// into `dest` with `threads` threads. `nbytes`; -1 when Blosc fails on a block; AX_BLOSC_NOT_SPLIT.
int ax_blosc_decompress_split(int threads, const void* src, void* dest, size_t nbytes);

// The block size Blosc picks for a chunk of `nbytes` bytes with these parameters, the flags
// byte of its header (without the plain-copy flag), and the block size to ask of Blosc for a
// run of such blocks to be coded with that block size and those flags. 1 when found; 0 when the
// chunk is one block or is stored as a plain copy, or no asked size gives its blocks.
typedef struct ax_blosc_blocks {
  size_t blocksize;
  int forced;
  unsigned char flags;
} ax_blosc_blocks;
int ax_blosc_chunk_blocks(int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes,
                          ax_blosc_blocks* out);
// Forgets what the calling thread keeps for these parameters: Blosc coded a run otherwise (its
// process-wide split mode may have changed since).
void ax_blosc_chunk_blocks_forget(int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes);

#ifdef __cplusplus
}
#endif
