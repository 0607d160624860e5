// CacheArray: the bounds array of an index, read one row part at a time through a memory
// dataspace prepared once.
#include "H5ARRAY.h"
#include "args.hpp"
#include "h5handle.hpp"
#include "pickling.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

bool initread(CacheArrayObject* self, int bufsize) {
  // A dataspace left from an earlier call is replaced, not leaked.
  hid_t old = self->mem_space_id;
  if (H5ARRAYOinit_readSlice(self->base.base.dataset_id, &self->mem_space_id, (hsize_t)bufsize) < 0) return false;
  if (old > 0 && old != self->mem_space_id) H5Sclose(old);
  return true;
}

PyObject* read_slice(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop, void* rbuf) {
  ax::ObjectLock lock((PyObject*)self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  if (H5ARRAYOread_readBoundsSlice(self->base.base.dataset_id, self->mem_space_id, self->base.base.type_id,
                                   nrow, start, stop, rbuf) < 0)
    return (PyObject*)keep_failure("Problems reading the bounds array data.");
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
  // The next class's close (an override of the caller's may come next) holds the lock for
  // its own work; the memory dataspace goes after it.
  ax::Ref sup(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, (PyObject*)&CacheArrayType, self, nullptr));
  ax::Ref r(sup ? PyObject_CallMethod(sup.get(), "_g_close", nullptr) : nullptr);
  if (!r) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  auto* ca = (CacheArrayObject*)self;
  if (ca->mem_space_id > 0) H5Sclose(ca->mem_space_id);
  ca->mem_space_id = 0;
  Py_RETURN_NONE;
}

// A dataspace left open by an object that was never closed is not leaked.
void cachearray_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, cachearray_dealloc)) return;
  auto* ca = (CacheArrayObject*)o;
  if (ca->mem_space_id > 0) {
    ax::QuietErrors quiet;
    H5Sclose(ca->mem_space_id);
  }
  nodecore_api.ArrayType->tp_dealloc(o);
}

constexpr char kUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

PyMethodDef cachearray_methods[] = {{"_g_close", AX_NOARGS(g_close), nullptr},
                                    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
                                    {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
                                    {nullptr, nullptr, 0, nullptr}};

}  // namespace

CacheArrayVtab cachearray_vtab = {{}, initread, read_slice};
PyTypeObject CacheArrayType;

int setup_cachearray(PyObject* module) {
  cachearray_vtab.base = *nodecore_api.array_vtab;
  PyTypeObject* array = nodecore_api.ArrayType;
  return ax::add_class(module, &CacheArrayType,
                       {.name = "arborix.rankseek.CacheArray",
                        .size = sizeof(CacheArrayObject),
                        .doc = "Container for keeping index caches of 1st and 2nd level.",
                        .base = array,
                        .new_ = cachearray_new,
                        .dealloc = cachearray_dealloc,
                        .traverse = array->tp_traverse,
                        .clear = array->tp_clear,
                        .methods = cachearray_methods},
                       &cachearray_vtab);
}

}  // namespace rankseek
