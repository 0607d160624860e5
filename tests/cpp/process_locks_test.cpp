// The locks every module of a process shares (process_locks/process_locks.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "process_locks.h"

namespace {

int obj_a, obj_b;  // objects by address
const ax_lock_key key_a{0, (uint64_t)(uintptr_t)&obj_a}, key_b{0, (uint64_t)(uintptr_t)&obj_b};

TEST(ObjectLocks, NestOrRefuseInTheHoldingThread) {
  ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_mine(key_a), 1);
  EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_MINE);  // refused, even when told to wait
  EXPECT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 1);  // one take still to give back
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 0);
  EXPECT_EQ(ax_lock_mine(key_b), 0);
}

TEST(ObjectLocks, AnotherThreadWaitsItsTurn) {
  ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  std::atomic<int> stage{0};
  std::thread other([&] {
    EXPECT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_BUSY);
    EXPECT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);  // another object is free
    ax_lock_give(key_b);
    stage = 1;
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    stage = 2;
    EXPECT_EQ(ax_lock_mine(key_a), 1);
    ax_lock_give(key_a);
  });
  while (stage < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage, 1);  // still waiting
  ax_lock_give(key_a);
  other.join();
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
}

TEST(ObjectLocks, ManyThreadsOneAtATime) {
  int inside = 0, most = 0, rounds = 0;
  std::thread threads[8];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
        most = std::max(most, ++inside);
        rounds++;
        inside--;
        ax_lock_give(key_a);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rounds, 8 * 2000);
}

// A thread that gives the lock back and takes it again at once, over and over, does not keep
// a waiter out: the waiter is handed the lock soon after it has waited a while.
TEST(ObjectLocks, ATakerInALoopDoesNotStarveAWaiter) {
  std::atomic<bool> waiter_in{false};
  std::atomic<int> rounds{0};
  std::thread taker([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!waiter_in && std::chrono::steady_clock::now() < until) {
      while (ax_lock_take(key_a, 0, nullptr) != AX_LOCK_TAKEN) {
      }
      const auto held = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < held) {
      }
      ax_lock_give(key_a);
      rounds++;
    }
  });
  while (rounds < 10) std::this_thread::yield();
  const int before = rounds;
  ASSERT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
  const int waited = rounds - before;
  waiter_in = true;
  ax_lock_give(key_a);
  taker.join();
  // About a millisecond of the taker's rounds (20 microseconds each), not as many as it
  // happens to win; taken from a lock left free, it gets in sooner.
  EXPECT_LT(waited, 300);
}

// A wait with a time limit ends without the lock, and leaves no trace: the lock, once given
// back, is free for anyone.
TEST(ObjectLocks, ATimedWaitEndsWithoutTheLock) {
  ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  std::thread other([&] {
    EXPECT_EQ(ax_lock_wait(key_a, 1, nullptr, 30, nullptr, nullptr), AX_LOCK_BUSY);
    EXPECT_EQ(ax_lock_mine(key_a), 0);
  });
  other.join();
  ax_lock_give(key_a);
  std::thread later([&] {
    EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_a);
  });
  later.join();
}

// A wait made in slices shorter than each holder's turn (as the main thread's, which looks at
// the signals between them) keeps its place in the queue: it gets the lock after a turn or
// two of the threads that take turns holding it, instead of losing its place at each slice.
TEST(ObjectLocks, AWaitInSlicesKeepsItsPlace) {
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  auto take_turns = [&] {
    while (!stop) {
      ASSERT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
      turns++;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ax_lock_give(key_a);
    }
  };
  std::thread one(take_turns), two(take_turns);
  while (turns < 2) std::this_thread::yield();
  const int before = turns;
  int64_t since = 0;
  int rc;
  while ((rc = ax_lock_wait(key_a, 0, nullptr, 10, nullptr, &since)) == AX_LOCK_BUSY && turns - before < 40) {
  }
  EXPECT_EQ(rc, AX_LOCK_TAKEN);
  EXPECT_LE(turns - before, 4);  // the turn under way and the one already waiting (and a spare)
  stop = true;
  if (rc == AX_LOCK_TAKEN) ax_lock_give(key_a);
  one.join();
  two.join();
}

