// The link classes Link, SoftLink and ExternalLink: soft, external and hard links created,
// read and copied through HDF5's link interface with default property lists. Nothing is
// held open; the only identifier used, parent_id, belongs to the parent group. Each type
// slot hands the work to nodecore's Node, since a link adds no field of its own.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "args.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "tether.hpp"
#include "tracked_driver.h"

namespace tether {

const char* encode(PyObject* o, ax::Ref& holder) {
  holder = ax::encode_name(o);
  return holder ? PyBytes_AS_STRING(holder.get()) : nullptr;
}

bool hid_attr(PyObject* obj, const char* attr, hid_t* out) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v && ax::to_hid(v.get(), out);
}

namespace {

LinkObject* L(PyObject* o) { return (LinkObject*)o; }

// A file name as the file system knows it (its encoding with surrogate escapes), for HDF5
// opens the target file by these bytes; `holder` keeps them alive. Names that are not str
// are encoded as the other names are.
const char* encode_file(PyObject* o, ax::Ref& holder) {
  if (!PyUnicode_Check(o)) return encode(o, holder);
  ax::Ref sys(PyImport_ImportModule("sys"));
  holder = sys ? ax::encode_fsname(o, sys.get()) : ax::Ref();
  return holder ? ax::c_name(holder.get()) : nullptr;
}

using Buffer = std::unique_ptr<char, ax::FreeDeleter>;

// The stored value of a soft or external link (path, or packed file and object names).
// `info_msg` is the message for a failed info lookup.
bool link_value(PyObject* self, const char* info_msg, Buffer* out, size_t* size) {
  ax::Ref enc;
  const char* name = encode(L(self)->name, enc);
  if (!name) return false;
  hid_t loc = L(self)->parent_id;
  linfo_t info;
  if (!link_info(loc, name, &info)) {
    ax::raise_h5(info_msg);
    return false;
  }
  // A hard link has an address where the others have a value size: it has no value, and
  // the address must not size an allocation.
  if (info.type == H5L_TYPE_HARD) {
    ax::raise_h5("failed to get target value");
    return false;
  }
  size_t n = info.u.val_size + 1;  // room for a terminating NUL whatever HDF5 stored
  Buffer buf((char*)calloc(n, 1));
  if (!buf) {
    PyErr_NoMemory();
    return false;
  }
  if (H5Lget_val(loc, name, buf.get(), info.u.val_size, H5P_DEFAULT) < 0) {
    ax::raise_h5("failed to get target value");
    return false;
  }
  *out = std::move(buf);
  *size = info.u.val_size;
  return true;
}

// ---- Link ---------------------------------------------------------------------------------

PyObject* link_g_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // (newparent, newname, recursive, _log=True, **kwargs): only `stats` of kwargs is read.
  PyObject* a[4] = {nullptr, nullptr, nullptr, Py_True};
  ax::Ref kwargs;
  if (!ax::parse_args("_g_copy", args, nargs, kwnames, {"newparent", "newname", "recursive", "_log"}, 3, a,
                      &kwargs))
    return nullptr;
  PyObject* newparent = a[0];
  PyObject* newname = a[1];
  PyObject* stats = PyDict_GetItemString(kwargs.get(), "stats");
  if (!stats) stats = Py_None;

  ax::Ref enc_name, enc_newname;
  const char* name = encode(L(self)->name, enc_name);
  if (!name) return nullptr;
  const char* dst = encode(newname, enc_newname);
  if (!dst) return nullptr;
  hid_t newparent_id;
  if (!hid_attr(newparent, "_v_objectid", &newparent_id)) return nullptr;

  ax_note_writes(newparent_id);
  if (H5Lcopy(L(self)->parent_id, name, newparent_id, dst, H5P_DEFAULT, H5P_DEFAULT) < 0)
    return ax::raise_h5("failed to copy HDF5 link");

  if (stats != Py_None) {
    ax::Ref key(PyUnicode_FromString("links"));
    ax::Ref count(key ? PyObject_GetItem(stats, key.get()) : nullptr);
    ax::Ref one(count ? PyLong_FromLong(1) : nullptr);
    ax::Ref sum(one ? PyNumber_InPlaceAdd(count.get(), one.get()) : nullptr);
    if (!sum || PyObject_SetItem(stats, key.get(), sum.get()) < 0) return nullptr;
  }

