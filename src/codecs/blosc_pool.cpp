// The Blosc filter's threads: started once and kept, rather than c-blosc starting and joining
// a set of threads for each chunk that a context call of several threads codes. One job at a
// time: a caller that finds the pool at work does its chunk alone, so callers never wait for
// one another. Every task of a job runs in a pool thread while the caller waits: c-blosc
// allocates and frees block-sized buffers in each call, and freed in the caller's heap they
// made it give memory back and fault it in again for the caller's next chunk (three times the
// page faults of tasks run in the pool's threads alone). The pool is never freed: at exit its
// threads are parked, and freeing it would have to wake and join them.
#include "blosc_pool.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "process_locks.h"

namespace {

std::atomic<int> thread_count{1};

struct Pool {
  explicit Pool(unsigned forks) : forks(forks) {}
  const unsigned forks;  // the process's fork generation when the pool was made
  std::mutex busy;       // held by the caller whose job the pool runs
  std::mutex m;          // guards what follows
  std::condition_variable wake, finished;
  uint64_t job = 0;  // the number of the job posted last
  void (*task)(void*, int) = nullptr;
  void* ctx = nullptr;
  int ntasks = 0;
  int pending = 0;  // tasks of the job that workers have not finished
  int workers = 0;  // threads started; worker k runs task k
};

std::atomic<Pool*> current{nullptr};

struct Start {
  Pool* pool;
  int index;
  uint64_t seen;  // the last job before the worker started
};

void* worker(void* arg) {
  Start s = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  Pool& p = *s.pool;
  std::unique_lock<std::mutex> lk(p.m);
  for (;;) {
    p.wake.wait(lk, [&] { return p.job != s.seen; });
    s.seen = p.job;
    // A job of fewer tasks leaves this worker out; one that counts on it cannot end before it
    // has run its task, so no later job can be posted meanwhile.
    if (s.index >= p.ntasks) continue;
    void (*task)(void*, int) = p.task;
    void* ctx = p.ctx;
    lk.unlock();
    task(ctx, s.index);
    lk.lock();
    if (--p.pending == 0) p.finished.notify_one();
  }
  return nullptr;
}

// Starts workers until the pool has `n`; called with `busy` held. False when one could not be.
bool grow(Pool& p, int n) {
  // Workers take no signal: the process's handlers run in the threads it expects.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool ok = true;
  while (ok && p.workers < n) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(p.m);
      seen = p.job;
    }
    Start* s = new (std::nothrow) Start{&p, p.workers, seen};
    pthread_attr_t attr;
    pthread_t t;
    ok = s && pthread_attr_init(&attr) == 0;
    if (ok) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      ok = pthread_create(&t, &attr, worker, s) == 0;
      pthread_attr_destroy(&attr);
    }
    if (ok)
      p.workers++;
    else
      delete s;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The pool of this process. One made before a fork is left behind untouched in the child: its
// threads are not there, and its locks may be held by them.
Pool* this_process_pool() {
  const unsigned forks = ax_fork_generation();
  Pool* p = current.load(std::memory_order_acquire);
  if (p && p->forks == forks) return p;
  Pool* made = new (std::nothrow) Pool(forks);
  if (!made) return nullptr;
  if (current.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread put its own first; `p` is that one
  return p->forks == forks ? p : nullptr;
}

}  // namespace

extern "C" {

int ax_blosc_threads(void) { return thread_count.load(std::memory_order_relaxed); }

int ax_blosc_set_threads(int n) { return thread_count.exchange(n < 1 ? 1 : n, std::memory_order_relaxed); }

int ax_blosc_pool_run(void (*task)(void* ctx, int i), void* ctx, int ntasks) {
  Pool* p = this_process_pool();
  if (!p) return 0;
  std::unique_lock<std::mutex> busy(p->busy, std::try_to_lock);
  if (!busy || !grow(*p, ntasks)) return 0;
  std::unique_lock<std::mutex> lk(p->m);
  p->task = task;
  p->ctx = ctx;
  p->ntasks = ntasks;
  p->pending = ntasks;
  p->job++;
  p->wake.notify_all();
  p->finished.wait(lk, [&] { return p->pending == 0; });
  return 1;
}

}  // extern "C"
