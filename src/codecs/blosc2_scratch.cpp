// The decoding contexts and buffers that each thread keeps for Blosc2 chunks.
#include <blosc2.h>

#include <cstdlib>

#include "blosc2_filter.h"
#include "process_locks.h"

namespace {

// The thread's own scratch set (see ax_blosc2_scratch_take).
constexpr size_t kKeptMax = (size_t)8 << 20;  // blocks and buffers kept up to this size

struct KeptScratch {
  blosc2_context* dctx = nullptr;
  uint8_t* buf = nullptr;
  size_t len = 0;
  bool lent = false;
  unsigned forks = 0;  // the process's fork generation when dctx was made
  KeptScratch() = default;
  KeptScratch(const KeptScratch&) = delete;
  KeptScratch& operator=(const KeptScratch&) = delete;
  ~KeptScratch() {
    if (dctx) blosc2_free_ctx(dctx);
    free(buf);
  }
};
thread_local KeptScratch kept_scratch;

blosc2_context* new_dctx() {
  blosc2_filter_init();
  blosc2_dparams dp = BLOSC2_DPARAMS_DEFAULTS;
  dp.nthreads = 1;
  return blosc2_create_dctx(dp);
}

}  // namespace

extern "C" {

int ax_blosc2_scratch_take(int64_t blocksize, size_t buf_len, ax_blosc2_scratch* s) {
  *s = ax_blosc2_scratch{};
  KeptScratch& k = kept_scratch;
  if (!k.lent && blocksize >= 0 && (uint64_t)blocksize <= kKeptMax && buf_len <= kKeptMax) {
    // A context made before a fork may count on worker threads (BLOSC_NTHREADS) that the
    // child does not have: it is left behind, never freed, since freeing joins them.
    const unsigned forks = ax_fork_generation();
    if (k.dctx && k.forks != forks) k.dctx = nullptr;
    if (!k.dctx) {
      k.dctx = new_dctx();
      k.forks = forks;
    }
    if (!k.dctx) return 0;
    k.lent = true;
    *s = ax_blosc2_scratch{k.dctx, k.buf, k.len, 1};
    if (ax_blosc2_scratch_reserve(s, buf_len)) return 1;
    ax_blosc2_scratch_give(s, 0);
    return 0;
  }
  blosc2_context* dctx = new_dctx();
  if (!dctx) return 0;
  *s = ax_blosc2_scratch{dctx, nullptr, 0, 0};
  if (ax_blosc2_scratch_reserve(s, buf_len)) return 1;
  ax_blosc2_scratch_give(s, 0);
  return 0;
}

int ax_blosc2_scratch_reserve(ax_blosc2_scratch* s, size_t len) {
  if (len <= s->buf_len) return 1;
  void* p = realloc(s->buf, len);
  if (!p) return 0;
  s->buf = static_cast<uint8_t*>(p);
  s->buf_len = len;
  if (s->kept) {
    kept_scratch.buf = s->buf;
    kept_scratch.len = len;
  }
  return 1;
}

void ax_blosc2_scratch_give(ax_blosc2_scratch* s, int spoiled) {
  if (s->kept) {
    KeptScratch& k = kept_scratch;
    k.lent = false;
    if (spoiled && k.dctx) {
      blosc2_free_ctx(k.dctx);
      k.dctx = nullptr;
    }
    // A buffer grown past what is worth keeping goes back to the system.
    if (k.len > kKeptMax) {
      free(k.buf);
      k.buf = nullptr;
      k.len = 0;
    }
  } else {
    if (s->dctx) blosc2_free_ctx(s->dctx);
    free(s->buf);
  }
  *s = ax_blosc2_scratch{};
}

}  // extern "C"
