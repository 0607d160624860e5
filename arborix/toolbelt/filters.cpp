// Registration of the compression filters and the compressor settings.
#include "toolbelt.hpp"

namespace toolbelt {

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
}  // namespace

int register_filters(PyObject* m) {
  if (store_codec_version(m, "arborix._codec_slidewin", "lzo_version") < 0) return -1;
  if (ax::import_as(m, "arborix", "arborix") < 0) return -1;
  return store_codec_version(m, "arborix._codec_blocksort", "bzip2_version");
}

}  // namespace toolbelt
