// HDF5's automatic error printing as the package chose it, in every thread.
//
// A thread-safe HDF5 keeps that switch on each thread's own error stack, and a new thread's
// stack prints: toolbelt's choice (silence_hdf5_messages) alone would hold only in the
// thread that made it. So toolbelt keeps the choice for the process in a record the other
// modules find at their start-up, and every call into a module first brings the calling
// thread in line with it, once per thread and choice.
#pragma once
#include "pyglue.hpp"

#include <atomic>

namespace ax {

struct ErrorPrinting {
  std::atomic<unsigned> state{0};  // choices made so far << 1 | silence; 0: none yet
  int (*apply)(bool silence);      // sets the calling thread's switch; < 0 on failure
};

// toolbelt: publishes its record before its first choice.
int publish_error_printing(ErrorPrinting* record);
// toolbelt, after it applied `silence` to the calling thread: the process's new choice.
void error_printing_chosen(bool silence);
// Every module at the end of its start-up (no record yet, nothing follows: such a module
// makes no call into HDF5 before toolbelt's start-up).
void find_error_printing();

namespace detail {
extern ErrorPrinting* g_error_printing;
extern thread_local unsigned t_error_printing_seen;
void follow_error_printing_slow(ErrorPrinting* record, unsigned state);
}  // namespace detail

// Called with the interpreter lock held, at each entry into a module.
inline void follow_error_printing() {
  ErrorPrinting* r = detail::g_error_printing;
  if (!r) return;
  unsigned s = r->state.load(std::memory_order_acquire);
  if (s != detail::t_error_printing_seen) detail::follow_error_printing_slow(r, s);
}

// An entry of a method table: the function, after the thread follows the choice.
template <auto F>
struct Entry;
template <typename R, typename... A, R (*F)(A...)>
struct Entry<F> {
  static R call(A... a) {
    follow_error_printing();
    return F(a...);
  }
};

}  // namespace ax
