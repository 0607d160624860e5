// tether's module functions: which link class a child link calls for, and hard links.
#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "tether.hpp"
#include "tracked_driver.h"

namespace tether {

namespace {

// Answers which link class fits link `name` under the group `parent_id`. The name must be bytes or
// bytearray; str or None raises TypeError.
PyObject* get_link_class(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_get_link_class", args, nargs, kwnames, {"parent_id", "name"}, 2, a)) return nullptr;
  PyObject *pid = a[0], *pyname = a[1];
  hid_t loc;
  if (!ax::to_hid(pid, &loc)) return nullptr;
  ax::Ref bytes;
  if (PyBytes_Check(pyname)) {
    bytes = ax::Ref::borrow(pyname);
  } else if (PyByteArray_Check(pyname)) {
    // A bytearray is copied into a new bytes object, so one bytes path serves both input kinds.
    bytes = ax::Ref(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(pyname), PyByteArray_GET_SIZE(pyname)));
    if (!bytes) return nullptr;
  } else {
    return PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(pyname)->tp_name);
  }
  const char* name = ax::c_name(bytes.get());
  if (!name) return nullptr;
  linfo_t info;
  if (!link_info(loc, name, &info)) return ax::raise_h5("failed to get info about link");
  // Only external and soft links have a class. Hard links and any other type give "UnImplemented";
  // for example, H5L_TYPE_HARD yields that string.
  const char* cls = info.type == H5L_TYPE_EXTERNAL ? "ExternalLink"
                    : info.type == H5L_TYPE_SOFT   ? "SoftLink"
                                                   : "UnImplemented";
  return PyUnicode_FromString(cls);
}

// Creates link `name` in `parentnode` that points at the object behind `targetnode`. Returns None
// on success.
PyObject* g_create_hard_link(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_g_create_hard_link", args, nargs, kwnames, {"parentnode", "name", "targetnode"}, 3, a))
    return nullptr;
  PyObject *parentnode = a[0], *pyname = a[1], *targetnode = a[2];
  // None passes here and fails on its missing encode below.
  if (!ax::typed_arg(pyname, "name", {.type = &PyUnicode_Type, .or_none = true})) return nullptr;
  ax::Ref enc_name, enc_target;
  const char* name = encode(pyname, enc_name);
  if (!name) return nullptr;
  // The target is located relative to its parent group, as the pair (_v_parent._v_objectid,
  // _v_name), not by an identifier of its own.
  ax::Ref tname(PyObject_GetAttrString(targetnode, "_v_name"));
  if (!tname) return nullptr;
  const char* target = encode(tname.get(), enc_target);
  if (!target) return nullptr;
  ax::Ref tparent(PyObject_GetAttrString(targetnode, "_v_parent"));
  if (!tparent) return nullptr;
  hid_t target_loc, loc;
  if (!hid_attr(tparent.get(), "_v_objectid", &target_loc) || !hid_attr(parentnode, "_v_objectid", &loc))
    return nullptr;
  // The group that receives the new link is noted as written before HDF5 changes it.
  ax_note_writes(loc);
  if (H5Lcreate_hard(target_loc, target, loc, name, H5P_DEFAULT, H5P_DEFAULT) < 0)
    return ax::raise_h5("failed to create HDF5 hard link");
  Py_RETURN_NONE;
}

}  // namespace

// The null entry ends the table for PyModule_AddFunctions. The start-up adds this table before
// rebuild_functions.
PyMethodDef link_functions[] = {
    {"_get_link_class", AX_KW(get_link_class), "Guess the link class."},
    {"_g_create_hard_link", AX_KW(g_create_hard_link), "Create a hard link in the file."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace tether
