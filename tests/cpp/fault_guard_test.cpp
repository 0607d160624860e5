// Guarded reads of a mapping whose file is cut short, and the handler chain they sit in: a
// fault on a guarded mapping comes back as an error; every other bus error reaches the
// handler that was in force before, as it would have without the guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_guard.h"

namespace {

const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);

// A file of three pages of 0x5A, mapped whole, then cut to its first page: reading the
// other two faults.
class CutMapping {
 public:
  CutMapping() {
    char path[] = "/tmp/ax-fault-guard-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    std::string bytes(3 * kPage, '\x5A');
    if (fd_ < 0 || write(fd_, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) std::abort();
    void* p = mmap(nullptr, 3 * kPage, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED || ftruncate(fd_, (off_t)kPage) != 0) std::abort();
    data_ = static_cast<const unsigned char*>(p);
  }
  ~CutMapping() {
    munmap(const_cast<unsigned char*>(data_), 3 * kPage);
    close(fd_);
  }
  const unsigned char* data() const { return data_; }
  size_t len() const { return 3 * kPage; }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
};

// Sums n bytes at p, so that the compiler keeps the reads.
int sum(const unsigned char* p, size_t n) {
  int s = 0;
  for (size_t i = 0; i < n; i++) s += ((volatile const unsigned char*)p)[i];
  return s;
}

// A handler installed before the guard's, which jumps back to the test that faulted.
sigjmp_buf g_back;
volatile sig_atomic_t g_calls = 0;
void earlier_handler(int, siginfo_t*, void*) {
  g_calls = g_calls + 1;
  siglongjmp(g_back, 1);
}

class HandlerChain : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_sigaction = earlier_handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &sa, &saved_), 0);
    g_calls = 0;
  }
  void TearDown() override { sigaction(SIGBUS, &saved_, nullptr); }
  struct sigaction saved_ {};
};

TEST(FaultGuard, ReadsOfPagesStillThereGoThrough) {
  CutMapping m;
  ASSERT_EQ(ax_guard_arm(), 0);
  auto first = [&] { return sum(m.data(), kPage); };
  EXPECT_EQ(ax_guarded(m.data(), m.len(), first), 0x5A * (int)kPage);
}

TEST(FaultGuard, PagesCutAwayComeBackAsAnError) {
  CutMapping m;
  ASSERT_EQ(ax_guard_arm(), 0);
  for (size_t at : {kPage, 2 * kPage + 17, 3 * kPage - 1}) {
    auto past = [&] { return sum(m.data() + at, 1); };
    EXPECT_EQ(ax_guarded(m.data(), m.len(), past), AX_GUARD_FAULT) << "offset " << at;
  }
  // The guard is gone with the part it guarded: the next guarded part works as before.
  auto first = [&] { return sum(m.data(), 16); };
  EXPECT_EQ(ax_guarded(m.data(), m.len(), first), 0x5A * 16);
}

TEST(FaultGuard, AFaultOnAnOuterGuardsMappingReturnsThere) {
  CutMapping outer, inner;
  ASSERT_EQ(ax_guard_arm(), 0);
  int inner_rc = 0;
  auto nested = [&] {
    auto reads_outer = [&] { return sum(outer.data() + kPage, 1); };
    inner_rc = ax_guarded(inner.data(), inner.len(), reads_outer);
    return 1;
  };
  EXPECT_EQ(ax_guarded(outer.data(), outer.len(), nested), AX_GUARD_FAULT);
  EXPECT_EQ(inner_rc, 0);  // never returned: the jump left the inner part too
  auto after = [&] { return sum(inner.data() + 2 * kPage, 1); };
  EXPECT_EQ(ax_guarded(inner.data(), inner.len(), after), AX_GUARD_FAULT);
}

TEST_F(HandlerChain, AnUnguardedFaultReachesTheEarlierHandler) {
  CutMapping m;
  ASSERT_EQ(ax_guard_arm(), 0);
  if (sigsetjmp(g_back, 0) == 0) sum(m.data() + kPage, 1);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(HandlerChain, AFaultOutsideTheGuardedMappingReachesTheEarlierHandler) {
  CutMapping guarded, other;
  ASSERT_EQ(ax_guard_arm(), 0);
  int rc = -1;
  auto reads_other = [&] { return sum(other.data() + kPage, 1); };
  if (sigsetjmp(g_back, 0) == 0) rc = ax_guarded(guarded.data(), guarded.len(), reads_other);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(rc, -1);
}

TEST_F(HandlerChain, ABusErrorSentByAnotherReachesTheEarlierHandler) {
  CutMapping m;
  ASSERT_EQ(ax_guard_arm(), 0);
  // Sent while a guard is up: it carries no faulting address, so it is not the guard's.
  auto sends = [&] {
    raise(SIGBUS);
    return 0;
  };
  int rc = -1;
  if (sigsetjmp(g_back, 0) == 0) rc = ax_guarded(m.data(), m.len(), sends);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(rc, -1);
  // The earlier handler jumped out of the guarded part: it left no guard behind, and the next
  // guarded part is guarded.
  if (sigsetjmp(g_back, 0) == 0) sum(m.data() + kPage, 1);
  EXPECT_EQ(g_calls, 2);
  auto past = [&] { return sum(m.data() + kPage, 1); };
  EXPECT_EQ(ax_guarded(m.data(), m.len(), past), AX_GUARD_FAULT);
}

TEST_F(HandlerChain, ArmingAgainPutsTheGuardBackInFrontOfALaterHandler) {
  CutMapping m;
  ASSERT_EQ(ax_guard_arm(), 0);
  // Another handler installed after the guard's (faulthandler enabled late, say) takes every
  // fault first.
  struct sigaction later {};
  later.sa_sigaction = earlier_handler;
  later.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&later.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &later, nullptr), 0);
  ASSERT_EQ(ax_guard_arm(), 0);
  auto past = [&] { return sum(m.data() + kPage, 1); };
  EXPECT_EQ(ax_guarded(m.data(), m.len(), past), AX_GUARD_FAULT);
  EXPECT_EQ(g_calls, 0);
  if (sigsetjmp(g_back, 0) == 0) sum(m.data() + kPage, 1);
  EXPECT_EQ(g_calls, 1);
}

TEST(FaultGuardDeathTest, AnUnguardedFaultWithNoEarlierHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        CutMapping m;
        if (ax_guard_arm() != 0) std::exit(3);
        sum(m.data() + kPage, 1);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// faulthandler's way: put back the handler it replaced, then raise the signal again.
struct sigaction g_replaced;
void reraising_handler(int sig, siginfo_t*, void*) {
  sigaction(sig, &g_replaced, nullptr);
  raise(sig);
}

TEST(FaultGuardDeathTest, AHandlerThatHandsTheFaultBackEndsTheProcessInsteadOfLooping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        CutMapping m;
        if (ax_guard_arm() != 0) std::exit(3);
        struct sigaction re {};
        re.sa_sigaction = reraising_handler;
        re.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&re.sa_mask);
        sigaction(SIGBUS, &re, &g_replaced);  // it replaces the guard's, which it hands back to
        if (ax_guard_arm() != 0) std::exit(3);
        auto past = [&] { return sum(m.data() + kPage, 1); };
        if (ax_guarded(m.data(), m.len(), past) != AX_GUARD_FAULT) std::exit(4);
        sum(m.data() + kPage, 1);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
