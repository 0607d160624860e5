// The locks the package's modules share in one process: see process_locks.h.
//
// Built on POSIX primitives rather than std ones, so that a child of a fork can make them
// anew: the threads that held or waited for them are gone there.
#include "process_locks.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace {

struct Waiter;

// What the table knows of a thread: every field changes under the table's mutex.
struct Thread {
  unsigned held = 0;                // locks it holds (each counted once, however nested)
  const Waiter* waiting = nullptr;  // the wait under way
  bool watched = false;             // its end gives back what it still holds (thread_ends)
};
thread_local Thread this_thread;

// A thread waiting for a lock, in the lock's queue (on the waiting thread's stack).
struct Waiter {
  Thread* thread;
  ax_lock_key key;
  const void* label;
  int64_t since;  // when it began to wait (monotonic nanoseconds)
  Waiter* next = nullptr;
  bool granted = false;  // handed the lock by its holder
  pthread_cond_t turn;
};

// A lock given back goes to whichever thread takes it first, the one it wakes or another,
// unless the first waiter has waited this long: then it is handed to that waiter. Handing it
// over each time would leave the lock idle until the waiter runs; never handing it over lets
// a thread that takes it again and again starve the others.
constexpr int64_t kPatienceNs = 1000000;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool same(ax_lock_key a, ax_lock_key b) { return a.space == b.space && a.id == b.id; }

