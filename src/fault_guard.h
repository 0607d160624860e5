/* Reads through a mapping of a file that survive the file being cut short under them.
 *
 * When another process truncates a file, the pages of a mapping of it past the new end go,
 * and reading them raises SIGBUS, which ends the process. A read through a mapping runs
 * guarded instead: the process's one bus-error handler (in the library of file_changes.h)
 * turns a fault of the guarded thread on the guarded mapping into an error return. Every
 * other fault goes on to the handler in force before it, faulthandler's for one, or ends the
 * process as it would have.
 *
 * Plain functions with C linkage: they never raise and touch no interpreter object. */
#ifndef AX_FAULT_GUARD_H
#define AX_FAULT_GUARD_H

#include <limits.h>
#include <stddef.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes this library's bus-error handler the one in force: installed at the first call, and
 * again whenever another handler has since replaced it. Every fault that is not on a guarded
 * mapping goes on to the handler it replaced. 0, or -1 when it cannot be installed: nothing
 * may then be read through a mapping. */
AX_EXPORT int ax_guard_arm(void);

/* What ax_guard_run returns when the guarded mapping lost pages under the read. */
#define AX_GUARD_FAULT INT_MIN

/* fn(arg), with a bus error of the calling thread on [lo, lo + len) turning into a return of
 * AX_GUARD_FAULT. The jump out of fn skips whatever it was doing: fn runs decoders and
 * copies over the mapping, and holds nothing that would then leak or stay locked. */
AX_EXPORT int ax_guard_run(const void *lo, size_t len, int (*fn)(void *), void *arg);

#ifdef __cplusplus
}
/* ax_guard_run over a callable. */
template <class F>
int ax_guarded(const void *lo, size_t len, F &f) {
  return ax_guard_run(lo, len, [](void *p) { return (*static_cast<F *>(p))(); }, &f);
}
#endif

#endif /* AX_FAULT_GUARD_H */
