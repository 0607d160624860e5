// The locks the package's modules share in one process: see process_locks.h.
//
// Built on POSIX primitives rather than std ones, so that a child of a fork can make them
// anew: the threads that held or waited for them are gone there.
#include "process_locks.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>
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
  bool read;  // waits to hold it shared
  const void* label;
  int64_t since;  // when it began to wait (monotonic nanoseconds)
  Waiter* next = nullptr;
  bool granted = false;  // handed the lock by its holder
  pthread_cond_t turn;
};

// A thread's shared hold of a lock, in the lock's list of readers.
struct Hold {
  Thread* thread;
  unsigned depth;  // its shared takes
  const void* label;  // of its first take
  Hold* next;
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

// The lock of one key: an entry exists only while the lock is held or waited for. Held
// exclusively by `owner`, or shared by `readers`; both only when the one reader took it
// exclusively too.
struct Entry {
  ax_lock_key key{};
  bool used = false;
  Thread* owner = nullptr;
  unsigned depth = 0;           // the owner's exclusive takes (shared ones it nested in them too)
  const void* label = nullptr;  // of the owner's first take
  Hold* readers = nullptr;      // allocated: an entry is copied as the table moves it
  unsigned nreaders = 0;
  unsigned writers = 0;  // waiters for an exclusive hold
  Waiter* head = nullptr;
  Waiter* tail = nullptr;

