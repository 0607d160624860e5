// nodecore start-up and the native side of the node classes: construction, deallocation,
// cycle collection, internal method tables and pickling.
#include <cstdlib>

#include "internal.hpp"
#include "pickling.hpp"

namespace nodecore {

LeafVtab leaf_vtab;
ArrayVtab array_vtab;
VLArrayVtab vlarray_vtab;
UnImplementedVtab unimplemented_vtab;

PyObject* (*cstr_to_pystr)(const char*) = nullptr;
hid_t (*get_native_type)(hid_t) = nullptr;
hsize_t* (*malloc_dims)(PyObject*) = nullptr;
int (*load_reference)(hid_t, hobj_ref_t*, size_t, PyArrayObject*) = nullptr;

int default_cset = 0;
PyObject* none_triple = nullptr;
PyObject* b2_blocksize_env = nullptr;

PyObject* getshape(int rank, const hsize_t* dims) {
  if (rank <= 0) return PyTuple_New(0);
  ax::Ref out(PyTuple_New(rank));
  if (!out) return nullptr;
  for (int i = 0; i < rank; i++) {
    ax::Ref size_type(ax::global("SizeType"));
    if (!size_type) return nullptr;
    ax::Ref v(PyLong_FromUnsignedLongLong(dims[i]));
    if (!v) return nullptr;
    PyObject* item = PyObject_CallOneArg(size_type.get(), v.get());
    if (!item) return nullptr;
    PyTuple_SET_ITEM(out.get(), i, item);
  }
  return out.release();
}

bool get_hid_attr(PyObject* obj, const char* attr, hid_t* out) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v && ax::to_hid(v.get(), out);
}

const hsize_t* index_values(PyObject* o, const char* name, uint64_t n, bool exact, bool non_negative) {
  PyArrayObject* a = ax::ndarray_arg(o, name);
  if (!a) return nullptr;
  bool is_unsigned = PyArray_ISUNSIGNED(a);
  ax::BufSpec rule{.name = name, .type = is_unsigned ? NPY_UINT64 : NPY_INT64, .items = n, .exact = exact};
  if (!ax::checked_buffer(o, rule)) return nullptr;
  const hsize_t* v = (const hsize_t*)PyArray_DATA(a);
  if (non_negative && !is_unsigned)
    for (uint64_t i = 0; i < n; i++)
      if ((int64_t)v[i] < 0) {
        PyErr_Format(PyExc_ValueError, "%s holds a negative value", name);
        return nullptr;
      }
  return v;
}

namespace {

// ---- construction ---------------------------------------------------------------------

PyObject* alloc(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
    // object.__new__ refuses abstract classes with its own message.
    ax::Ref empty(PyTuple_New(0));
    return empty ? PyBaseObject_Type.tp_new(t, empty.get(), nullptr) : nullptr;
  }
  return t->tp_alloc(t, 0);
}

PyObject* node_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = alloc(t);
  if (o) ((NodeObject*)o)->name = Py_NewRef(Py_None);
  return o;
}

template <LeafVtab* Table>
PyObject* leaf_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = node_new(t, a, k);
  if (o) ((LeafObject*)o)->vtab = Table;
  return o;
}

PyObject* file_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = alloc(t);
  if (o) ((FileObject*)o)->name = Py_NewRef(Py_None);
  return o;
}

PyObject* attrset_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = alloc(t);
  if (o) ((AttributeSetObject*)o)->name = Py_NewRef(Py_None);
  return o;
}

// ---- deallocation -----------------------------------------------------------------------

void node_release(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  NodeObject* n = (NodeObject*)o;
  n->parent_id = 0;
  Py_CLEAR(n->name);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

void node_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, node_dealloc)) return;
  node_release(o);
}

void array_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, array_dealloc)) return;
  ArrayObject* a = (ArrayObject*)o;
  free(std::exchange(a->base.dims, nullptr));
  free(std::exchange(a->maxdims, nullptr));
  free(std::exchange(a->dims_chunk, nullptr));
  node_release(o);
}

void file_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, file_dealloc)) return;
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  FileObject* f = (FileObject*)o;
  if (f->file_id > 0 && H5Fclose(f->file_id) < 0) {
    ax::Ref cls(ax::global("HDF5ExtError"));
    ax::Ref msg(cls ? PyUnicode_FromFormat("Problems closing the file '%S'", f->name) : nullptr);
    ax::Ref exc(msg ? PyObject_CallOneArg(cls.get(), msg.get()) : nullptr);
    if (exc) PyErr_SetObject((PyObject*)Py_TYPE(exc.get()), exc.get());
    PyErr_WriteUnraisable(ax::Ref(PyUnicode_FromString("arborix.nodecore.File.__dealloc__")).get());
    PyErr_Clear();
  }
  Py_CLEAR(f->name);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