size_t hash_key(ax_lock_key k) {
  uint64_t h = k.space * 0x9E3779B97F4A7C15ull ^ (k.id + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return (size_t)(h ^ (h >> 29));
}

// The change counters (see ax_change_count): never freed, so a count outlives every object.
std::atomic<uint64_t>& change_counter(ax_lock_key k) {
  constexpr size_t kCounters = 4096;
  static std::atomic<uint64_t> counters[kCounters];
  return counters[hash_key(k) & (kCounters - 1)];
}

// The lock of one key: an entry exists only while the lock is held or waited for.
struct Entry {
  ax_lock_key key{};
  bool used = false;
  Thread* owner = nullptr;
  unsigned depth = 0;
  const void* label = nullptr;  // of the holder's first take
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

// Entries by key: open addressing with linear probing, kept at most half full, so a take and
// a give cost a probe or two and no allocation.
class Table {
 public:
  Table() : slots_(kFirst) {}
  Entry* find(ax_lock_key k) {
    for (size_t i = home(k);; i = (i + 1) & mask()) {
      Entry& e = slots_[i];
      if (!e.used) return nullptr;
      if (same(e.key, k)) return &e;
    }
  }
  // A new entry for a key that has none. Pointers to entries hold until the next insert or
  // erase.
  Entry* insert(ax_lock_key k) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    size_t i = home(k);
    while (slots_[i].used) i = (i + 1) & mask();
    slots_[i] = Entry{};
    slots_[i].key = k;
    slots_[i].used = true;
    count_++;
    return &slots_[i];
  }
  // Removes an entry, moving back those after it that probed past its slot.
  void erase(Entry* e) {
    size_t hole = (size_t)(e - slots_.data());
    for (size_t i = (hole + 1) & mask(); slots_[i].used; i = (i + 1) & mask()) {
      const size_t h = home(slots_[i].key);
      // The entry at i may fill the hole when its home is not in (hole, i] (cyclically).
      const bool stays = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Entry{};
    count_--;
  }
  template <class F>
  void each(F f) {
    for (Entry& e : slots_)
      if (e.used) f(e);
  }
  // Keeps only the entries `keep` accepts (as they are).
  template <class Keep>
  void filter(Keep keep) {
    std::vector<Entry> kept;
    for (Entry& e : slots_)
      if (e.used && keep(e)) kept.push_back(e);
    slots_.assign(kFirst, Entry{});
    count_ = 0;
    for (const Entry& e : kept) *insert(e.key) = e;
  }

 private:
  static constexpr size_t kFirst = 64;
  size_t mask() const { return slots_.size() - 1; }
  size_t home(ax_lock_key k) const { return hash_key(k) & mask(); }
  void grow() {
    std::vector<Entry> old(slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const Entry& e : old)
      if (e.used) *insert(e.key) = e;
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
};

void make_monotonic_cond(pthread_cond_t* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

struct Locks {
  pthread_mutex_t mu;
  Table table;
  unsigned holding = 0;          // threads holding a lock
  Thread* forker = nullptr;      // while a fork waits for the locks to be given back
  pthread_cond_t quiet;          // a holder gave its last lock back, or began to wait
  pthread_cond_t resumed;        // the fork is done
  pthread_rwlock_t gate;
  std::atomic<unsigned> forks{0};
  std::atomic<const ax_lock_finder*> finder{nullptr};
  pthread_key_t ends;  // set in each thread that took a lock: its end calls thread_ends

  Locks() { make(); }
  void make() {
    pthread_mutex_init(&mu, nullptr);
    make_monotonic_cond(&quiet);
    make_monotonic_cond(&resumed);
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // A fork waiting for the gate is not starved by threads entering it one after another.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&gate, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  // A thread that holds nothing waits while a fork waits for the locks to be given back.
  bool parked(const Thread& t) const { return forker && forker != &t && t.held == 0; }
  void took(Thread& t) {
    if (t.held++ == 0) holding++;
  }
  void gave(Thread& t) {
    if (--t.held == 0) {
      holding--;
      if (forker) pthread_cond_broadcast(&quiet);
    }
  }
};

Locks& locks() {
  static Locks* l = new Locks;  // outlives every thread that may use it
  return *l;
}

class Held {
 public:
  explicit Held(Locks& l) : l_(l) { pthread_mutex_lock(&l_.mu); }
  ~Held() { pthread_mutex_unlock(&l_.mu); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Locks& l_;
};

// When `ms` from now ends (ms >= 0).
timespec deadline_in(long ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Waits on `c` until signalled, or until `end` when given; false when the time ran out.
bool wait_on(pthread_cond_t* c, pthread_mutex_t* mu, const timespec* end) {
  if (!end) return pthread_cond_wait(c, mu), true;
  return pthread_cond_timedwait(c, mu, end) == 0;
}

// The take shared by ax_lock_take and ax_lock_wait once the lock is found free or held:
// TAKEN, MINE or BUSY (held by another thread).
int try_take(Locks& l, Thread& me, ax_lock_key key, int nest, const void* label) {
  Entry* e = l.table.find(key);
  if (!e) e = l.table.insert(key);
  if (!e->owner) {
    e->owner = &me;
    e->depth = 1;
    e->label = label;
    l.took(me);
    return AX_LOCK_TAKEN;
  }
  if (e->owner == &me) {
    if (!nest) return AX_LOCK_MINE;
    e->depth++;
    return AX_LOCK_TAKEN;
  }
  return AX_LOCK_BUSY;
}

// The label of a lock `me` holds that the holder of `key` waits for, through a chain of
// holders each waiting for the next one's lock; null when the chain does not come back.
const void* cycle_back_to(Locks& l, const Thread& me, ax_lock_key key) {
  const Entry* e = l.table.find(key);
  // A chain is no longer than the threads waiting; bounded all the same.
  for (int steps = 0; e && e->owner && steps < 100000; steps++) {
    if (e->owner == &me) return e->label;
    const Waiter* w = e->owner->waiting;
    if (!w || w->granted) return nullptr;  // handed its lock, not yet awake: it waits no more
    e = l.table.find(w->key);
  }
  return nullptr;
}

// Queues `w` behind every waiter that began to wait before it: a wait resumed after a slice
// takes back its place.
void enqueue(Entry* e, Waiter* w) {
  Waiter* prev = e->tail;  // most often: the waits began in the order they come
  if (prev && prev->since > w->since) {
    prev = nullptr;
    for (Waiter* p = e->head; p->since <= w->since; p = p->next) prev = p;  // ends at the tail
  }
  w->next = prev ? prev->next : e->head;
  (prev ? prev->next : e->head) = w;
  if (!w->next) e->tail = w;
}

void unlink_waiter(Entry* e, Waiter* w) {
  Waiter** p = &e->head;
  Waiter* prev = nullptr;
  while (*p && *p != w) {
    prev = *p;
    p = &(*p)->next;
  }
  if (!*p) return;
  *p = w->next;
  if (e->tail == w) e->tail = prev;
}

// A lock its holder gave back for the last time: to the waiter waiting longest, or to
// whichever thread takes it first, or no entry at all when nobody waits.
void pass_on(Locks& l, Entry* e) {
  Waiter* w = e->head;
  if (!w) {
    l.table.erase(e);
    return;
  }
  if (now_ns() - w->since >= kPatienceNs) {
    e->head = w->next;
    if (!e->head) e->tail = nullptr;
    e->owner = w->thread;
    e->depth = 1;
    e->label = w->label;
    l.took(*w->thread);
    w->granted = true;
  } else {
    e->owner = nullptr;
  }
  pthread_cond_signal(&w->turn);
}

// A thread takes its first lock: its end is watched from now on (a thread that never takes
// one costs nothing at its end).
void watch(Locks& l, Thread& me) {
  if (me.watched) return;
  me.watched = true;
  pthread_setspecific(l.ends, &me);
}

// A thread ends holding locks (taken and never given back): they are given back as the
// thread is gone, so that no entry names a thread that no longer exists (another thread may
// come to have its address) and forks no longer wait for it.
void thread_ends(void* arg) {
  Locks& l = locks();
  Thread& gone = *(Thread*)arg;
  Held held(l);
  if (gone.held == 0) return;
  std::vector<ax_lock_key> kept;
  l.table.each([&](Entry& e) {
    if (e.owner == &gone) kept.push_back(e.key);
  });
  for (const ax_lock_key& key : kept) {
    Entry* e = l.table.find(key);
    e->depth = 0;
    l.gave(gone);
    pass_on(l, e);
  }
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
  Thread& me = this_thread;
  l.table.filter([&](Entry& e) {
    if (e.owner != &me) return false;
    e.head = e.tail = nullptr;
    return true;
  });
  me.waiting = nullptr;
  l.holding = me.held > 0 ? 1 : 0;
  l.forker = nullptr;
  l.make();
  l.forks.fetch_add(1, std::memory_order_release);
}

// Registered when the library is loaded, before any module can take a lock (so is the
// watch of the threads' ends).
__attribute__((constructor)) void register_fork_handlers() {
  pthread_key_create(&locks().ends, thread_ends);
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

extern "C" {

int ax_lock_take(ax_lock_key key, int nest, const void* label) {
  Locks& l = locks();
  Thread& me = this_thread;
  Held held(l);
  if (l.parked(me)) return AX_LOCK_BUSY;
  watch(l, me);
  return try_take(l, me, key, nest, label);
}

int ax_lock_wait(ax_lock_key key, int nest, const void* label, long ms, const void** cycle_held, int64_t* since) {
  Locks& l = locks();
  Thread& me = this_thread;
  timespec end_at;
  const timespec* end = ms >= 0 ? (end_at = deadline_in(ms), &end_at) : nullptr;
  Held held(l);
  while (l.parked(me))
    if (!wait_on(&l.resumed, &l.mu, end) && l.parked(me)) return AX_LOCK_BUSY;
  watch(l, me);
  const int first = try_take(l, me, key, nest, label);
  if (first != AX_LOCK_BUSY) return first;
  if (const void* mine = cycle_back_to(l, me, key)) {
    if (cycle_held) *cycle_held = mine;
    return AX_LOCK_CYCLE;
  }
  Waiter w{&me, key, label, since && *since ? *since : now_ns()};
  if (since) *since = w.since;
  make_monotonic_cond(&w.turn);
  Entry* e = l.table.find(key);
  enqueue(e, &w);
  me.waiting = &w;
  if (l.forker) pthread_cond_broadcast(&l.quiet);  // a fork may wait for what this waits for
  int rc = AX_LOCK_BUSY;
  for (;;) {
    if (w.granted) {
      rc = AX_LOCK_TAKEN;
      break;
    }
    e = l.table.find(key);
    if (!e->owner) {  // given back, not handed over: taken here unless another took it first
      unlink_waiter(e, &w);
      e->owner = &me;
      e->depth = 1;
      e->label = label;
      l.took(me);
      rc = AX_LOCK_TAKEN;
      break;
    }
    if (!wait_on(&w.turn, &l.mu, end) && !w.granted) {
      e = l.table.find(key);
      unlink_waiter(e, &w);
      // A lock left free for this waiter goes to the next one, or is no entry at all.
      if (!e->owner) {
        if (e->head)
          pthread_cond_signal(&e->head->turn);
        else
          l.table.erase(e);
      }
      break;
    }
  }
  me.waiting = nullptr;
  pthread_cond_destroy(&w.turn);
  return rc;
}

void ax_lock_give(ax_lock_key key) {
  Locks& l = locks();
  Thread& me = this_thread;
  Held held(l);
  Entry* e = l.table.find(key);
  if (!e || e->owner != &me || --e->depth > 0) return;
  l.gave(me);
  pass_on(l, e);
}

int ax_lock_mine(ax_lock_key key) {
  Locks& l = locks();
  Held held(l);
  const Entry* e = l.table.find(key);
  return e && e->owner == &this_thread;
}

void ax_lock_set_finder(const ax_lock_finder* finder) { locks().finder.store(finder, std::memory_order_release); }

const ax_lock_finder* ax_lock_get_finder(void) { return locks().finder.load(std::memory_order_acquire); }

void ax_gate_enter(void) { pthread_rwlock_rdlock(&locks().gate); }

void ax_gate_leave(void) { pthread_rwlock_unlock(&locks().gate); }

int ax_fork_quiesce(long ms) {
  Locks& l = locks();
  Thread& me = this_thread;
  const timespec end = deadline_in(ms < 0 ? 0 : ms);
  Held held(l);
  if (l.forker) return 0;  // another thread is forking
  l.forker = &me;
  for (;;) {
    if (l.holding == (me.held > 0 ? 1u : 0u)) return 1;
    // A holder waiting for a lock of this thread would never give its own back.
    bool stuck = false;
    l.table.each([&](Entry& e) {
      if (e.owner != &me) return;
      for (const Waiter* w = e.head; w && !stuck; w = w->next) stuck = w->thread->held > 0;
    });
    if (stuck || !wait_on(&l.quiet, &l.mu, &end)) return l.holding == (me.held > 0 ? 1u : 0u);
  }
}

void ax_fork_finish(void) {
  Locks& l = locks();
  Held held(l);
  if (l.forker != &this_thread) return;
  l.forker = nullptr;
  pthread_cond_broadcast(&l.resumed);
}

unsigned ax_fork_generation(void) { return locks().forks.load(std::memory_order_acquire); }

uint64_t ax_change_count(ax_lock_key key) { return change_counter(key).load(std::memory_order_acquire); }

void ax_change_bump(ax_lock_key key) { change_counter(key).fetch_add(1, std::memory_order_acq_rel); }

}  // extern "C"
