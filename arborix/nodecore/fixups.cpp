// Rules around the data transfers of Array and VLArray.
#include "fixups.hpp"

#include <utility>

#include "convert.hpp"

namespace nodecore {

namespace {

// 1 when attribute `attr` (an AX_NAME) of `obj` equals `text`, 0 when not, -1 on error.
int attr_equals(PyObject* obj, PyObject* attr, const char* text) {
  ax::Ref v(ax::getattr(obj, attr));
  if (!v) return -1;
  // A plain str compares as it would with a str of the text, without making one.
  if (PyUnicode_CheckExact(v.get())) return PyUnicode_CompareWithASCIIString(v.get(), text) == 0;
  ax::Ref t(PyUnicode_FromString(text));
  if (!t) return -1;
  return PyObject_RichCompareBool(v.get(), t.get(), Py_EQ);
}

// 1 when the byte order of `type_id` differs from toolbelt's `platform_byteorder` (a module
// global, looked up at each call), 0 when not, -1 with an error set.
int order_differs_from_platform(hid_t type_id) {
  ax::Ref plat(ax::global("platform_byteorder"));
  if (!plat) return -1;
  ax::Ref order(PyLong_FromLong((long)H5Tget_order(type_id)));
  if (!order) return -1;
  return PyObject_RichCompareBool(order.get(), plat.get(), Py_NE);
}

}  // namespace

int read_atom_kinds(PyObject* self, AtomKinds* out) {
  ax::Ref atom(ax::getattr(self, AX_NAME("atom")));
  return atom ? atom_kinds(atom.get(), out, (const LeafObject*)self) : -1;
}

int atom_kinds(PyObject* atom_o, AtomKinds* out, const LeafObject* leaf) {
  ax::Ref atom = ax::Ref::borrow(atom_o);
  int kind_ref = attr_equals(atom.get(), AX_NAME("kind"), "reference");
  if (kind_ref < 0) return -1;
  int kind_time = kind_ref ? 0 : attr_equals(atom.get(), AX_NAME("kind"), "time");
  if (kind_time < 0) return -1;
  int t64 = kind_time ? attr_equals(atom.get(), AX_NAME("type"), "time64") : 0;
  if (t64 < 0) return -1;
  int swap = kind_time && leaf ? order_differs_from_platform(leaf->type_id) : 0;
  if (swap < 0) return -1;
  out->reference = kind_ref;
  out->time = kind_time;
  out->time64 = t64;
  out->swap = swap;
  return 0;
}

int pack_time64_before_write(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds) {
  if (!kinds.time64 || PyArray_SIZE(nparr) == 0) return 0;
  ax::Ref r(self->vtab->_convert_time64(self, nparr, 0));
  return r ? 0 : -1;
}

int times_in_stored_order(PyArrayObject* nparr, const AtomKinds& kinds, ax::Ref* out) {
  if (!kinds.swap || PyArray_SIZE(nparr) == 0) return 0;
  // A plain array of its own, swapped by NumPy's own routine: no method of a subclass runs.
  PyArray_Descr* descr = PyArray_DESCR(nparr);
  Py_INCREF(descr);
  ax::Ref copy(PyArray_FromArray(nparr, descr, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY |
                                                   NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_WRITEABLE));
  ax::Ref r(copy ? PyArray_Byteswap((PyArrayObject*)copy.get(), NPY_TRUE) : nullptr);
  if (!r) return -1;
  *out = std::move(copy);
  return 0;
}

int fix_times_after_read(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds) {
  if (!kinds.time || PyArray_SIZE(nparr) == 0) return 0;
  if (kinds.swap) {
    ax::Ref r(PyArray_Byteswap(nparr, NPY_TRUE));
    if (!r) return -1;
  }
  if (kinds.time64) {
    ax::Ref r(self->vtab->_convert_time64(self, nparr, 1));
    if (!r) return -1;
  }
  return 0;
}

}  // namespace nodecore
