/* Reads held up on demand, for tests that show what other threads do while one thread is
 * inside a read, without timing it.
 *
 * Loaded with LD_PRELOAD into a test's child process: once armed with a file's path, the next
 * positional read of that file (pread, preadv and their 64-bit names: the package's direct
 * reads of stored chunks read so) waits, in the thread that makes it, until it is let go.
 * Read and set through ctypes: stallread_arm(path), stallread_held() (1 while a read waits),
 * stallread_release(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char armed[PATH_MAX];
static int held, released;

int stallread_arm(const char* path) {
  pthread_mutex_lock(&mu);
  snprintf(armed, sizeof armed, "%s", path);
  held = released = 0;
  pthread_mutex_unlock(&mu);
  return 0;
}

int stallread_held(void) {
  pthread_mutex_lock(&mu);
  int h = held;
  pthread_mutex_unlock(&mu);
  return h;
}

void stallread_release(void) {
  pthread_mutex_lock(&mu);
  released = 1;
  armed[0] = 0;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mu);
}

/* Holds the calling thread when fd is the armed file (once). */
static void maybe_stall(int fd) {
  if (!__atomic_load_n(&armed[0], __ATOMIC_RELAXED)) return;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  pthread_mutex_lock(&mu);
  if (armed[0] && strcmp(target, armed) == 0) {
    armed[0] = 0;
    held = 1;
    pthread_cond_broadcast(&changed);
    while (!released) pthread_cond_wait(&changed, &mu);
    held = 0;
  }
  pthread_mutex_unlock(&mu);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  maybe_stall(fd);
  return REAL(pread)(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  maybe_stall(fd);
  return REAL(pread64)(fd, buf, n, at);
}
ssize_t preadv(int fd, const struct iovec* iov, int n, off_t at) {
  maybe_stall(fd);
  return REAL(preadv)(fd, iov, n, at);
}
ssize_t preadv64(int fd, const struct iovec* iov, int n, off_t at) {
  maybe_stall(fd);
  return REAL(preadv64)(fd, iov, n, at);
}