  ax::Ref file(PyObject_GetAttrString(newparent, "_v_file"));
  if (!file) return nullptr;
  ax::Ref get_node(PyObject_GetAttrString(file.get(), "get_node"));
  if (!get_node) return nullptr;
  return PyObject_CallFunctionObjArgs(get_node.get(), newparent, newname, nullptr);
}

// ---- SoftLink -----------------------------------------------------------------------------

PyObject* softlink_g_create(PyObject* self, PyObject*) {
  ax::Ref enc_name, enc_target;
  const char* name = encode(L(self)->name, enc_name);
  if (!name) return nullptr;
  ax::Ref target(PyObject_GetAttrString(self, "target"));
  if (!target) return nullptr;
  const char* value = encode(target.get(), enc_target);
  if (!value) return nullptr;
  ax_note_writes(L(self)->parent_id);
  if (H5Lcreate_soft(value, L(self)->parent_id, name, H5P_DEFAULT, H5P_DEFAULT) < 0)
    return ax::raise_h5("failed to create HDF5 soft link");
  return PyLong_FromLong(0);
}

PyObject* softlink_g_open(PyObject* self, PyObject*) {
  Buffer buf;
  size_t size;
  if (!link_value(self, "failed to get info about soft link", &buf, &size)) return nullptr;
  ax::Ref target(PyUnicode_DecodeUTF8(buf.get(), (Py_ssize_t)strlen(buf.get()), "strict"));
  if (!target || PyObject_SetAttrString(self, "target", target.get()) < 0) return nullptr;
  return PyLong_FromLong(0);
}

// ---- ExternalLink -------------------------------------------------------------------------

PyObject* extlink_g_create(PyObject* self, PyObject*) {
  ax::Ref enc_name, enc_file, enc_path;
  const char* name = encode(L(self)->name, enc_name);
  if (!name) return nullptr;
  ax::Ref pair(PyObject_CallMethod(self, "_get_filename_node", nullptr));
  if (!pair) return nullptr;
  ax::Ref filename, path;
  if (!ax::unpack_pair(pair.get(), &filename, &path)) return nullptr;
  const char* cfile = encode_file(filename.get(), enc_file);
  if (!cfile) return nullptr;
  const char* cpath = encode(path.get(), enc_path);
  if (!cpath) return nullptr;
  ax_note_writes(L(self)->parent_id);
  if (H5Lcreate_external(cfile, cpath, L(self)->parent_id, name, H5P_DEFAULT, H5P_DEFAULT) < 0)
    return ax::raise_h5("failed to create HDF5 external link");
  return PyLong_FromLong(0);
}

PyObject* extlink_g_open(PyObject* self, PyObject*) {
  Buffer buf;
  size_t size;
  if (!link_value(self, "failed to get info about external link", &buf, &size)) return nullptr;
  unsigned flags;
  const char *filename = nullptr, *path = nullptr;
  if (H5Lunpack_elink_val(buf.get(), size, &flags, &filename, &path) < 0)
    return ax::raise_h5("failed to unpack external link value");
  // The file name back as the file system's name decodes, the mirror of its encoding.
  ax::Ref f(PyUnicode_DecodeFSDefault(filename));
  if (!f) return nullptr;
  ax::Ref p(cstr_to_pystr(path));
  if (!p) return nullptr;
  ax::Ref target(PyUnicode_FromFormat("%U:%U", f.get(), p.get()));
  if (!target || PyObject_SetAttrString(self, "target", target.get()) < 0) return nullptr;
  return PyLong_FromLong(0);
}

PyObject* extlink_get_obj_info(PyObject*, PyObject*) { return Py_NewRef(zero_one); }

// ---- slots and pickling ---------------------------------------------------------------------

PyObject* link_new(PyTypeObject* t, PyObject* a, PyObject* k) { return nodecore_api.NodeType->tp_new(t, a, k); }

void link_dealloc(PyObject* o) { ax::finalize_then_base(o, link_dealloc, nodecore_api.NodeType); }

// A link pickles as (rebuild function of its native class, (class, None), state), the state
// being Node's: (name, parent_id) plus the instance dictionary when it holds anything. The
// rebuild functions are module functions so that a pickle names them; each makes an
// instance of the class it is given (which must derive from its own) and sets the state it
// is handed through Node's __setstate__, which checks it.

PyObject* node_method(const char* name) { return PyObject_GetAttrString((PyObject*)nodecore_api.NodeType, name); }