  Hold* hold_of(const Thread* t) const {
    for (Hold* h = readers; h; h = h->next)
      if (h->thread == t) return h;
    return nullptr;
  }
  bool held_by(const Thread* t) const { return owner == t || hold_of(t); }
  // Whether a waiter to hold it shared waits behind a writer: `w` queued, or a newcomer
  // (null), who comes after every waiter.
  bool writer_before(const Waiter* w) const {
    if (!w) return writers > 0;
    for (const Waiter* p = head; p && p != w; p = p->next)
      if (!p->read) return true;
    return false;
  }
  // Whether `w` (queued, or a newcomer when null) may hold it now in its mode.
  bool may_take(bool read, const Waiter* w) const {
    if (owner) return false;
    return read ? !writer_before(w) : nreaders == 0;
  }
  void drop_hold(Hold* h) {
    for (Hold** p = &readers; *p; p = &(*p)->next)
      if (*p == h) {
        *p = h->next;
        nreaders--;
        delete h;
        return;
      }
  }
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

// `t` (holding nothing of it) holds the lock of `e` from now on, in its mode.
void grant(Locks& l, Entry* e, Thread& t, bool read, const void* label) {
  if (read) {
    e->readers = new Hold{&t, 1, label, e->readers};
    e->nreaders++;
  } else {
    e->owner = &t;
    e->depth = 1;
    e->label = label;
  }
  l.took(t);
}

// The take shared by ax_lock_take and ax_lock_wait once the lock is found free or held:
// TAKEN, MINE, READERS or BUSY (held by another thread, or queued for by a writer).
int try_take(Locks& l, Thread& me, ax_lock_key key, bool read, int nest, const void* label) {
  Entry* e = l.table.find(key);
  if (!e) e = l.table.insert(key);
  if (e->owner == &me) {
    if (!nest) return AX_LOCK_MINE;
    e->depth++;  // a shared take too: given back in turn all the same
    return AX_LOCK_TAKEN;
  }
  if (Hold* h = e->hold_of(&me)) {
    if (!nest) return AX_LOCK_MINE;
    if (read) {
      h->depth++;
      return AX_LOCK_TAKEN;
    }
    if (e->nreaders > 1) return AX_LOCK_READERS;
    e->owner = &me;  // the only holder: its exclusive takes come on top of its shared ones
    e->depth = 1;
    e->label = label;
    return AX_LOCK_TAKEN;
  }
  if (!e->may_take(read, nullptr)) return AX_LOCK_BUSY;
  grant(l, e, me, read, label);
  return AX_LOCK_TAKEN;
}

// The label of a lock `me` holds that a wait for `e` in mode `read`, begun at `since`, would
// wait for, through a chain of threads each waiting for the next one: a holder that keeps it
// out, or a writer queued before it; null when no chain comes back. Each thread is looked at
// once.
const void* cycle_back_to(Locks& l, const Thread& me, const Entry* e, bool read, int64_t since) {
  struct Wait {
    const Entry* entry;
    const Waiter* queued;  // null: the wait about to begin
  };
  std::vector<const Thread*> seen;
  std::vector<Wait> todo{{e, nullptr}};
  while (!todo.empty() && seen.size() < 100000) {
    const Wait at = todo.back();
    todo.pop_back();
    const Entry* x = at.entry;
    const bool reading = at.queued ? at.queued->read : read;
    std::vector<const Thread*> blockers;
    if (x->owner) blockers.push_back(x->owner);
    if (!reading) {
      for (const Hold* h = x->readers; h; h = h->next) blockers.push_back(h->thread);
    } else {
      for (const Waiter* w = x->head; w && w != at.queued && (at.queued || w->since <= since); w = w->next)
        if (!w->read) blockers.push_back(w->thread);
    }
    for (const Thread* t : blockers) {
      if (t == &me) {
        const Hold* h = x->hold_of(&me);
        return h && x->owner != &me ? h->label : x->label;
      }
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      const Waiter* w = t->waiting;
      if (!w || w->granted) continue;  // handed its lock, not yet awake: it waits no more
      if (const Entry* next = l.table.find(w->key)) todo.push_back(Wait{next, w});
    }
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

// The first waiter holds the lock from now on, and is woken.
void hand_to_head(Locks& l, Entry* e) {
  Waiter* w = e->head;
  unlink_waiter(e, w);
  if (!w->read) e->writers--;
  grant(l, e, *w->thread, w->read, w->label);
  w->granted = true;
  pthread_cond_signal(&w->turn);
}

// After a holder gave its last take back, or a waiter left: what waits may go on. While the
// lock is held shared, readers at the head of the queue (none behind a writer) join. A lock
// left free goes to the waiter waiting longest, and the readers right behind it, or to
// whichever thread takes it first; there is no entry at all when nobody holds it or waits.
void pass_on(Locks& l, Entry* e) {
  if (!e->owner && !e->readers && !e->head) {
    l.table.erase(e);
    return;
  }
  if (e->owner || !e->head) return;
  if (e->readers) {
    while (e->head && e->head->read) hand_to_head(l, e);
    return;
  }
  if (now_ns() - e->head->since >= kPatienceNs) {
    const bool read = e->head->read;
    hand_to_head(l, e);
    while (read && e->head && e->head->read) hand_to_head(l, e);
    return;
  }
  for (Waiter* w = e->head; w; w = w->next) {
    pthread_cond_signal(&w->turn);
    if (!w->read || !w->next || !w->next->read) break;
  }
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
    if (e.held_by(&gone)) kept.push_back(e.key);
  });
  for (const ax_lock_key& key : kept) {
    Entry* e = l.table.find(key);
    if (e->owner == &gone) {
      e->owner = nullptr;
      e->depth = 0;
    }
    if (Hold* h = e->hold_of(&gone)) e->drop_hold(h);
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
    Hold* mine = nullptr;
    for (Hold* h = e.readers; h;) {
      Hold* next = h->next;
      if (h->thread == &me)
        mine = h;
      else
        delete h;
      h = next;
    }
    e.readers = mine;
    e.nreaders = mine ? 1 : 0;
    if (mine) mine->next = nullptr;
    if (e.owner != &me) e.owner = nullptr;
    e.head = e.tail = nullptr;
    e.writers = 0;
    return e.owner || e.readers;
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

int ax_lock_take_as(ax_lock_key key, int mode, int nest, const void* label) {
  Locks& l = locks();
  Thread& me = this_thread;
  Held held(l);
  if (l.parked(me)) return AX_LOCK_BUSY;
  watch(l, me);
  return try_take(l, me, key, mode == AX_LOCK_READ, nest, label);
}

int ax_lock_take(ax_lock_key key, int nest, const void* label) {
  return ax_lock_take_as(key, AX_LOCK_EXCLUSIVE, nest, label);
}

int ax_lock_wait(ax_lock_key key, int nest, const void* label, long ms, const void** held, int64_t* since) {
  return ax_lock_wait_as(key, AX_LOCK_EXCLUSIVE, nest, label, ms, held, since);
}

int ax_lock_wait_as(ax_lock_key key, int mode, int nest, const void* label, long ms, const void** cycle_held,
                    int64_t* since) {
  const bool read = mode == AX_LOCK_READ;
  Locks& l = locks();
  Thread& me = this_thread;
  timespec end_at;
  const timespec* end = ms >= 0 ? (end_at = deadline_in(ms), &end_at) : nullptr;
  Held held(l);
  while (l.parked(me))
    if (!wait_on(&l.resumed, &l.mu, end) && l.parked(me)) return AX_LOCK_BUSY;
  watch(l, me);
  const int first = try_take(l, me, key, read, nest, label);
  if (first != AX_LOCK_BUSY) return first;
  Entry* e = l.table.find(key);
  const int64_t began = since && *since ? *since : now_ns();
  if (const void* mine = cycle_back_to(l, me, e, read, began)) {
    if (cycle_held) *cycle_held = mine;
    return AX_LOCK_CYCLE;
  }
  Waiter w{&me, key, read, label, began};
  if (since) *since = w.since;
  make_monotonic_cond(&w.turn);
  enqueue(e, &w);
  if (!read) e->writers++;
  me.waiting = &w;
  if (l.forker) pthread_cond_broadcast(&l.quiet);  // a fork may wait for what this waits for
  int rc = AX_LOCK_BUSY;
  for (;;) {
    if (w.granted) {
      rc = AX_LOCK_TAKEN;
      break;
    }
    e = l.table.find(key);
    if (e->may_take(read, &w)) {  // given back, not handed over: taken here unless another took it first
      unlink_waiter(e, &w);
      if (!read) e->writers--;
      grant(l, e, me, read, label);
      rc = AX_LOCK_TAKEN;
      break;
    }
    if (!wait_on(&w.turn, &l.mu, end) && !w.granted) {
      e = l.table.find(key);
      unlink_waiter(e, &w);
      if (!read) e->writers--;
      // A lock left free for this waiter goes to the next one (readers it kept queued join
      // the holders), or is no entry at all.
      pass_on(l, e);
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
  if (!e) return;
  if (e->owner == &me) {
    if (--e->depth > 0) return;
    e->owner = nullptr;
    if (!e->hold_of(&me)) l.gave(me);
  } else if (Hold* h = e->hold_of(&me)) {
    if (--h->depth > 0) return;
    e->drop_hold(h);
    l.gave(me);
  } else {
    return;
  }
  pass_on(l, e);
}

int ax_lock_mine(ax_lock_key key) {
  Locks& l = locks();
  Held held(l);
  const Entry* e = l.table.find(key);
  if (!e) return 0;
  return e->owner == &this_thread ? 1 : e->hold_of(&this_thread) ? 2 : 0;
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
      if (!e.held_by(&me)) return;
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
