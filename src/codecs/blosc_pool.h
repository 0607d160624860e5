// The Blosc filter's thread count and the threads it keeps to work with. Plain functions: no
// interpreter objects, never raise. c-blosc's own thread count and pool are the process's
// (other code may use them): the filter never touches them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The number of threads the Blosc filter works with: 1 until set.
int ax_blosc_threads(void);
// Sets it (1 or more); returns the count it replaces.
int ax_blosc_set_threads(int n);

// Runs task(ctx, i) for every i in [0, ntasks) at once, each in one of the pool's threads
// (started at the first need, then kept and reused), and returns when all have. 1 when every
// task ran. 0 when none ran, because the pool is at work for another caller or a thread could
// not be started: the caller then does the work itself. A task must not throw.
int ax_blosc_pool_run(void (*task)(void* ctx, int i), void* ctx, int ntasks);

#ifdef __cplusplus
}
#endif
