// A second extension module that derives from nodecore's classes the way rowengine, rankseek
// and tether do: Node, Leaf and Array imported as bases with nodecore::import_base(), each
// published table copied to the head of the derived class's own table and extended, the
// fields read and written at the offsets of the shared header, and the inherited methods
// reached by slot or through the built-in super.
#include "convert.hpp"
#include "h5handle.hpp"
#include "nodecore/nodecore.hpp"

namespace {

nodecore::Api nodes;

// ---- Table: Leaf plus a field and one slot of its own, as rowengine's Table -------------

struct TableObject {
  LeafObject base;
  long long marker;
};
struct TableVtab {
  LeafVtab base;
  long long (*own)(TableObject* self);
};
TableVtab table_vt;

long long table_own(TableObject* self) { return self->marker + 1; }

PyObject* table_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodes.LeafType->tp_new(t, a, k);
  if (o) {
    ((LeafObject*)o)->vtab = &table_vt.base;
    ((TableObject*)o)->marker = 41;
  }
  return o;
}

TableObject* T(PyObject* o) { return (TableObject*)o; }

PyObject* table_time64(PyObject* self, PyObject* args) {
  PyObject* arr;
  int sense;
  if (!PyArg_ParseTuple(args, "Oi", &arr, &sense)) return nullptr;
  LeafObject* l = &T(self)->base;
  return l->vtab->_convert_time64(l, (PyArrayObject*)arr, sense);
}

PyObject* table_own_slot(PyObject* self, PyObject*) {
  return PyLong_FromLongLong(((TableVtab*)T(self)->base.vtab)->own(T(self)));
}

PyMethodDef table_methods[] = {{"time64", table_time64, METH_VARARGS, nullptr},
                               {"own_slot", table_own_slot, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

// ---- IndexArray: Array plus a dataspace closed after the inherited close -------------------

struct IndexArrayObject {
  ArrayObject base;
  hid_t mem_space_id;
};
struct IndexArrayVtab {
  ArrayVtab base;
  hid_t (*space)(IndexArrayObject* self);
};
IndexArrayVtab index_vt;

hid_t index_space(IndexArrayObject* self) { return self->mem_space_id; }

PyObject* index_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodes.ArrayType->tp_new(t, a, k);
  if (o) ((LeafObject*)o)->vtab = &index_vt.base.base;
  return o;
}

PyObject* index_make_space(PyObject* self, PyObject*) {
  hsize_t n = 4;
  ((IndexArrayObject*)self)->mem_space_id = H5Screate_simple(1, &n, nullptr);
  return ax::from_hid(((IndexArrayObject*)self)->mem_space_id);
}

extern PyTypeObject IndexArrayType;

// super(IndexArray, self)._g_close(), then its own dataspace.
PyObject* index_g_close(PyObject* self, PyObject*) {
  ax::Ref sup(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, (PyObject*)&IndexArrayType, self, nullptr));
  ax::Ref r(sup ? PyObject_CallMethod(sup.get(), "_g_close", nullptr) : nullptr);
  if (!r) return nullptr;
  auto* ia = (IndexArrayObject*)self;
  if (ia->mem_space_id > 0) H5Sclose(ia->mem_space_id);
  Py_RETURN_NONE;
}

PyMethodDef index_methods[] = {{"make_space", index_make_space, METH_NOARGS, nullptr},
                               {"_g_close", index_g_close, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

// ---- Link: Node plus one object field, as tether's Link ----------------------------------

struct LinkObject {
  NodeObject base;
  PyObject* target;
};

PyObject* link_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodes.NodeType->tp_new(t, a, k);
  if (o) ((LinkObject*)o)->target = Py_NewRef(Py_None);
  return o;
}

void link_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(((LinkObject*)o)->target);
  nodes.NodeType->tp_dealloc(o);
}

int link_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((LinkObject*)o)->target);
  return nodes.NodeType->tp_traverse(o, visit, arg);
}

int link_clear(PyObject* o) {
  Py_CLEAR(((LinkObject*)o)->target);
  return nodes.NodeType->tp_clear(o);
}

PyTypeObject make(const char* name, Py_ssize_t size, newfunc tp_new, PyMethodDef* methods) {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = size;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_new = tp_new;
  t.tp_methods = methods;
  return t;
}

PyTypeObject TableType = make("_leafslots.Table", sizeof(TableObject), table_new, table_methods);
PyTypeObject IndexArrayType = make("_leafslots.IndexArray", sizeof(IndexArrayObject), index_new, index_methods);
PyTypeObject LinkType = make("_leafslots.Link", sizeof(LinkObject), link_new, nullptr);

