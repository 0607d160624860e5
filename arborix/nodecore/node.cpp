// Node: binding to the parent, deletion and object information.
#include <cstdarg>

#include "lifecycle.hpp"
#include "tracked_driver.h"

namespace nodecore {

#if H5_VERSION_GE(1, 12, 0)
using objinfo_t = H5O_info1_t;
#else
using objinfo_t = H5O_info_t;
#endif

namespace {

PyObject* node_g_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_g_new", args, nargs, kwnames, {"where", "name", "init"}, 3, a)) return nullptr;
  PyObject *where = a[0], *name = a[1];
  NodeObject* n = (NodeObject*)self;
  Py_SETREF(n->name, Py_NewRef(name));
  hid_t pid;
  if (!get_hid_attr(where, "_v_objectid", &pid)) return nullptr;
  n->parent_id = pid;
  Py_RETURN_NONE;
}

PyObject* node_g_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parent;
  if (!ax::parse_args("_g_delete", args, nargs, kwnames, {"parent"}, 1, &parent)) return nullptr;
  NodeObject* n = (NodeObject*)self;
  ax::Ref enc = ax::encode_name(n->name);
  if (!enc) return nullptr;
  hid_t pid;
  if (!get_hid_attr(parent, "_v_objectid", &pid)) return nullptr;
  ax_note_writes(pid);
  herr_t rc = H5Ldelete(pid, PyBytes_AS_STRING(enc.get()), H5P_DEFAULT);
  if (rc < 0) return ax::raise_h5("problems deleting the node ``%S``", n->name);
  return PyLong_FromLong(rc);
}

// Looks up the node's `_v_objectid` and fills `info` through HDF5's older object-info call. On an
// HDF5 failure it raises with the node's `_v_pathname`; if that attribute lookup fails too, the
// lookup's own error stands.
bool obj_info(PyObject* self, objinfo_t* info) {
  hid_t id;
  if (!get_hid_attr(self, "_v_objectid", &id)) return false;
  if (H5Oget_info1(id, info) < 0) {
    ax::Ref path(PyObject_GetAttrString(self, "_v_pathname"));
    if (path) ax::raise_h5("Unable to get object info for '%S'", path.get());
    return false;
  }
  return true;
}

// An instance of the module global `cls` (a named tuple) built from Py_BuildValue's `fmt`.
PyObject* make_named(const char* cls, const char* fmt, ...) {
  // The class is looked up as a module global at each call. `fmt` must build a tuple, since it
  // becomes the call's positional arguments: "(KI)" gives ObjInfo(addr, rc).
  ax::Ref type(ax::global(cls));
  if (!type) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  ax::Ref args(Py_VaBuildValue(fmt, ap));
  va_end(ap);
  return args ? PyObject_CallObject(type.get(), args.get()) : nullptr;
}

PyObject* node_get_obj_info(PyObject* self, PyObject*) {
  objinfo_t info;
  if (!obj_info(self, &info)) return nullptr;
  // The address is widened to unsigned long long to match "K", and the reference count to unsigned
  // to match "I".
  return make_named("ObjInfo", "(KI)", (unsigned long long)info.addr, (unsigned)info.rc);
}

PyObject* node_get_obj_timestamps(PyObject* self, PyObject*) {
  objinfo_t info;
  if (!obj_info(self, &info)) return nullptr;
  // Each of the four time_t stamps is cast to long long for "L", in the field order ObjTimestamps
  // was created with (atime, mtime, ctime, btime).
  return make_named("ObjTimestamps", "(LLLL)", (long long)info.atime, (long long)info.mtime,
                    (long long)info.ctime, (long long)info.btime);
}

PyMethodDef node_methods[] = {
    {"_g_new", AX_KW(node_g_new), nullptr},
    {"_g_delete", AX_KW(node_g_delete), nullptr},
    {"_get_obj_info", AX_NOARGS(node_get_obj_info), nullptr},
    {"_get_obj_timestamps", AX_NOARGS(node_get_obj_timestamps), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Node's pickled state is its name and its parent's id, each found by its offset in NodeObject.
// The count of 2 in kNodePickle must match this array's length.
constexpr PickleField kNodeFields[] = {{false, offsetof(NodeObject, name)},
                                       {true, offsetof(NodeObject, parent_id)}};
constexpr PickleSpec kNodePickle{kNodeFields, 2, true};

}  // namespace

PyTypeObject NodeType;

// Node is the first class created at start-up, so Leaf and the other node classes find it in
// place. Pickling is installed only after the class has been added to the module.
int setup_node(PyObject* module) {
  if (ax::add_class(module, &NodeType,
                    {.name = "arborix.nodecore.Node",
                     .size = sizeof(NodeObject),
                     .new_ = named_new<NodeObject>,
                     .dealloc = node_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = node_methods}) < 0)
    return -1;
  return install_pickling(&NodeType, pickling_methods<kNodePickle>);
}

}  // namespace nodecore
