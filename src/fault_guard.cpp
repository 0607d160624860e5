// The process's bus-error handler and the guarded reads it serves: see fault_guard.h.
#include "fault_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// A guarded part of one thread: where a fault on [lo, lo + len) jumps back to.
struct Guard {
  sigjmp_buf env;
  uintptr_t lo;
  size_t len;
  Guard* outer;
};

// Read by the handler, so in the thread's static block: a thread that never guarded a read
// finds them without allocating anything in the handler.
__thread Guard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
__thread int t_passing __attribute__((tls_model("initial-exec"))) = 0;

// The handler in force before ours was last installed, read by the handler while another
// thread may install ours again: two slots, the one in use published after it is written.
// And the one in force before ours was first installed, which the process had without it.
struct sigaction g_before[2];
std::atomic<int> g_current{0};
struct sigaction g_first;
bool g_installed = false;
std::mutex g_install;

void on_bus_error(int sig, siginfo_t* info, void* context);

bool ours(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_bus_error;
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
  return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
         ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

// The default action: a fault happens again when the access runs again, and then ends the
// process; a signal sent by another is sent again.
void take_default(int sig, const siginfo_t* info) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

// Hands a signal that is not ours to the handler we replaced. A handler that hands it back
// to us (faulthandler raises it again once it has put back the handler it replaced, which may
// be ours) gets the one the process had before ours instead, and past that the default
// action, rather than going round.
void pass_on(int sig, siginfo_t* info, void* context) {
  // Only a signal this process raised can come back round; a count left behind by a handler
  // that jumped away does not hold for a new fault.
  const bool raised_here = info != nullptr && info->si_code <= 0 && info->si_pid == getpid();
  if (!raised_here) t_passing = 0;
  const int depth = t_passing;
  const struct sigaction before = g_before[g_current.load(std::memory_order_acquire)];
  const struct sigaction* to = depth == 0 ? &before : nullptr;
  if (depth == 1 && !same_handler(g_first, before)) to = &g_first;
  if (to != nullptr && !ours(*to)) {
    const bool info_form = (to->sa_flags & SA_SIGINFO) != 0;
    if (info_form ? to->sa_sigaction != nullptr : to->sa_handler != SIG_DFL && to->sa_handler != SIG_IGN) {
      // Without the guards while it runs: a handler that jumps away ends the guarded parts too.
      Guard* guards = t_guard;
      t_guard = nullptr;
      t_passing = depth + 1;
      if (info_form)
        to->sa_sigaction(sig, info, context);
      else
        to->sa_handler(sig);
      t_passing = depth;
      t_guard = guards;
      return;
    }
    // An ignored bus error that another sent stays ignored; a fault cannot be.
    if (!info_form && to->sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) return;
  }
  take_default(sig, info);
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
  // Only a fault the kernel raised carries the address it faulted on.
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Guard* g = t_guard; g != nullptr; g = g->outer) {
      if (at - g->lo < g->len) {
        t_guard = g->outer;
        siglongjmp(g->env, 1);
      }
    }
  }
  pass_on(sig, info, context);
}

}  // namespace

extern "C" {

int ax_guard_arm(void) {
  t_passing = 0;
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) return -1;
  if (ours(now)) return 0;
  std::lock_guard<std::mutex> lock(g_install);
  if (sigaction(SIGBUS, nullptr, &now) != 0) return -1;
  if (ours(now)) return 0;
  if (!g_installed) {
    g_first = now;
    g_installed = true;
  }
  const int slot = 1 - g_current.load(std::memory_order_relaxed);
  g_before[slot] = now;
  g_current.store(slot, std::memory_order_release);
  struct sigaction mine {};
  mine.sa_sigaction = on_bus_error;
  // Not deferred: the jump out of the handler leaves the signal mask as the guarded part found
  // it, without the cost of saving the mask at every guarded part.
  mine.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&mine.sa_mask);
  return sigaction(SIGBUS, &mine, nullptr) == 0 ? 0 : -1;
}

int ax_guard_run(const void* lo, size_t len, int (*fn)(void*), void* arg) {
  t_passing = 0;
  Guard g;
  g.lo = reinterpret_cast<uintptr_t>(lo);
  g.len = len;
  g.outer = t_guard;
  // The handler puts back the guard outside the one it jumps to.
  if (sigsetjmp(g.env, 0) != 0) return AX_GUARD_FAULT;
  t_guard = &g;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int rc = fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = g.outer;
  return rc;
}

}  // extern "C"