void attrset_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, attrset_dealloc)) return;
  PyObject_GC_UnTrack(o);
  Py_CLEAR(((AttributeSetObject*)o)->name);
  Py_TYPE(o)->tp_free(o);
}

// ---- cycle collection: the one object field is `name` ------------------------------------

template <class T>
int traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((T*)o)->name);
  return 0;
}

template <class T>
int clear(PyObject* o) {
  PyObject* old = ((T*)o)->name;
  ((T*)o)->name = Py_NewRef(Py_None);
  Py_XDECREF(old);
  return 0;
}

// ---- pickling -------------------------------------------------------------------------

// Native fields in alphabetical order of their names: the pickled state.
struct Field {
  bool is_hid;
  size_t offset;
};
struct PickleSpec {
  const Field* fields;
  Py_ssize_t n;
  bool restore_ids;  // false: identifiers come back closed (0)
};

constexpr Field kNodeFields[] = {{false, offsetof(NodeObject, name)},
                                 {true, offsetof(NodeObject, parent_id)}};
constexpr Field kGroupFields[] = {{true, offsetof(GroupObject, group_id)},
                                  {false, offsetof(NodeObject, name)},
                                  {true, offsetof(NodeObject, parent_id)}};
constexpr Field kFileFields[] = {{true, offsetof(FileObject, access_plist)},
                                 {true, offsetof(FileObject, file_id)},
                                 {false, offsetof(FileObject, name)}};
constexpr Field kAttrSetFields[] = {{false, offsetof(AttributeSetObject, name)}};

constexpr PickleSpec kNodePickle{kNodeFields, 2, true};
constexpr PickleSpec kGroupPickle{kGroupFields, 3, true};
// A file identifier means nothing outside the process and file that opened it; adopting it
// would let this object close another open file.
constexpr PickleSpec kFilePickle{kFileFields, 3, false};
constexpr PickleSpec kAttrSetPickle{kAttrSetFields, 1, true};

char* at(PyObject* o, size_t off) { return (char*)o + off; }

template <const PickleSpec* S>
PyObject* reduce(PyObject* self, PyObject*) {
  ax::Ref fields(PyTuple_New(S->n));
  if (!fields) return nullptr;
  for (Py_ssize_t i = 0; i < S->n; i++) {
    const Field& f = S->fields[i];
    PyObject* v = f.is_hid ? ax::from_hid(*(hid_t*)at(self, f.offset))
                           : Py_NewRef(*(PyObject**)at(self, f.offset));
    if (!v) return nullptr;
    PyTuple_SET_ITEM(fields.get(), i, v);
  }
  return ax::reduce_newobj(self, fields.get());
}

template <const PickleSpec* S>
PyObject* setstate(PyObject* self, PyObject* state) {
  if (!ax::check_state(self, state, S->n)) return nullptr;
  // Convert everything first, so a bad state changes nothing.
  hid_t ids[3] = {0, 0, 0};
  for (Py_ssize_t i = 0; i < S->n; i++)
    if (S->fields[i].is_hid && !ax::to_hid(PyTuple_GET_ITEM(state, i), &ids[i])) return nullptr;
  for (Py_ssize_t i = 0; i < S->n; i++) {
    const Field& f = S->fields[i];
    if (f.is_hid) {
      *(hid_t*)at(self, f.offset) = S->restore_ids ? ids[i] : 0;
    } else {
      PyObject** slot = (PyObject**)at(self, f.offset);
      PyObject* old = *slot;
      *slot = Py_NewRef(PyTuple_GET_ITEM(state, i));
      Py_XDECREF(old);
    }
  }
  return ax::restore_dict(self, state, S->n) < 0 ? nullptr : Py_NewRef(Py_None);
}

// Native fields of Leaf and Array without a Python form: they cannot be pickled.
constexpr char kLeafUnpicklable[] = "self.dims";
constexpr char kArrayUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

template <const PickleSpec* S>
PyMethodDef kPickleMethods[] = {{"__reduce__", reduce<S>, METH_NOARGS, nullptr},
                                {"__setstate__", setstate<S>, METH_O, nullptr},
                                {nullptr, nullptr, 0, nullptr}};
