// Registration of the compression filters (Blosc, Blosc2, then the codec modules' LZO and
// bzip2) and the Blosc thread setting.
#include <blosc.h>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "blosc_pool.h"
#include "args.hpp"
#include "codec_register.hpp"
#include "compressors.hpp"
#include "convert.hpp"

namespace toolbelt {

const CompressorLib kBlosc = {blosc_list_compressors, blosc_compcode_to_compname, blosc_get_complib_info};

namespace {

int store_codec_version(PyObject* m, const char* module, const char* global) {
  ax::Ref mod(PyImport_ImportModule(module));
  ax::Ref res;
  if (mod) res = ax::Ref(PyObject_CallMethod(mod.get(), "register_", nullptr));
  if (!mod || !res) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyErr_Clear();
    return PyModule_AddObjectRef(m, global, Py_None);
  }
  int t = PyObject_IsTrue(res.get());
  if (t < 0) return -1;
  return PyModule_AddObjectRef(m, global, t ? res.get() : Py_None);
}

int store_version(PyObject* m, const char* global, ax::RegisterFn reg) {
  ax::Ref v(ax::codec_register(reg));
  if (!v) return -1;
  return PyModule_AddObjectRef(m, global, v.get());
}

PyObject* set_blosc_max_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg;
  if (!ax::parse_args("set_blosc_max_threads", args, nargs, kwnames, {"nthreads"}, 1, &arg)) return nullptr;
  int n;
  if (!ax::to_int32(arg, &n)) return nullptr;
  if (n < 1 || n > BLOSC_MAX_THREADS)
    return ax::raise_exc(PyExc_ValueError, "nthreads must be between 1 and %d, got %d", BLOSC_MAX_THREADS, n);
  // The filter's own count: c-blosc's is the process's, which other code may set and use.
  return PyLong_FromLong(ax_blosc_set_threads(n));
}

}  // namespace

PyMethodDef blosc_thread_functions[] = {
    {"set_blosc_max_threads", AX_KW(set_blosc_max_threads),
     "Set the number of threads the Blosc filter uses; return the previous number."},
    {nullptr, nullptr, 0, nullptr}};

int register_blosc_filters(PyObject* m) {
  if (store_version(m, "blosc_version", register_blosc) < 0) return -1;
  if (store_version(m, "blosc2_version", register_blosc2) < 0) return -1;
  // c-blosc needs no start-up for the context calls the filter makes; its global state is
  // left to whoever uses it.
  blosc2_filter_init();
  return 0;
}

int register_codec_filters(PyObject* m) {
  if (store_codec_version(m, "arborix._codec_slidewin", "lzo_version") < 0) return -1;
  // As `import arborix._codec_slidewin` would, the package's name is bound too.
  if (ax::import_as(m, "arborix", "arborix") < 0) return -1;
  return store_codec_version(m, "arborix._codec_blocksort", "bzip2_version");
}

}  // namespace toolbelt