// ---- module functions ------------------------------------------------------------------------

// The native fields of any node object, read at the header's offsets.
PyObject* fields(PyObject*, PyObject* o) {
  if (!PyObject_TypeCheck(o, nodes.NodeType)) return PyErr_Format(PyExc_TypeError, "a Node is required");
  auto* n = (NodeObject*)o;
  if (!PyObject_TypeCheck(o, nodes.LeafType)) return Py_BuildValue("(OL)", n->name, (long long)n->parent_id);
  auto* l = (LeafObject*)o;
  return Py_BuildValue("(OLLLLLK)", n->name, (long long)n->parent_id, (long long)l->dataset_id,
                       (long long)l->type_id, (long long)l->base_type_id, (long long)l->disk_type_id,
                       (unsigned long long)(uintptr_t)l->dims);
}

// Opens `name` under the leaf's parent_id and takes its types through slot 0 of the
// object's own table, as the open methods of the derived classes do.
PyObject* open_dataset(PyObject*, PyObject* args) {
  PyObject* o;
  const char* name;
  if (!PyArg_ParseTuple(args, "O!s", nodes.LeafType, &o, &name)) return nullptr;
  auto* l = (LeafObject*)o;
  l->dataset_id = H5Dopen2(l->base.parent_id, name, H5P_DEFAULT);
  if (l->dataset_id < 0) return PyErr_Format(PyExc_RuntimeError, "no dataset %s", name);
  ax::Ref ids(l->vtab->_get_type_ids(l));
  if (!ids) return nullptr;
  if (!ax::to_hid(PyTuple_GET_ITEM(ids.get(), 0), &l->disk_type_id) ||
      !ax::to_hid(PyTuple_GET_ITEM(ids.get(), 1), &l->type_id))
    return nullptr;
  return ids.release();
}

// Every derived table starts with Leaf's two slots, unchanged.
PyObject* heads_match(PyObject*, PyObject*) {
  auto same = [](const LeafVtab& a, const LeafVtab& b) {
    return a._get_type_ids == b._get_type_ids && a._convert_time64 == b._convert_time64;
  };
  return PyBool_FromLong(same(nodes.array_vtab->base, *nodes.leaf_vtab) && same(table_vt.base, *nodes.leaf_vtab) &&
                         same(index_vt.base.base, *nodes.leaf_vtab));
}

// ax::import_class as another module would call it, with a size of the caller's choice.
PyObject* import_sized(PyObject*, PyObject* args) {
  const char* name;
  Py_ssize_t size;
  int derive;
  if (!PyArg_ParseTuple(args, "snp", &name, &size, &derive)) return nullptr;
  return (PyObject*)ax::import_class("nodecore", name, size, derive ? ax::ClassUse::Derive : ax::ClassUse::Use);
}

PyMethodDef methods[] = {{"fields", fields, METH_O, nullptr},
                         {"open_dataset", open_dataset, METH_VARARGS, nullptr},
                         {"heads_match", heads_match, METH_NOARGS, nullptr},
                         {"import_sized", import_sized, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

int ready(PyObject* m, PyTypeObject* t, PyTypeObject* base, const char* name) {
  t->tp_base = base;
  if (!t->tp_dealloc) {
    t->tp_dealloc = base->tp_dealloc;
    t->tp_traverse = base->tp_traverse;
    t->tp_clear = base->tp_clear;
  }
  if (PyType_Ready(t) < 0) return -1;
  return PyModule_AddObjectRef(m, name, (PyObject*)t);
}

int body(PyObject* m) {
  // Each of the three is a base here, with fields appended.
  for (nodecore::Class c : {nodecore::Class::Node, nodecore::Class::Leaf, nodecore::Class::Array})
    if (nodecore::import_base(&nodes, c) < 0) return -1;
  table_vt.base = *nodes.leaf_vtab;
  table_vt.own = table_own;
  index_vt.base = *nodes.array_vtab;
  index_vt.space = index_space;
  LinkType.tp_dealloc = link_dealloc;
  LinkType.tp_traverse = link_traverse;
  LinkType.tp_clear = link_clear;
  return ready(m, &TableType, nodes.LeafType, "Table") < 0 ||
                 ready(m, &IndexArrayType, nodes.ArrayType, "IndexArray") < 0 ||
                 ready(m, &LinkType, nodes.NodeType, "Link") < 0 || PyModule_AddFunctions(m, methods) < 0
             ? -1
             : 0;
}

}  // namespace

AX_MODULE(_leafslots, body, "Test classes derived from nodecore's Node, Leaf and Array.")