// Two threads each holding one lock and waiting for the other's: the second wait is refused
// at once, naming the lock its own thread holds, and the first gets its lock once the second
// thread gives its own back.
TEST(ObjectLocks, AWaitClosingACycleIsRefused) {
  int label_a = 0, label_b = 0;
  ASSERT_EQ(ax_lock_take(key_a, 0, &label_a), AX_LOCK_TAKEN);
  std::atomic<int> stage{0};
  std::thread other([&] {
    ASSERT_EQ(ax_lock_take(key_b, 0, &label_b), AX_LOCK_TAKEN);
    stage = 1;
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_a);
    ax_lock_give(key_b);
  });
  while (stage < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other thread waits for a
  const void* held = nullptr;
  EXPECT_EQ(ax_lock_wait(key_b, 0, nullptr, -1, &held, nullptr), AX_LOCK_CYCLE);
  EXPECT_EQ(held, &label_a);
  ax_lock_give(key_a);
  other.join();
}

// Before a fork: the wait ends once the other threads have given their locks back; a thread
// holding none waits for the fork to finish before taking one; a holder waiting for a lock
// of the forking thread ends the wait at once.
TEST(ObjectLocks, AForkWaitsForTheHoldersToFinish) {
  std::atomic<int> stage{0};
  std::thread holder([&] {
    ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
    stage = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stage = 2;  // before the give: the fork's wait ends after it
    ax_lock_give(key_a);
  });
  while (stage < 1) std::this_thread::yield();
  EXPECT_EQ(ax_fork_quiesce(5000), 1);
  EXPECT_EQ(stage, 2);
  std::atomic<bool> took{false};
  std::thread fresh([&] {
    EXPECT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_BUSY);
    EXPECT_EQ(ax_lock_wait(key_b, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    took = true;
    ax_lock_give(key_b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(took);
  ax_fork_finish();
  fresh.join();
  holder.join();
  EXPECT_TRUE(took);

  ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  std::thread stuck([&] {
    ASSERT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);
    stage = 3;
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_a);
    ax_lock_give(key_b);
  });
  while (stage < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ax_fork_quiesce(5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ax_fork_finish();
  ax_lock_give(key_a);
  stuck.join();
}

// A thread that ends holding locks gives them back: one waiting gets it, a fork waits for
// no one, and a thread made later (perhaps at the ended one's address) does not hold them.
TEST(ObjectLocks, AThreadEndingGivesItsLocksBack) {
  std::atomic<int> stage{0};
  std::thread waiter;
  std::thread holder([&] {
    ASSERT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_TAKEN);
    ASSERT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_TAKEN);
    ASSERT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);
    waiter = std::thread([&] {
      stage = 1;
      EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, 5000, nullptr, nullptr), AX_LOCK_TAKEN);
      ax_lock_give(key_a);
    });
    while (stage < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  holder.join();
  waiter.join();
  EXPECT_EQ(ax_fork_quiesce(5000), 1);
  ax_fork_finish();
  std::thread later([&] {
    EXPECT_EQ(ax_lock_mine(key_a), 0);
    EXPECT_EQ(ax_lock_mine(key_b), 0);
    EXPECT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_b);
  });
  later.join();
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
  ax_lock_give(key_b);
}

// A child forked while another thread holds a lock and a third is inside the gate finds the
// lock free and enters the gate; the forking thread's own lock stays its own.
TEST(ObjectLocks, ForkLeavesTheChildOnlyItsOwnLocks) {
  ASSERT_EQ(ax_lock_take(key_b, 0, nullptr), AX_LOCK_TAKEN);
  std::atomic<int> holding{0};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    ASSERT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    holding = 1;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ax_lock_give(key_a);
  });
  std::thread gated([&] {
    while (!done) {
      ax_gate_enter();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ax_gate_leave();
    }
  });
  while (!holding) std::this_thread::yield();
  const unsigned before = ax_fork_generation();
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = ax_lock_take(key_a, 0, nullptr) == AX_LOCK_TAKEN && ax_lock_mine(key_b) == 1 &&
              ax_fork_generation() == before + 1;
    ax_gate_enter();
    ax_gate_leave();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ax_fork_generation(), before);
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_BUSY);  // the parent's holder still holds it
  done = true;
  holder.join();
  gated.join();
  ax_lock_give(key_b);
}


// ---- shared holds -------------------------------------------------------------------------

int take_read(ax_lock_key key, const void* label = nullptr) { return ax_lock_take_as(key, AX_LOCK_READ, 1, label); }
int wait_read(ax_lock_key key, long ms = -1, const void** held = nullptr) {
  return ax_lock_wait_as(key, AX_LOCK_READ, 1, nullptr, ms, held, nullptr);
}

