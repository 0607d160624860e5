// Pickling of native classes in the standard form.
#include "pickling.hpp"

namespace ax {

PyObject* reduce_newobj(PyObject* self, PyObject* fields) {
  Ref dict(PyObject_GenericGetDict(self, nullptr));
  if (!dict) {
    // Any failure other than a missing dictionary is passed on; an instance without a dictionary
    // is treated as having an empty one.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  Ref state = Ref::borrow(fields);
  // The dictionary is appended only when it holds something, so a state of n fields becomes n
  // fields plus one dictionary and otherwise stays the fields tuple itself.
  if (dict && PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) > 0) {
    Ref tail(PyTuple_Pack(1, dict.get()));
    state = Ref(tail ? PySequence_Concat(fields, tail.get()) : nullptr);
    if (!state) return nullptr;
  }
  Ref copyreg(PyImport_ImportModule("copyreg"));
  Ref newobj(copyreg ? PyObject_GetAttrString(copyreg.get(), "__newobj__") : nullptr);
  if (!newobj) return nullptr;
  return Py_BuildValue("(O(O)O)", newobj.get(), (PyObject*)Py_TYPE(self), state.get());
}

bool check_state(PyObject* self, PyObject* state, Py_ssize_t n) {
  if (!PyTuple_Check(state)) {
    PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state)->tp_name);
    return false;
  }
  Py_ssize_t got = PyTuple_GET_SIZE(state);
  // For example, with n = 3 both (a, b, c) and (a, b, c, {...}) pass, while four fields and a
  // dictionary do not.
  if (got != n && got != n + 1) {
    PyErr_Format(PyExc_TypeError, "pickled state of %.200s must hold %zd fields, got %zd",
                 Py_TYPE(self)->tp_name, n, got);
    return false;
  }
  return true;
}

int restore_dict(PyObject* self, PyObject* state, Py_ssize_t n) {
  // A state of exactly n fields carries no dictionary, so nothing changes; the caller must have
  // passed the state through check_state first.
  if (PyTuple_GET_SIZE(state) <= n) return 0;
  PyObject* d = PyTuple_GET_ITEM(state, n);
  Ref own(PyObject_GenericGetDict(self, nullptr));
  if (!own) return -1;
  return PyDict_Update(own.get(), d);
}

}  // namespace ax
