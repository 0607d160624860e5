// The locks every module of a process shares (src/process_locks.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "process_locks.h"

namespace {

int key_a, key_b;  // objects by address

TEST(ObjectLocks, NestOrRefuseInTheHoldingThread) {
  ASSERT_EQ(ax_lock_take(&key_a, 0, 0), AX_LOCK_TAKEN);
  EXPECT_EQ(ax_lock_mine(&key_a), 1);
  EXPECT_EQ(ax_lock_take(&key_a, 0, 1), AX_LOCK_MINE);  // refused, even when told to wait
  EXPECT_EQ(ax_lock_take(&key_a, 1, 0), AX_LOCK_TAKEN);
  ax_lock_give(&key_a);
  EXPECT_EQ(ax_lock_mine(&key_a), 1);  // one take still to give back
  ax_lock_give(&key_a);
  EXPECT_EQ(ax_lock_mine(&key_a), 0);
  EXPECT_EQ(ax_lock_mine(&key_b), 0);
}

TEST(ObjectLocks, AnotherThreadWaitsItsTurn) {
  ASSERT_EQ(ax_lock_take(&key_a, 0, 0), AX_LOCK_TAKEN);
  std::atomic<int> stage{0};
  std::thread other([&] {
    EXPECT_EQ(ax_lock_take(&key_a, 1, 0), AX_LOCK_BUSY);
    EXPECT_EQ(ax_lock_take(&key_b, 0, 0), AX_LOCK_TAKEN);  // another object is free
    ax_lock_give(&key_b);
    stage = 1;
    EXPECT_EQ(ax_lock_take(&key_a, 0, 1), AX_LOCK_TAKEN);
    stage = 2;
    EXPECT_EQ(ax_lock_mine(&key_a), 1);
    ax_lock_give(&key_a);
  });
  while (stage < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage, 1);  // still waiting
  ax_lock_give(&key_a);
  other.join();
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(ax_lock_take(&key_a, 0, 0), AX_LOCK_TAKEN);
  ax_lock_give(&key_a);
}

TEST(ObjectLocks, ManyThreadsOneAtATime) {
  int inside = 0, most = 0, rounds = 0;
  std::thread threads[8];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(ax_lock_take(&key_a, 0, 1), AX_LOCK_TAKEN);
        most = std::max(most, ++inside);
        rounds++;
        inside--;
        ax_lock_give(&key_a);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rounds, 8 * 2000);
}

// A child forked while another thread holds a lock and a third is inside the gate finds the
// lock free and enters the gate; the forking thread's own lock stays its own.
TEST(ObjectLocks, ForkLeavesTheChildOnlyItsOwnLocks) {
  ASSERT_EQ(ax_lock_take(&key_b, 0, 0), AX_LOCK_TAKEN);
  std::atomic<int> holding{0};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    ASSERT_EQ(ax_lock_take(&key_a, 0, 1), AX_LOCK_TAKEN);
    holding = 1;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ax_lock_give(&key_a);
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
    bool ok = ax_lock_take(&key_a, 0, 0) == AX_LOCK_TAKEN && ax_lock_mine(&key_b) == 1 &&
              ax_fork_generation() == before + 1;
    ax_gate_enter();
    ax_gate_leave();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ax_fork_generation(), before);
  EXPECT_EQ(ax_lock_take(&key_a, 0, 0), AX_LOCK_BUSY);  // the parent's holder still holds it
  done = true;
  holder.join();
  gated.join();
  ax_lock_give(&key_b);
}

}  // namespace