// Waits (a while at most) until `pred` holds.
template <class Pred>
bool soon(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// Readers hold the lock together; a writer is kept out until the last one gives it back, and
// readers are not kept out by one another.
TEST(SharedLocks, ReadersHoldTogetherAndAWriterWaitsForThemAll) {
  ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_mine(key_a), 2);
  std::atomic<int> stage{0};
  std::thread reader([&] {
    EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);  // at once, while the main thread reads
    stage = 1;
    while (stage < 2) std::this_thread::yield();
    ax_lock_give(key_a);
  });
  ASSERT_TRUE(soon([&] { return stage >= 1; }));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_BUSY);
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    wrote = true;
    EXPECT_EQ(ax_lock_mine(key_a), 1);
    ax_lock_give(key_a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ax_lock_give(key_a);  // one reader left
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote);
  stage = 2;
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(ax_lock_mine(key_a), 0);
}

// A reader arriving while a writer waits queues behind the writer (readers coming one after
// another would otherwise keep it out for ever); a reader holding the lock already takes it
// again at once, or it would wait for a writer that waits for it.
TEST(SharedLocks, AReaderArrivingBehindAWaitingWriterWaitsItsTurn) {
  ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  std::atomic<int> order{0}, writer_at{0}, reader_at{0};
  std::thread writer([&] {
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    writer_at = ++order;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ax_lock_give(key_a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer waits
  std::thread reader([&] {
    EXPECT_EQ(take_read(key_a), AX_LOCK_BUSY);  // held shared, but a writer waits
    EXPECT_EQ(wait_read(key_a), AX_LOCK_TAKEN);
    reader_at = ++order;
    ax_lock_give(key_a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);  // nested
  ax_lock_give(key_a);
  EXPECT_EQ(order, 0);
  ax_lock_give(key_a);
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
}

// Readers queued behind a writer all get the lock together once it is given back.
TEST(SharedLocks, ReadersQueuedTogetherAreLetInTogether) {
  ASSERT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      EXPECT_EQ(wait_read(key_a), AX_LOCK_TAKEN);
      const int now = ++inside;
      int seen = most;
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inside--;
      ax_lock_give(key_a);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(inside, 0);
  ax_lock_give(key_a);
  EXPECT_TRUE(soon([&] { return most == 4; }));
  release = true;
  for (auto& t : readers) t.join();
}

// Nesting: a writer takes it shared inside its hold; a reader takes it shared again, and
// exclusively while it is the only holder (given back exclusive take first); a reader beside
// other readers is refused the exclusive hold at once, even when told to wait.
TEST(SharedLocks, NestedTakesOfEitherMode) {
  ASSERT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_TAKEN);
  EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_mine(key_a), 1);
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 1);
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 0);

  ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_take_as(key_a, AX_LOCK_READ, 0, nullptr), AX_LOCK_MINE);
  EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_TAKEN);  // the only holder
  EXPECT_EQ(ax_lock_mine(key_a), 1);
  std::thread kept_out([&] { EXPECT_EQ(take_read(key_a), AX_LOCK_BUSY); });
  kept_out.join();
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 2);

  std::atomic<int> stage{0};
  std::thread other([&] {
    EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);
    stage = 1;
    while (stage < 2) std::this_thread::yield();
    ax_lock_give(key_a);
  });
  ASSERT_TRUE(soon([&] { return stage >= 1; }));
  EXPECT_EQ(ax_lock_take(key_a, 1, nullptr), AX_LOCK_READERS);
  EXPECT_EQ(ax_lock_wait(key_a, 1, nullptr, -1, nullptr, nullptr), AX_LOCK_READERS);
  EXPECT_EQ(ax_lock_mine(key_a), 2);
  stage = 2;
  other.join();
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_mine(key_a), 0);
}

