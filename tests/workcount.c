/* Counts of the work reads do, for tests that compare how it grows, not how long it takes.
 *
 * Loaded with LD_PRELOAD into a test's child process, each function below wraps the real one:
 *   - the entries of HDF5's chunk index walked to find chunks: HDF5 1.10 finds a chunk's place
 *     by its coordinates (H5Dget_chunk_info_by_coord) or by its index (H5Dget_chunk_info) by
 *     walking the index from its first entry, in the chunks' row-major order, up to the chunk
 *     asked; counted as the entries up to it when every chunk before it is stored (an upper
 *     bound otherwise);
 *   - the bytes read with pread, preadv and their 64-bit names (HDF5's sec2 driver and the
 *     package's direct reads both read so);
 *   - the threads started (pthread_create that succeeded);
 *   - the copies of datasets' and files' creation property lists asked for
 *     (H5Dget_create_plist, H5Fget_create_plist).
 * Read and reset through ctypes: workcount_walked(), workcount_read_bytes(), workcount_threads(),
 * workcount_creation_lists(), workcount_reset(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef int64_t hid_t;
typedef unsigned long long hsize_t;
typedef uint64_t haddr_t;
typedef int herr_t;

static unsigned long long walked, read_bytes, threads, creation_lists;

unsigned long long workcount_walked(void) { return __atomic_load_n(&walked, __ATOMIC_SEQ_CST); }
unsigned long long workcount_read_bytes(void) { return __atomic_load_n(&read_bytes, __ATOMIC_SEQ_CST); }
unsigned long long workcount_threads(void) { return __atomic_load_n(&threads, __ATOMIC_SEQ_CST); }
unsigned long long workcount_creation_lists(void) { return __atomic_load_n(&creation_lists, __ATOMIC_SEQ_CST); }
void workcount_reset(void) {
  __atomic_store_n(&walked, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&read_bytes, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&threads, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&creation_lists, 0, __ATOMIC_SEQ_CST);
}

/* The C library's own function; HDF5's, from whichever loaded object defines it (the
 * package's modules load HDF5 with local scope, out of reach of RTLD_NEXT). */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define HDF5(type, name, ...)                          \
  ({                                                   \
    static void* found_;                               \
    if (!found_) found_ = loaded(name);                \
    (type(*)(__VA_ARGS__)) found_;                     \
  })

/* The names of the loaded objects, gathered first: opening them while the loader's list is
 * walked would wait on the walk's own lock. */
struct names {
  char list[64][512];
  int n;
};

static int gather(struct dl_phdr_info* info, size_t size, void* arg) {
  struct names* names = arg;
  (void)size;
  if (info->dlpi_name && *info->dlpi_name && names->n < 64 && strlen(info->dlpi_name) < 512)
    strcpy(names->list[names->n++], info->dlpi_name);
  return 0;
}

static void* loaded(const char* name) {
  static struct names names;  /* the callers are serialised by HDF5's own lock */
  names.n = 0;
  dl_iterate_phdr(gather, &names);
  Dl_info self;
  dladdr((void*)loaded, &self);
  for (int i = 0; i < names.n; i++) {
    void* h = dlopen(names.list[i], RTLD_LAZY | RTLD_NOLOAD);
    if (!h) continue;
    void* p = dlsym(h, name);
    dlclose(h);
    Dl_info where;
    if (p && !(dladdr(p, &where) && where.dli_fbase == self.dli_fbase)) return p;  /* not a wrapper here */
  }
  return 0;
}

/* The row-major number of the chunk whose first element is at `offset`, plus one. */
static unsigned long long entries_to(hid_t dset, const hsize_t* offset) {
  hsize_t dims[32], chunk[32];
  hid_t space = HDF5(hid_t, "H5Dget_space", hid_t)(dset);
  int rank = HDF5(int, "H5Sget_simple_extent_dims", hid_t, hsize_t*, hsize_t*)(space, dims, 0);
  HDF5(herr_t, "H5Sclose", hid_t)(space);
  hid_t dcpl = HDF5(hid_t, "H5Dget_create_plist", hid_t)(dset);
  int crank = HDF5(int, "H5Pget_chunk", hid_t, int, hsize_t*)(dcpl, 32, chunk);
  HDF5(herr_t, "H5Pclose", hid_t)(dcpl);
  if (rank <= 0 || crank != rank) return 1;
  unsigned long long k = 0, stride = 1;
  for (int i = rank - 1; i >= 0; i--) {
    k += offset[i] / chunk[i] * stride;
    stride *= (dims[i] + chunk[i] - 1) / chunk[i] ? (dims[i] + chunk[i] - 1) / chunk[i] : 1;
  }
  return k + 1;
}

herr_t H5Dget_chunk_info_by_coord(hid_t dset, const hsize_t* offset, unsigned* mask, haddr_t* addr,
                                  hsize_t* size) {
  __atomic_fetch_add(&walked, entries_to(dset, offset), __ATOMIC_SEQ_CST);
  return HDF5(herr_t, "H5Dget_chunk_info_by_coord", hid_t, const hsize_t*, unsigned*, haddr_t*, hsize_t*)(
      dset, offset, mask, addr, size);
}

herr_t H5Dget_chunk_info(hid_t dset, hid_t space, hsize_t index, hsize_t* offset, unsigned* mask, haddr_t* addr,
                         hsize_t* size) {
  __atomic_fetch_add(&walked, index + 1, __ATOMIC_SEQ_CST);
  return HDF5(herr_t, "H5Dget_chunk_info", hid_t, hid_t, hsize_t, hsize_t*, unsigned*, haddr_t*, hsize_t*)(
      dset, space, index, offset, mask, addr, size);
}

hid_t H5Dget_create_plist(hid_t dset) {
  __atomic_fetch_add(&creation_lists, 1, __ATOMIC_SEQ_CST);
  return HDF5(hid_t, "H5Dget_create_plist", hid_t)(dset);
}

hid_t H5Fget_create_plist(hid_t file) {
  __atomic_fetch_add(&creation_lists, 1, __ATOMIC_SEQ_CST);
  return HDF5(hid_t, "H5Fget_create_plist", hid_t)(file);
}

static ssize_t counted(ssize_t n) {
  if (n > 0) __atomic_fetch_add(&read_bytes, (unsigned long long)n, __ATOMIC_SEQ_CST);
  return n;
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) { return counted(REAL(pread)(fd, buf, n, at)); }
ssize_t pread64(int fd, void* buf, size_t n, off_t at) { return counted(REAL(pread64)(fd, buf, n, at)); }
ssize_t preadv(int fd, const struct iovec* iov, int n, off_t at) { return counted(REAL(preadv)(fd, iov, n, at)); }
ssize_t preadv64(int fd, const struct iovec* iov, int n, off_t at) {
  return counted(REAL(preadv64)(fd, iov, n, at));
}

/* A sanitizer's own pthread_create, loaded before this library, calls on to this one. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  int rc = REAL(pthread_create)(thread, attr, start, arg);
  if (rc == 0) __atomic_fetch_add(&threads, 1, __ATOMIC_SEQ_CST);
  return rc;
}