PyMethodDef kLeafRefusal[] = {{"__reduce__", ax::refuse_pickle<kLeafUnpicklable>, METH_NOARGS, nullptr},
                              {"__setstate__", ax::refuse_pickle<kLeafUnpicklable>, METH_O, nullptr},
                              {nullptr, nullptr, 0, nullptr}};
PyMethodDef kArrayRefusal[] = {{"__reduce__", ax::refuse_pickle<kArrayUnpicklable>, METH_NOARGS, nullptr},
                               {"__setstate__", ax::refuse_pickle<kArrayUnpicklable>, METH_O, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

int install_pickling(PyTypeObject* t, PyMethodDef* defs) {
  for (PyMethodDef* d = defs; d->ml_name; d++) {
    ax::Ref descr(PyDescr_NewMethod(t, d));
    if (!descr || PyDict_SetItemString(t->tp_dict, d->ml_name, descr.get()) < 0) {
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", t->tp_name);
      return -1;
    }
  }
  PyType_Modified(t);
  return 0;
}

// ---- start-up ---------------------------------------------------------------------------

int set_attr(PyObject* m, const char* name, PyObject* value) {
  ax::Ref v(value);
  return v ? PyModule_AddObjectRef(m, name, v.get()) : -1;
}

int body(PyObject* m) {
  // Constants.
  none_triple = Py_BuildValue("(OOO)", Py_None, Py_None, Py_None);
  b2_blocksize_env = Py_BuildValue("(ss)", "AX_DEFAULT_B2_BLOCKSIZE", "0");
  ax::Ref drivers(Py_BuildValue("(ssssss)", "H5FD_SEC2", "H5FD_DIRECT", "H5FD_WINDOWS",
                                "H5FD_STDIO", "H5FD_CORE", "H5FD_SPLIT"));
  if (!none_triple || !b2_blocksize_env || !drivers) return -1;

  // Classes, in publication order; each leaf class starts from Leaf's table.
  leaf_vtab._get_type_ids = leaf_get_type_ids;
  leaf_vtab._convert_time64 = leaf_convert_time64;
  array_vtab.base = leaf_vtab;
  vlarray_vtab.base = leaf_vtab;
  unimplemented_vtab.base = leaf_vtab;
  struct {
    PyTypeObject* type;
    const void* vtab;
    PyMethodDef* pickling;
  } classes[] = {
      {&NodeType, nullptr, kPickleMethods<&kNodePickle>},
      {&LeafType, &leaf_vtab, kLeafRefusal},
      {&ArrayType, &array_vtab, kArrayRefusal},
      {&FileType, nullptr, kPickleMethods<&kFilePickle>},
      {&AttributeSetType, nullptr, kPickleMethods<&kAttrSetPickle>},
      {&GroupType, nullptr, kPickleMethods<&kGroupPickle>},
      {&VLArrayType, &vlarray_vtab, kLeafRefusal},
      {&UnImplementedType, &unimplemented_vtab, kLeafRefusal},
  };
  for (auto& c : classes) {
    if (ax::add_class(m, c.type, c.vtab) < 0) return -1;
    if (install_pickling(c.type, c.pickling) < 0) return -1;
  }

  // NumPy's classes that arguments are tested against.
  const ax::ImportedClass numpy_classes[] = {
      ax::numpy_class("dtype"),           ax::numpy_class("ndarray"),
      ax::numpy_class("generic"),         ax::numpy_class("number"),
      ax::numpy_class("integer"),         ax::numpy_class("signedinteger"),
      ax::numpy_class("unsignedinteger"), ax::numpy_class("inexact"),
      ax::numpy_class("floating"),        ax::numpy_class("complexfloating"),
      ax::numpy_class("flexible"),        ax::numpy_class("character"),
  };
  if (ax::import_classes(numpy_classes) < 0) return -1;

  // NumPy's native interface, then toolbelt's native functions (which starts toolbelt:
  // filters registered, HDF5's error printing off, before any file is opened here).
  if (ax::import_numpy() < 0) return -1;
  if (ax::bind("toolbelt", "cstr_to_pystr", "PyObject *(char const *)", &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", "hid_t (hid_t)", &get_native_type) < 0 ||
      ax::bind("toolbelt", "malloc_dims", "hsize_t *(PyObject *)", &malloc_dims) < 0 ||
      ax::bind("toolbelt", "load_reference", "int (hid_t, hobj_ref_t *, size_t, PyArrayObject *)",
               &load_reference) < 0)
    return -1;

  // Module body.
  for (const char* name : {"os", "sys", "platform", "warnings"})
    if (ax::import_as(m, name, name) < 0) return -1;
  if (ax::import_names(m, "collections", {"namedtuple"}) < 0) return -1;
  ax::Ref nt(ax::global("namedtuple"));
  if (!nt) return -1;
  if (set_attr(m, "ObjInfo", PyObject_CallFunction(nt.get(), "s[ss]", "ObjInfo", "addr", "rc")) < 0 ||
      set_attr(m, "ObjTimestamps", PyObject_CallFunction(nt.get(), "s[ssss]", "ObjTimestamps", "atime",
                                                         "mtime", "ctime", "btime")) < 0)
    return -1;
  if (ax::import_as(m, "pickle", "pickle") < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "atom", {"Atom"}) < 0 ||
      ax::import_names(m, "utils", {"check_file_access", "byteorders", "correct_byteorder", "SizeType"}) < 0 ||
      ax::import_names(m, "exceptions", {"HDF5ExtError", "DataTypeWarning"}) < 0 ||
      ax::import_names(m, "description", {"descr_from_dtype"}) < 0)
    return -1;
  if (ax::import_names(m, "toolbelt",
                       {"encode_filename", "set_blosc_max_threads", "set_blosc2_max_threads",
                        "atom_to_hdf5_type", "atom_from_hdf5_type", "hdf5_to_np_ext_type",
                        "create_nested_type", "axtype_to_hdf5", "ax_special_kinds",
                        "npext_prefixes_to_axkinds", "hdf5_class_to_string", "platform_byteorder",
                        "get_filters"}) < 0)
    return -1;
  default_cset = 16;
  if (PyModule_AddObjectRef(m, "_supported_drivers", drivers.get()) < 0 ||
      set_attr(m, "HAVE_DIRECT_DRIVER", Py_NewRef(Py_False)) < 0 ||
      set_attr(m, "HAVE_WINDOWS_DRIVER", Py_NewRef(Py_False)) < 0)
    return -1;
  return ax::add_registered_methods(m);
}

constexpr unsigned long kNodeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyTypeObject make_type(const char* name, Py_ssize_t size, PyTypeObject* base, newfunc tp_new,
                       destructor dealloc, traverseproc trav, inquiry clr, PyMethodDef* methods) {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = size;
  t.tp_dealloc = dealloc;
  t.tp_flags = kNodeFlags;
  t.tp_traverse = trav;
  t.tp_clear = clr;
  t.tp_methods = methods;
  t.tp_base = base;
  t.tp_new = tp_new;
  return t;
}

}  // namespace

PyTypeObject NodeType = make_type("arborix.nodecore.Node", sizeof(NodeObject), nullptr, node_new,
                                  node_dealloc, traverse<NodeObject>, clear<NodeObject>, node_methods);
PyTypeObject LeafType = make_type("arborix.nodecore.Leaf", sizeof(LeafObject), &NodeType,
                                  leaf_new<&leaf_vtab>, node_dealloc, traverse<NodeObject>,
                                  clear<NodeObject>, leaf_methods);
PyTypeObject ArrayType = make_type("arborix.nodecore.Array", sizeof(ArrayObject), &LeafType,
                                   leaf_new<&array_vtab.base>, array_dealloc, traverse<NodeObject>,
                                   clear<NodeObject>, array_methods);
PyTypeObject FileType = make_type("arborix.nodecore.File", sizeof(FileObject), nullptr, file_new,
                                  file_dealloc, traverse<FileObject>, clear<FileObject>, file_methods);
PyTypeObject AttributeSetType =
    make_type("arborix.nodecore.AttributeSet", sizeof(AttributeSetObject), nullptr, attrset_new,
              attrset_dealloc, traverse<AttributeSetObject>, clear<AttributeSetObject>,
              attributeset_methods);
PyTypeObject GroupType = make_type("arborix.nodecore.Group", sizeof(GroupObject), &NodeType, node_new,
                                   node_dealloc, traverse<NodeObject>, clear<NodeObject>, group_methods);
PyTypeObject VLArrayType = make_type("arborix.nodecore.VLArray", sizeof(VLArrayObject), &LeafType,
                                     leaf_new<&vlarray_vtab.base>, node_dealloc, traverse<NodeObject>,
                                     clear<NodeObject>, vlarray_methods);
PyTypeObject UnImplementedType =
    make_type("arborix.nodecore.UnImplemented", sizeof(LeafObject), &LeafType,
              leaf_new<&unimplemented_vtab.base>, node_dealloc, traverse<NodeObject>,
              clear<NodeObject>, unimplemented_methods);

}  // namespace nodecore

AX_MODULE(nodecore, nodecore::body, nullptr, "Files, groups, leaves, attributes and arrays.")
