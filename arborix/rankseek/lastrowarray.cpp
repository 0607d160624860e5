// LastRowArray: the one-dimensional last rows of an index, read by range into a caller's
// array or into an IndexArray's sorted-chunk buffer.
#include "H5ARRAY.h"
#include "args.hpp"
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

PyObject* read_index_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_read_index_slice", args, nargs, kwnames, {"start", "stop", "idx"}, 3, a)) return nullptr;
  PyObject *ostart = a[0], *ostop = a[1], *idx = a[2];
  hsize_t start, stop;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  auto* l = (LeafObject*)self;
  PyArrayObject* out = ax::checked_buffer(idx, elements_of(l->type_id, "idx", stop > start ? stop - start : 0));
  if (!out) return nullptr;
  ax::Ref held = ax::Ref::borrow(idx);  // written without the interpreter lock: NumPy resizes no array others reference
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = PyArray_DATA(out);
  herr_t ret;
  {
    ax::NoGil nogil;
    ret = H5ARRAYOreadSliceLR(ds, tp, start, stop, data);
  }
  if (ret < 0) return ax::raise_h5(lock, "Problems reading the index data in Last Row.");
  Py_RETURN_NONE;
}

PyObject* read_sorted_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_read_sorted_slice", args, nargs, kwnames, {"sorted", "start", "stop"}, 3, a))
    return nullptr;
  PyObject *sorted = a[0], *ostart = a[1], *ostop = a[2];
  if (!ax::typed_arg(sorted, "sorted", {.type = &IndexArrayType})) return nullptr;
  hsize_t start, stop;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  ax::Ref buffer;  // the IndexArray's chunk buffer, read into
  herr_t ret;
  {
    // This array's lock, then the IndexArray's search lock, as its buffer is read into (the
    // one place that holds two nodes: no path takes them the other way round).
    ax::ObjectLock lock(self, ax::ObjectLock::kRead);
    if (!lock) return nullptr;
    SearchLock sorted_lock(sorted);
    if (!sorted_lock) return nullptr;
    auto* ia = (IndexArrayObject*)sorted;
    if (ia->sorted_chunk_array == Py_None)
      return ax::raise_exc(PyExc_ValueError, "the IndexArray has no sorted-chunk buffer yet");
    // The range is read in this array's memory type into the IndexArray's chunk buffer: the
    // two element types must agree and the buffer must hold the range.
    auto* l = (LeafObject*)self;
    PyArrayObject* chunk = ax::checked_buffer(
        ia->sorted_chunk_array, elements_of(l->type_id, "the sorted-chunk array", stop > start ? stop - start : 0));
    if (!chunk) return nullptr;
    buffer = ax::Ref::borrow((PyObject*)chunk);
    hid_t ds = l->dataset_id, tp = l->type_id;
    void* data = ia->rbuflb = PyArray_DATA(chunk);
    ax::NoGil nogil;  // the IndexArray's lock keeps its searches out of the buffer
    ret = H5ARRAYOreadSliceLR(ds, tp, start, stop, data);
  }
  // Raised once both locks are given back.
  if (ret < 0) return ax::raise_h5("Problems reading the index data.");
  // The rows read, as a view of the buffer made with no lock held.
  ax::Ref n(PyLong_FromUnsignedLongLong(stop - start));
  ax::Ref sl(n ? PySlice_New(nullptr, n.get(), nullptr) : nullptr);
  return sl ? PyObject_GetItem(buffer.get(), sl.get()) : nullptr;
}

constexpr char kUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

PyMethodDef lastrowarray_methods[] = {
    {"_read_index_slice", AX_KW(read_index_slice), "Read the reverse index part of an LR index."},
    {"_read_sorted_slice", AX_KW(read_sorted_slice), "Read the sorted part of an LR index."},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

LastRowArrayVtab lastrowarray_vtab = {};
PyTypeObject LastRowArrayType;

int setup_lastrowarray(PyObject* module) {
  lastrowarray_vtab.base = *nodecore_api.array_vtab;
  PyTypeObject* array = nodecore_api.ArrayType;
  return ax::add_class(module, &LastRowArrayType,
                       {.name = "arborix.rankseek.LastRowArray",
                        .size = sizeof(ArrayObject),
                        .doc = "Container for keeping sorted and indices values of last rows of an index.",
                        .base = array,
                        .new_ = lastrow_new,
                        .dealloc = array->tp_dealloc,
                        .traverse = array->tp_traverse,
                        .clear = array->tp_clear,
                        .methods = lastrowarray_methods},
                       &lastrowarray_vtab);
}

}  // namespace rankseek
