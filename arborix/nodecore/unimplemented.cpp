// UnImplemented: the leaf of datasets that no other class reads. It opens the dataset and
// reports its shape and byte order, nothing more.
#include "datasets.hpp"
#include "lifecycle.hpp"
#include "utils.h"

namespace nodecore {
namespace {

LeafObject* L(PyObject* o) { return (LeafObject*)o; }

// Reads the dataset's dimensions and byte order from the parent group, then opens the dataset, and
// returns (shape, byteorder, dataset id).
PyObject* unimpl_open(PyObject* self, PyObject*) {
  LeafObject* l = L(self);
  ax::Ref enc = ax::encode_name(l->base.name, ax::NoneResult::Missing);
  if (!enc) return nullptr;
  const char* name = PyBytes_AS_STRING(enc.get());
  char byteorder[AX_BYTEORDER_LEN] = {0};
  ax::Ref dims;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    // H5UIget_info fills `byteorder` and returns the dimensions; the call runs under the object's
    // lock.
    dims = ax::Ref(H5UIget_info(l->base.parent_id, name, byteorder));
    if (!dims) return nullptr;
  }
  ax::Ref st(ax::global("SizeType"));
  ax::Ref map_fn(ax::global("map"));
  ax::Ref tuple_fn(ax::global("tuple"));
  if (!st || !map_fn || !tuple_fn) return nullptr;
  // The shape is tuple(map(SizeType, dims)), built from module globals, so dims [3, 4] become
  // (SizeType(3), SizeType(4)).
  ax::Ref mapped(PyObject_CallFunctionObjArgs(map_fn.get(), st.get(), dims.get(), nullptr));
  ax::Ref shape(mapped ? PyObject_CallOneArg(tuple_fn.get(), mapped.get()) : nullptr);
  if (!shape) return nullptr;
  hid_t dataset_id;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);  // sets the identifier its raw chunk reads use
    if (!lock) return nullptr;
    // The id is kept on the object, under the lock, so that _g_close can close it later.
    dataset_id = l->dataset_id = H5Dopen2(l->base.parent_id, name, H5P_DEFAULT);
  }
  ax::Ref bo(cstr_to_pystr(byteorder));
  if (!bo) return nullptr;
  // "L" packs the hid_t as a long long in the returned tuple.
  return Py_BuildValue("(OOL)", shape.get(), bo.get(), (long long)dataset_id);
}

PyObject* unimpl_g_close(PyObject* self, PyObject*) {
  // Waits for a raw chunk access of another thread under way.
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  // Closes the id that unimpl_open stored on the object.
  close_dataset(L(self)->dataset_id);
  Py_RETURN_NONE;
}

PyMethodDef unimplemented_methods[] = {{"_open_unimplemented", AX_NOARGS(unimpl_open), nullptr},
                                       {"_g_close", AX_NOARGS(unimpl_g_close), nullptr},
                                       {nullptr, nullptr, 0, nullptr}};

UnImplementedVtab unimplemented_vtab;

// Every new object points at unimplemented_vtab, which setup_unimplemented fills before any object
// can be created.
PyObject* unimpl_new(PyTypeObject* t, PyObject*, PyObject*) { return leaf_alloc(t, &unimplemented_vtab.base); }

}  // namespace

PyTypeObject UnImplementedType;

int setup_unimplemented(PyObject* module) {
  // Copies the Leaf vtable so UnImplemented inherits each Leaf slot unchanged; this runs before
  // add_class registers the type with this vtab.
  unimplemented_vtab.base = leaf_vtab;
  if (ax::add_class(module, &UnImplementedType,
                    {.name = "arborix.nodecore.UnImplemented",
                     .size = sizeof(LeafObject),
                     .base = &LeafType,
                     .new_ = unimpl_new,
                     .dealloc = node_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = unimplemented_methods},
                    &unimplemented_vtab) < 0)
    return -1;
  // Objects of this type pickle the same way as Leaf objects.
  return install_pickling(&UnImplementedType, leaf_pickling);
}

}  // namespace nodecore
