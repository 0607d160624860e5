// LastRowArray: the one-dimensional last rows of an index, read by range into a caller's
// array or into an IndexArray's sorted-chunk buffer.
#include "H5ARRAY.h"
#include "convert.hpp"
#include "pickling.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

PyObject* lastrow_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = array_type->tp_new(t, a, k);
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
  if (!check_arg(idx, &PyArray_Type, "idx")) return nullptr;
  // Never read past the end of the caller's array.
  if (stop > start && (hsize_t)PyArray_NBYTES((PyArrayObject*)idx) <
                          (stop - start) * (hsize_t)H5Tget_size(((LeafObject*)self)->type_id))
    return ax::raise_exc(PyExc_ValueError, "idx is too small for %llu elements",
                         (unsigned long long)(stop - start));
  auto* l = (LeafObject*)self;
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = PyArray_DATA((PyArrayObject*)idx);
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
  // The sorted-chunk buffer must exist and hold the range.
  if (!ia->rbuflb || ia->sorted_chunk_array == Py_None)
    return ax::raise_exc(PyExc_ValueError, "the IndexArray has no sorted-chunk buffer yet");
  auto* l = (LeafObject*)self;
  if (stop > start && (stop - start) * (hsize_t)H5Tget_size(l->type_id) >
                          (hsize_t)PyArray_NBYTES((PyArrayObject*)ia->sorted_chunk_array))
    return ax::raise_exc(PyExc_ValueError, "%llu elements do not fit in the sorted-chunk buffer",
                         (unsigned long long)(stop - start));
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = ia->rbuflb;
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
