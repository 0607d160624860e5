/* Makes writes to one named file fail, for tests of writes that fail part-way.
 *
 * Loaded with LD_PRELOAD into a test's child process; armed and disarmed at run time through
 * the two functions below (ctypes), or at load time from the environment:
 *   AX_FAILWRITE_PATH    the file whose writes fail (compared with each descriptor's path);
 *                        a path ending in '/' names every file under that folder, which
 *                        then share the budget, as files of one full disk do
 *   AX_FAILWRITE_BUDGET  bytes that may still be written to it: the write that crosses the
 *                        budget writes what fits, the next one fails with ENOSPC, as a full
 *                        disk does; -1 for no budget
 *   AX_FAILWRITE_AT      the k-th write to it from now on (1 is the next) fails with EIO,
 *                        once; 0 for none
 *   AX_FAILWRITE_TRUNCATE  an errno (EIO, ENOSPC, ...) with which every ftruncate of it fails;
 *                        0 (the default) lets them through, as a full disk lets a file be
 *                        cut shorter
 * Writes to it are counted from the arming on (failwrite_counts), so that a test can first
 * learn how many writes, and bytes, a call makes, and then which of them failed.
 * Only write, pwrite, writev, pwritev and pwritev2 (and their 64-bit names) are caught: they
 * are what HDF5's drivers and the package use; and ftruncate, which HDF5's drivers use to
 * set the file's length. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char target[PATH_MAX];   /* empty: disarmed */
static long long budget = -1;   /* bytes left; -1: none */
static long long fail_at = 0;   /* writes to go before the failing one; 0: none */
static long long failures = 0;  /* writes failed so far */
static long long writes = 0;    /* writes to the target since the arming, failed ones too */
static long long written = 0;   /* bytes they wrote */
static int truncate_errno = 0;  /* errno of every ftruncate of it; 0: none fails */

/* Arms the failure for `path` (see above); returns 0, or -1 when the path is too long. */
int failwrite_arm(const char* path, long long bytes, long long kth, int truncate_error) {
  if (strlen(path) >= sizeof target) return -1;
  pthread_mutex_lock(&mu);
  strcpy(target, path);
  budget = bytes;
  fail_at = kth;
  truncate_errno = truncate_error;
  writes = written = 0;
  pthread_mutex_unlock(&mu);
  return 0;
}

/* Writes to the target, bytes written to it, and writes that failed, since the last arming. */
void failwrite_counts(long long* nwrites, long long* nbytes, long long* nfailed) {
  pthread_mutex_lock(&mu);
  *nwrites = writes;
  *nbytes = written;
  *nfailed = failures;
  pthread_mutex_unlock(&mu);
}

/* Lets every write through again; returns how many writes failed since the last arming. */
long long failwrite_disarm(void) {
  pthread_mutex_lock(&mu);
  target[0] = '\0';
  budget = -1;
  fail_at = 0;
  truncate_errno = 0;
  long long n = failures;
  failures = 0;
  pthread_mutex_unlock(&mu);
  return n;
}

__attribute__((constructor)) static void arm_from_environment(void) {
  const char* p = getenv("AX_FAILWRITE_PATH");
  if (!p || !*p) return;
  const char* b = getenv("AX_FAILWRITE_BUDGET");
  const char* k = getenv("AX_FAILWRITE_AT");
  const char* t = getenv("AX_FAILWRITE_TRUNCATE");
  failwrite_arm(p, b ? atoll(b) : -1, k ? atoll(k) : 0, t ? atoi(t) : 0);
}

/* Whether fd is the target file (its path now, through /proc: the file may have been made
 * after the arming). Called with mu held. */
static int is_target(int fd) {
  if (!target[0]) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  const size_t len = strlen(target);
  if (target[len - 1] == '/') return strncmp(path, target, len) == 0;  /* a folder */
  return strcmp(path, target) == 0;
}

/* How many of `len` bytes a write to fd may write: len when it is let through, fewer when
 * the budget runs out inside it, -1 (errno set) when it fails. */
static ssize_t allowed(int fd, size_t len) {
  pthread_mutex_lock(&mu);
  ssize_t ok = (ssize_t)len;
  if (is_target(fd)) {
    writes++;
    if (fail_at > 0 && --fail_at == 0) {
      failures++;
      errno = EIO;
      ok = -1;
    } else if (budget >= 0) {
      if (budget == 0 && len > 0) {
        failures++;
        errno = ENOSPC;
        ok = -1;
      } else if ((long long)len > budget) {
        ok = (ssize_t)budget;
      }
      if (ok > 0) budget -= ok;
    }
    if (ok > 0) written += ok;
  }
  pthread_mutex_unlock(&mu);
  return ok;
}

#define NEXT(name)                     \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t len) {
  NEXT(write);
  ssize_t ok = allowed(fd, len);
  return ok < 0 ? -1 : real_write(fd, buf, (size_t)ok);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  NEXT(pwrite);
  ssize_t ok = allowed(fd, len);
  return ok < 0 ? -1 : real_pwrite(fd, buf, (size_t)ok, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t off) {
  NEXT(pwrite64);
  ssize_t ok = allowed(fd, len);
  return ok < 0 ? -1 : real_pwrite64(fd, buf, (size_t)ok, off);
}

/* A vectored write cut short by the budget writes the iovecs that fit, the last one cut. */
static int cut_iov(const struct iovec* iov, int cnt, ssize_t ok, struct iovec* out) {
  int n = 0;
  for (; n < cnt && ok > 0; n++) {
    out[n] = iov[n];
    if ((ssize_t)out[n].iov_len > ok) out[n].iov_len = (size_t)ok;
    ok -= (ssize_t)out[n].iov_len;
  }
  return n;
}

static size_t total(const struct iovec* iov, int cnt) {
  size_t t = 0;
  for (int i = 0; i < cnt; i++) t += iov[i].iov_len;
  return t;
}

#define VECTORED(call)                                   \
  if (cnt < 0 || cnt > IOV_MAX) {                        \
    errno = EINVAL;                                      \
    return -1;                                           \
  }                                                      \
  ssize_t ok = allowed(fd, total(iov, cnt));             \
  if (ok < 0) return -1;                                 \
  struct iovec cut[IOV_MAX];                             \
  int n = cut_iov(iov, cnt, ok, cut);                    \
  return call

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  NEXT(writev);
  VECTORED(real_writev(fd, cut, n));
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  NEXT(pwritev);
  VECTORED(real_pwritev(fd, cut, n, off));
}

ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off_t off) {
  NEXT(pwritev64);
  VECTORED(real_pwritev64(fd, cut, n, off));
}

ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags) {
  NEXT(pwritev2);
  VECTORED(real_pwritev2(fd, cut, n, off, flags));
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int cnt, off_t off, int flags) {
  NEXT(pwritev64v2);
  VECTORED(real_pwritev64v2(fd, cut, n, off, flags));
}

/* Cuts or lengthens the file, unless its ftruncate is armed to fail. */
static int truncate_allowed(int fd) {
  pthread_mutex_lock(&mu);
  int error = is_target(fd) ? truncate_errno : 0;
  if (error) failures++;
  pthread_mutex_unlock(&mu);
  errno = error;
  return error ? -1 : 0;
}

int ftruncate(int fd, off_t length) {
  NEXT(ftruncate);
  return truncate_allowed(fd) < 0 ? -1 : real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64);
  return truncate_allowed(fd) < 0 ? -1 : real_ftruncate64(fd, length);
}
