// Pickling of native classes in the standard form: (copyreg.__newobj__, (type(self),), state),
// the state being a tuple of the native fields followed by the instance dictionary when it
// holds anything. __setstate__ checks the state, converts every field before it changes
// anything, then restores the dictionary.
#pragma once
#include "pyglue.hpp"

namespace ax {

// The __reduce__ result for `fields` (a tuple). New reference, or null with an error set.
PyObject* reduce_newobj(PyObject* self, PyObject* fields);

// A state must be a tuple of n fields, optionally followed by the instance dictionary
// (TypeError otherwise).
bool check_state(PyObject* self, PyObject* state, Py_ssize_t n);

// Merges the dictionary that follows the n fields of a checked state into the instance's.
// 0, or -1 with an error set.
int restore_dict(PyObject* self, PyObject* state, Py_ssize_t n);

// __reduce__ and __setstate__ of a class whose native fields have no Python form.
template <const char* Fields>
PyObject* refuse_pickle(PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "%s cannot be converted to a Python object for pickling", Fields);
  return nullptr;
}

}  // namespace ax
