// LastRowArray: the one-dimensional last rows of an index, read by range into a caller's
// array or into an IndexArray's sorted-chunk buffer.
#include "H5ARRAY.h"
#include "convert.hpp"
#include "pickling.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

PyObject* lastrow_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodecore_api.ArrayType->tp_new(t, a, k);
  if (o) ((LeafObject*)o)->vtab = &lastrowarray_vtab.base.base;
  return o;
}

PyObject* read_index_slice(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"start", "stop", "idx", nullptr};
  PyObject *ostart, *ostop, *idx;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_index_slice", (char**)kwlist, &ostart, &ostop, &idx))
    return nullptr;
  hsize_t start, stop;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  auto* l = (LeafObject*)self;
  PyArrayObject* out = ax::checked_buffer(idx, elements_of(l->type_id, "idx", stop > start ? stop - start : 0));
  if (!out) return nullptr;
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = PyArray_DATA(out);
  herr_t ret;
  {
    ax::NoGil nogil;
    ret = H5ARRAYOreadSliceLR(ds, tp, start, stop, data);
  }
  if (ret < 0) return ax::raise_h5("Problems reading the index data in Last Row.");
  Py_RETURN_NONE;
}

PyObject* read_sorted_slice(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"sorted", "start", "stop", nullptr};
  PyObject *sorted, *ostart, *ostop;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_read_sorted_slice", (char**)kwlist, &sorted, &ostart, &ostop))
    return nullptr;
  if (!check_arg(sorted, &IndexArrayType, "sorted")) return nullptr;
  hsize_t start, stop;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  auto* ia = (IndexArrayObject*)sorted;
  if (ia->sorted_chunk_array == Py_None)
    return ax::raise_exc(PyExc_ValueError, "the IndexArray has no sorted-chunk buffer yet");
  // The range is read in this array's memory type into the IndexArray's chunk buffer: the
  // two element types must agree and the buffer must hold the range.
  auto* l = (LeafObject*)self;
  PyArrayObject* chunk = ax::checked_buffer(
      ia->sorted_chunk_array, elements_of(l->type_id, "the sorted-chunk array", stop > start ? stop - start : 0));
  if (!chunk) return nullptr;
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = ia->rbuflb = PyArray_DATA(chunk);
  herr_t ret;
  {
    ax::NoGil nogil;
    ret = H5ARRAYOreadSliceLR(ds, tp, start, stop, data);
  }
  if (ret < 0) return ax::raise_h5("Problems reading the index data.");
  ax::Ref n(PyLong_FromUnsignedLongLong(stop - start));
  ax::Ref sl(n ? PySlice_New(nullptr, n.get(), nullptr) : nullptr);
  return sl ? PyObject_GetItem(ia->sorted_chunk_array, sl.get()) : nullptr;
}

constexpr char kUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

}  // namespace

LastRowArrayVtab lastrowarray_vtab = {};

PyMethodDef lastrowarray_methods[] = {
    {"_read_index_slice", (PyCFunction)(void (*)())read_index_slice, METH_VARARGS | METH_KEYWORDS,
     "Read the reverse index part of an LR index."},
    {"_read_sorted_slice", (PyCFunction)(void (*)())read_sorted_slice, METH_VARARGS | METH_KEYWORDS,
     "Read the sorted part of an LR index."},
    {"__reduce__", ax::refuse_pickle<kUnpicklable>, METH_NOARGS, nullptr},
    {"__setstate__", ax::refuse_pickle<kUnpicklable>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject LastRowArrayType = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "arborix.rankseek.LastRowArray";
  t.tp_basicsize = sizeof(ArrayObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Container for keeping sorted and indices values of last rows of an index.";
  t.tp_new = lastrow_new;
  t.tp_methods = lastrowarray_methods;
  return t;
}();

}  // namespace rankseek
