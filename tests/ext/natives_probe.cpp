// A second extension module that binds toolbelt's native functions the way nodecore,
// rowengine and tether do (by name, checked against the signature text it was built with)
// and calls them through the bound pointers.
#include "convert.hpp"
#include "startup.hpp"
#include "toolbelt/natives.hpp"

namespace {

namespace tn = toolbelt::natives;
tn::cstr_to_pystr_t cstr_to_pystr;
tn::get_native_type_t get_native_type;
tn::malloc_dims_t malloc_dims;
tn::load_reference_t load_reference;

// bind(module, name, signature): binds one function as an importer would; True or raises.
PyObject* bind(PyObject*, PyObject* args) {
  const char *module, *name, *signature;
  if (!PyArg_ParseTuple(args, "sss", &module, &name, &signature)) return nullptr;
  void* fn = nullptr;
  if (ax::bind_native(module, name, signature, &fn) < 0) return nullptr;
  return PyBool_FromLong(fn != nullptr);
}

PyObject* call_cstr_to_pystr(PyObject*, PyObject* arg) {
  if (!PyBytes_Check(arg)) return PyErr_Format(PyExc_TypeError, "bytes expected");
  return cstr_to_pystr(PyBytes_AS_STRING(arg));
}

PyObject* call_malloc_dims(PyObject*, PyObject* seq) {
  Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) PyErr_Clear();
  hsize_t* dims = malloc_dims(seq);
  if (!dims) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject* out = PyTuple_New(n);
  for (Py_ssize_t i = 0; out && i < n; i++) PyTuple_SET_ITEM(out, i, ax::from_hsize(dims[i]));
  free(dims);
  return out;
}

PyObject* call_get_native_type(PyObject*, PyObject* arg) {
  hid_t t;
  if (!ax::to_hid(arg, &t)) return nullptr;
  hid_t n;
  {
    ax::NoGil nogil;  // callers may hold no interpreter lock
    n = get_native_type(t);
  }
  return ax::from_hid(n);
}

PyObject* call_load_reference(PyObject*, PyObject* args) {
  PyObject *oid, *refs, *nparr;
  Py_ssize_t item_size;
  if (!PyArg_ParseTuple(args, "OOnO", &oid, &refs, &item_size, &nparr)) return nullptr;
  hid_t dataset;
  if (!ax::to_hid(oid, &dataset)) return nullptr;
  Py_buffer view{};
  bool have = refs != Py_None;
  if (have && PyObject_GetBuffer(refs, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  int rc = load_reference(dataset, have ? (hobj_ref_t*)view.buf : nullptr, (size_t)item_size,
                          (PyArrayObject*)nparr);
  if (have) PyBuffer_Release(&view);
  if (rc < 0) return nullptr;
  return PyLong_FromLong(rc);
}

PyMethodDef methods[] = {
    {"bind", bind, METH_VARARGS, nullptr},
    {"cstr_to_pystr", call_cstr_to_pystr, METH_O, nullptr},
    {"malloc_dims", call_malloc_dims, METH_O, nullptr},
    {"get_native_type", call_get_native_type, METH_O, nullptr},
    {"load_reference", call_load_reference, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int body(PyObject* m) {
  // As nodecore does before its own body; importing toolbelt completes its start-up.
  if (ax::bind("toolbelt", "cstr_to_pystr", tn::kCstrToPystr, &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", tn::kGetNativeType, &get_native_type) < 0 ||
      ax::bind("toolbelt", "malloc_dims", tn::kMallocDims, &malloc_dims) < 0 ||
      ax::bind("toolbelt", "load_reference", tn::kLoadReference, &load_reference) < 0)
    return -1;
  return ax::import_numpy() < 0 ? -1 : PyModule_AddFunctions(m, methods);
}

}  // namespace

AX_MODULE(_natives_probe, body, "Binds and calls toolbelt's native functions.")
