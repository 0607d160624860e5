#include "args.hpp"

namespace ax {

bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out) {
  Py_ssize_t n = (Py_ssize_t)names.size();
  if (!kwnames && nargs >= (Py_ssize_t)required && nargs <= n) {
    for (Py_ssize_t i = 0; i < nargs; i++) out[i] = args[i];
    return true;
  }
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)", fname, n,
                 n == 1 ? "" : "s", nargs);
    return false;
  }
  constexpr Py_ssize_t kMax = 16;
  if (n > kMax) {
    PyErr_Format(PyExc_SystemError, "%s() declares too many arguments", fname);
    return false;
  }
  bool given[kMax] = {};
  for (Py_ssize_t i = 0; i < nargs; i++) {
    out[i] = args[i];
    given[i] = true;
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; k++) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = 0;
    for (const char* nm : names) {
      if (PyUnicode_CompareWithASCIIString(kw, nm) == 0) break;
      i++;
    }
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
      return false;
    }
    if (given[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, kw);
      return false;
    }
    given[i] = true;
    out[i] = args[nargs + k];
  }
  size_t i = 0;
  for (const char* nm : names) {
    if (i < required && !given[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, nm, i + 1);
      return false;
    }
    i++;
  }
  return true;
}

bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, nargs);
    return false;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", fname);
    return false;
  }
  return true;
}

Ref file_params(PyObject* node) {
  Ref file(PyObject_GetAttrString(node, "_v_file"));
  return file ? Ref(PyObject_GetAttrString(file.get(), "params")) : Ref();
}

Ref file_param(PyObject* node, const char* key) {
  Ref params = file_params(node);
  if (!params) return params;
  Ref k(PyUnicode_FromString(key));
  return k ? Ref(PyObject_GetItem(params.get(), k.get())) : Ref();
}

}  // namespace ax
