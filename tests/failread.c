/* Makes reads of one named file fail, for tests of calls whose reads fail part-way.
 *
 * Loaded with LD_PRELOAD into a test's child process (beside failwrite.c's library, see
 * failread.py); armed and disarmed at run time through the two functions below (ctypes):
 * from the k-th read of the file on (1 is the next), every read of it fails with EIO, until
 * disarmed. Only read, pread, readv and preadv (and their 64-bit names) are caught: they are
 * what HDF5's drivers and the package's direct reads use. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char target[PATH_MAX];  /* empty: disarmed */
static long long from_k = 0;   /* the first failing read, counted down */
static long long failures = 0; /* reads failed since the arming */

/* Arms the failure for `path`; returns 0, or -1 when the path is too long. */
int failread_arm(const char* path, long long kth) {
  if (strlen(path) >= sizeof target || kth < 1) return -1;
  pthread_mutex_lock(&mu);
  strcpy(target, path);
  from_k = kth;
  failures = 0;
  pthread_mutex_unlock(&mu);
  return 0;
}

/* Lets every read through again; returns how many reads failed since the arming. */
long long failread_disarm(void) {
  pthread_mutex_lock(&mu);
  target[0] = '\0';
  long long n = failures;
  failures = 0;
  pthread_mutex_unlock(&mu);
  return n;
}

/* Whether this read of fd fails (errno set). */
static int fails(int fd) {
  pthread_mutex_lock(&mu);
  int fail = 0;
  if (target[0]) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n >= 0) {
      path[n] = '\0';
      if (strcmp(path, target) == 0) {
        if (from_k > 1)
          from_k--;
        else
          fail = 1;
      }
    }
  }
  if (fail) {
    failures++;
    errno = EIO;
  }
  pthread_mutex_unlock(&mu);
  return fail;
}

#define NEXT(name)                     \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t read(int fd, void* buf, size_t len) {
  NEXT(read);
  return fails(fd) ? -1 : real_read(fd, buf, len);
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
  NEXT(pread);
  return fails(fd) ? -1 : real_pread(fd, buf, len, off);
}

ssize_t pread64(int fd, void* buf, size_t len, off_t off) {
  NEXT(pread64);
  return fails(fd) ? -1 : real_pread64(fd, buf, len, off);
}

ssize_t readv(int fd, const struct iovec* iov, int cnt) {
  NEXT(readv);
  return fails(fd) ? -1 : real_readv(fd, iov, cnt);
}

ssize_t preadv(int fd, const struct iovec* iov, int cnt, off_t off) {
  NEXT(preadv);
  return fails(fd) ? -1 : real_preadv(fd, iov, cnt, off);
}

ssize_t preadv64(int fd, const struct iovec* iov, int cnt, off_t off) {
  NEXT(preadv64);
  return fails(fd) ? -1 : real_preadv64(fd, iov, cnt, off);
}