// A wait that would close a cycle through shared holders is refused: a writer waiting for
// several readers, one of which (not the first looked at) waits for the writer's own lock;
// and a reader kept out by a queued writer that waits for a reader waiting for this thread.
TEST(SharedLocks, ACycleThroughReadersOrAQueuedWriterIsRefused) {
  int label_b = 0;
  ASSERT_EQ(ax_lock_take(key_b, 0, &label_b), AX_LOCK_TAKEN);
  std::atomic<int> stage{0};
  std::atomic<bool> done{false};
  std::thread waiting_reader([&] {
    EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);
    stage++;
    EXPECT_EQ(ax_lock_wait(key_b, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_b);
    ax_lock_give(key_a);
  });
  ASSERT_TRUE(soon([&] { return stage >= 1; }));
  std::thread idle_reader([&] {
    EXPECT_EQ(take_read(key_a), AX_LOCK_TAKEN);  // listed first among the readers
    stage++;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ax_lock_give(key_a);
  });
  ASSERT_TRUE(soon([&] { return stage >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first reader waits for b
  const void* held = nullptr;
  EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, &held, nullptr), AX_LOCK_CYCLE);
  EXPECT_EQ(held, &label_b);

  // Now a writer queues for a, behind the two readers; a reader of a would queue behind it.
  std::thread writer([&] {
    EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
    ax_lock_give(key_a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held = nullptr;
  EXPECT_EQ(wait_read(key_a, -1, &held), AX_LOCK_CYCLE);
  EXPECT_EQ(held, &label_b);
  done = true;
  ax_lock_give(key_b);
  waiting_reader.join();
  idle_reader.join();
  writer.join();
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
}

// A reader whose wait times out leaves the queue; a writer whose wait times out lets the
// readers it kept queued join the holders.
TEST(SharedLocks, AWriterGivingUpLetsTheReadersBehindItIn) {
  ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
  std::thread writer([&] { EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, 60, nullptr, nullptr), AX_LOCK_BUSY); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(wait_read(key_a, 5000), AX_LOCK_TAKEN);
    read = true;
    ax_lock_give(key_a);
  });
  writer.join();
  EXPECT_TRUE(soon([&] { return read.load(); }));
  reader.join();
  ax_lock_give(key_a);
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
}

// Many readers and writers at once: a writer is always alone, readers do overlap.
TEST(SharedLocks, WritersAloneReadersTogether) {
  std::atomic<int> readers{0}, writers{0}, most_readers{0};
  std::atomic<bool> clash{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      const bool writer = i % 4 == 0;
      for (int k = 0; k < 500; k++) {
        const int mode = writer ? AX_LOCK_EXCLUSIVE : AX_LOCK_READ;
        ASSERT_EQ(ax_lock_wait_as(key_a, mode, 0, nullptr, -1, nullptr, nullptr), AX_LOCK_TAKEN);
        if (writer) {
          if (++writers != 1 || readers != 0) clash = true;
          writers--;
        } else {
          const int now = ++readers;
          if (writers != 0) clash = true;
          int seen = most_readers;
          while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          readers--;
        }
        ax_lock_give(key_a);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(clash);
  EXPECT_GT(most_readers, 1);
}

// Readers and forks: a fork waits for the readers to give their holds back, and a child
// finds the holds of the threads it does not have gone and the forking thread's own kept; a
// reader that ends holding gives its hold back.
TEST(SharedLocks, ForksAndThreadEndsSeeSharedHolds) {
  std::atomic<int> stage{0};
  std::thread reader([&] {
    ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
    stage = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stage = 2;  // before the give: the fork's wait ends after it
    ax_lock_give(key_a);
  });
  while (stage < 1) std::this_thread::yield();
  EXPECT_EQ(ax_fork_quiesce(5000), 1);
  EXPECT_EQ(stage, 2);
  ax_fork_finish();
  reader.join();

  ASSERT_EQ(take_read(key_b), AX_LOCK_TAKEN);
  std::atomic<bool> done{false};
  std::thread holder([&] {
    ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN);
    stage = 3;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ax_lock_give(key_a);
  });
  while (stage < 3) std::this_thread::yield();
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = ax_lock_take(key_a, 0, nullptr) == AX_LOCK_TAKEN && ax_lock_mine(key_b) == 2 &&
              ax_lock_take(key_b, 1, nullptr) == AX_LOCK_TAKEN;  // the only reader left
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ax_lock_take(key_a, 0, nullptr), AX_LOCK_BUSY);  // the parent's reader still reads
  done = true;
  holder.join();
  ax_lock_give(key_b);

  std::thread ends_holding([&] { ASSERT_EQ(take_read(key_a), AX_LOCK_TAKEN); });
  ends_holding.join();
  EXPECT_EQ(ax_lock_wait(key_a, 0, nullptr, 5000, nullptr, nullptr), AX_LOCK_TAKEN);
  ax_lock_give(key_a);
}

// Each bump is seen by the key's own count; keys apart keep apart counts (except where two
// share a counter, which only ever adds).
TEST(ChangeCounts, ABumpIsSeenThroughTheKeyAndOnlyAdds) {
  const ax_lock_key a{7, 4096}, b{7, 8192};
  const uint64_t a0 = ax_change_count(a), b0 = ax_change_count(b);
  ax_change_bump(a);
  ax_change_bump(a);
  EXPECT_EQ(ax_change_count(a), a0 + 2);
  EXPECT_GE(ax_change_count(b), b0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; j++) ax_change_bump(b);
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(ax_change_count(b), b0 + 4000);
}

}  // namespace
