// CacheArray: the bounds array of an index, read one row part at a time through a memory
// dataspace prepared once.
#include "H5ARRAY.h"
#include "convert.hpp"
#include "h5handle.hpp"
#include "pickling.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

PyObject* initread(CacheArrayObject* self, int bufsize) {
  // A dataspace left from an earlier call is replaced, not leaked.
  hid_t old = self->mem_space_id;
  if (H5ARRAYOinit_readSlice(self->base.base.dataset_id, &self->mem_space_id, (hsize_t)bufsize) < 0)
    return ax::raise_h5("Problems initializing the bounds array data.");
  if (old > 0 && old != self->mem_space_id) H5Sclose(old);
  Py_RETURN_NONE;
}

PyObject* read_slice(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop, void* rbuf) {
  if (H5ARRAYOread_readBoundsSlice(self->base.base.dataset_id, self->mem_space_id, self->base.base.type_id,
                                   nrow, start, stop, rbuf) < 0)
    return ax::raise_h5("Problems reading the bounds array data.");
  Py_RETURN_NONE;
}

PyObject* cachearray_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodecore_api.ArrayType->tp_new(t, a, k);
  if (o) {
    ((LeafObject*)o)->vtab = &cachearray_vtab.base.base;
    ((CacheArrayObject*)o)->mem_space_id = 0;
  }
  return o;
}

// super(CacheArray, self)._g_close(), then the memory dataspace.
PyObject* g_close(PyObject* self, PyObject*) {
  ax::Ref sup(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, (PyObject*)&CacheArrayType, self, nullptr));
  ax::Ref r(sup ? PyObject_CallMethod(sup.get(), "_g_close", nullptr) : nullptr);
  if (!r) return nullptr;
  auto* ca = (CacheArrayObject*)self;
  if (ca->mem_space_id > 0) H5Sclose(ca->mem_space_id);
  ca->mem_space_id = 0;
  Py_RETURN_NONE;
}

// A dataspace left open by an object that was never closed is not leaked.
void cachearray_dealloc(PyObject* o) {
  auto* ca = (CacheArrayObject*)o;
  if (ca->mem_space_id > 0) {
    ax::QuietErrors quiet;
    H5Sclose(ca->mem_space_id);
  }
  nodecore_api.ArrayType->tp_dealloc(o);
}

constexpr char kUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

}  // namespace

CacheArrayVtab cachearray_vtab = {{}, initread, read_slice};

PyMethodDef cachearray_methods[] = {
    {"_g_close", g_close, METH_NOARGS, nullptr},
    {"__reduce__", ax::refuse_pickle<kUnpicklable>, METH_NOARGS, nullptr},
    {"__setstate__", ax::refuse_pickle<kUnpicklable>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject CacheArrayType = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "arborix.rankseek.CacheArray";
  t.tp_basicsize = sizeof(CacheArrayObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Container for keeping index caches of 1st and 2nd level.";
  t.tp_new = cachearray_new;
  t.tp_dealloc = cachearray_dealloc;
  t.tp_methods = cachearray_methods;
  return t;
}();

}  // namespace rankseek
