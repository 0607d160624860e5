// The locks the package's modules share in one process: see process_locks.h.
//
// Built on POSIX primitives rather than std ones, so that a child of a fork can make them
// anew: the threads that held or waited for them are gone there.
#include "process_locks.h"

#include <pthread.h>

#include <atomic>
#include <unordered_map>

namespace {

struct Held {
  pthread_t owner;
  unsigned depth;    // takes not yet given back; 0: free, kept for its waiters
  unsigned waiters;  // threads blocked in ax_lock_take for it
};

struct Locks {
  pthread_mutex_t mu;
  pthread_cond_t freed;  // one for every object: waits are rare and short
  std::unordered_map<const void*, Held> held;
  pthread_rwlock_t gate;
  std::atomic<unsigned> forks{0};

  Locks() { make(); }
  void make() {
    pthread_mutex_init(&mu, nullptr);
    pthread_cond_init(&freed, nullptr);
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // A fork waiting for the gate is not starved by threads entering it one after another.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&gate, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
};

Locks& locks() {
  static Locks* l = new Locks;  // outlives every thread that may use it
  return *l;
}

// Before a fork: no thread is inside HDF5 through the gate, none is inside the table of locks.
void before_fork() {
  Locks& l = locks();
  pthread_rwlock_wrlock(&l.gate);
  pthread_mutex_lock(&l.mu);
}

void after_fork_in_parent() {
  Locks& l = locks();
  pthread_mutex_unlock(&l.mu);
  pthread_rwlock_unlock(&l.gate);
}

// In the child only the forking thread lives on: the locks it holds stay its own, those of
// the other threads are free, and nobody waits. The primitives are made anew, the old ones
// may still count threads that are gone.
void after_fork_in_child() {
  Locks& l = locks();
  const pthread_t self = pthread_self();
  for (auto it = l.held.begin(); it != l.held.end();) {
    if (it->second.depth > 0 && pthread_equal(it->second.owner, self)) {
      it->second.waiters = 0;
      ++it;
    } else {
      it = l.held.erase(it);
    }
  }
  l.make();
  l.forks.fetch_add(1, std::memory_order_release);
}

// Registered when the library is loaded, before any module can take a lock.
__attribute__((constructor)) void register_fork_handlers() {
  locks();
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

extern "C" {

int ax_lock_take(const void* key, int nest, int wait) {
  Locks& l = locks();
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&l.mu);
  int rc = AX_LOCK_TAKEN;
  for (;;) {
    Held& h = l.held.try_emplace(key, Held{self, 0, 0}).first->second;
    if (h.depth == 0) {
      h.owner = self;
      h.depth = 1;
      break;
    }
    if (pthread_equal(h.owner, self)) {
      if (nest)
        h.depth++;
      else
        rc = AX_LOCK_MINE;
      break;
    }
    if (!wait) {
      rc = AX_LOCK_BUSY;
      break;
    }
    h.waiters++;
    pthread_cond_wait(&l.freed, &l.mu);
    l.held[key].waiters--;  // kept while it had waiters
  }
  pthread_mutex_unlock(&l.mu);
  return rc;
}

void ax_lock_give(const void* key) {
  Locks& l = locks();
  pthread_mutex_lock(&l.mu);
  auto it = l.held.find(key);
  if (it != l.held.end() && it->second.depth > 0 && --it->second.depth == 0) {
    if (it->second.waiters == 0)
      l.held.erase(it);
    else
      pthread_cond_broadcast(&l.freed);
  }
  pthread_mutex_unlock(&l.mu);
}

int ax_lock_mine(const void* key) {
  Locks& l = locks();
  pthread_mutex_lock(&l.mu);
  auto it = l.held.find(key);
  const int mine = it != l.held.end() && it->second.depth > 0 && pthread_equal(it->second.owner, pthread_self());
  pthread_mutex_unlock(&l.mu);
  return mine;
}

void ax_gate_enter(void) { pthread_rwlock_rdlock(&locks().gate); }

void ax_gate_leave(void) { pthread_rwlock_unlock(&locks().gate); }

unsigned ax_fork_generation(void) { return locks().forks.load(std::memory_order_acquire); }

}  // extern "C"