template <PyTypeObject* Type>
const char* rebuild_name() {
  if constexpr (Type == &LinkType) return "_rebuild_Link";
  else if constexpr (Type == &SoftLinkType) return "_rebuild_SoftLink";
  else return "_rebuild_ExternalLink";
}

template <PyTypeObject* Type>
PyObject* link_reduce(PyObject* self, PyObject*) {
  ax::Ref node_reduce(node_method("__reduce__"));
  ax::Ref parts(node_reduce ? PyObject_CallOneArg(node_reduce.get(), self) : nullptr);
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) < 3)
    return ax::raise_exc(PyExc_TypeError, "unexpected pickled form of %.200s", nodecore_api.NodeType->tp_name);
  ax::Ref rebuild(PyObject_GetAttrString(ax::this_module(), rebuild_name<Type>()));
  if (!rebuild) return nullptr;
  return Py_BuildValue("(O(OO)O)", rebuild.get(), (PyObject*)Py_TYPE(self), Py_None,
                       PyTuple_GET_ITEM(parts.get(), 2));
}

template <PyTypeObject* Type>
PyObject* link_rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, Py_None};
  if (!ax::parse_args(rebuild_name<Type>(), args, nargs, kwnames, {"cls", "state"}, 1, a)) return nullptr;
  PyObject *cls = a[0], *state = a[1];
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject*)cls, Type))
    return ax::raise_exc(PyExc_TypeError, "%R is not a subclass of %s", cls, Type->tp_name);
  ax::Ref obj(PyObject_CallMethod(cls, "__new__", "O", cls));
  if (!obj) return nullptr;
  if (state != Py_None) {
    ax::Ref setstate(node_method("__setstate__"));
    ax::Ref done(setstate ? PyObject_CallFunctionObjArgs(setstate.get(), obj.get(), state, nullptr) : nullptr);
    if (!done) return nullptr;
  }
  return obj.release();
}

PyMethodDef link_methods[] = {
    {"_g_copy", AX_KW(link_g_copy), "Private part for the _f_copy() method."},
    {"__reduce__", AX_NOARGS(link_reduce<&LinkType>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef softlink_methods[] = {
    {"_g_create", AX_NOARGS(softlink_g_create), "Create the link in file."},
    {"_g_open", AX_NOARGS(softlink_g_open), "Open the link in file."},
    {"__reduce__", AX_NOARGS(link_reduce<&SoftLinkType>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef externallink_methods[] = {
    {"_g_create", AX_NOARGS(extlink_g_create), "Create the link in file."},
    {"_g_open", AX_NOARGS(extlink_g_open), "Open the link in file."},
    {"_get_obj_info", AX_NOARGS(extlink_get_obj_info), nullptr},
    {"__reduce__", AX_NOARGS(link_reduce<&ExternalLinkType>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The three classes share their slots; only the name, help text, base and methods differ.
ax::ClassDef link_class(const char* name, const char* doc, PyTypeObject* base, PyMethodDef* methods) {
  PyTypeObject* node = nodecore_api.NodeType;
  // A grown Node is accepted (with a warning at its import): links take its actual size.
  return {.name = name,
          .size = node->tp_basicsize,
          .doc = doc,
          .base = base,
          .new_ = link_new,
          .dealloc = link_dealloc,
          .traverse = node->tp_traverse,
          .clear = node->tp_clear,
          .methods = methods};
}

}  // namespace

PyMethodDef rebuild_functions[] = {
    {"_rebuild_Link", AX_KW(link_rebuild<&LinkType>), nullptr},
    {"_rebuild_SoftLink", AX_KW(link_rebuild<&SoftLinkType>), nullptr},
    {"_rebuild_ExternalLink", AX_KW(link_rebuild<&ExternalLinkType>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject LinkType, SoftLinkType, ExternalLinkType;

int setup_link(PyObject* module) {
  return ax::add_class(module, &LinkType,
                       link_class("arborix.tether.Link", "Extension class from which all link extensions inherits.",
                                  nodecore_api.NodeType, link_methods));
}

int setup_softlink(PyObject* module) {
  return ax::add_class(module, &SoftLinkType,
                       link_class("arborix.tether.SoftLink", "Extension class representing a soft link.",
                                  &LinkType, softlink_methods));
}

int setup_externallink(PyObject* module) {
  return ax::add_class(module, &ExternalLinkType,
                       link_class("arborix.tether.ExternalLink", "Extension class representing an external link.",
                                  &LinkType, externallink_methods));
}

}  // namespace tether
