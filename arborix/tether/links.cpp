// Link methods and module functions: soft, external and hard links created, read and
// copied through HDF5's link interface with default property lists. Nothing is held open;
// the only identifier used, parent_id, belongs to the parent group.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "convert.hpp"
#include "tether.hpp"

namespace tether {

namespace {

LinkObject* L(PyObject* o) { return (LinkObject*)o; }

// A NUL-terminated name for HDF5. A name with a NUL inside would silently stand for a
// shorter one, so it is refused.
const char* c_name(PyObject* bytes) {
  const char* s = PyBytes_AS_STRING(bytes);
  if (strlen(s) != (size_t)PyBytes_GET_SIZE(bytes)) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  return s;
}

// `o.encode("utf-8")` as a C name; `holder` keeps the bytes alive.
const char* encode(PyObject* o, ax::Ref& holder) {
  holder = ax::encode_utf8(o);
  return holder ? c_name(holder.get()) : nullptr;
}

// A file name as the file system knows it (its encoding with surrogate escapes), for HDF5
// opens the target file by these bytes; `holder` keeps them alive. Names that are not str
// are encoded as the other names are.
const char* encode_file(PyObject* o, ax::Ref& holder) {
  if (!PyUnicode_Check(o)) return encode(o, holder);
  ax::Ref sys(PyImport_ImportModule("sys"));
  holder = sys ? ax::encode_fsname(o, sys.get()) : ax::Ref();
  return holder ? c_name(holder.get()) : nullptr;
}

bool hid_attr(PyObject* obj, const char* attr, hid_t* out) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v && ax::to_hid(v.get(), out);
}

// Link information for `name` at `loc`; false when HDF5 refuses.
#if H5_VERSION_GE(1, 12, 0)
using linfo_t = H5L_info1_t;
bool link_info(hid_t loc, const char* name, linfo_t* info) { return H5Lget_info1(loc, name, info, H5P_DEFAULT) >= 0; }
#else
using linfo_t = H5L_info_t;
bool link_info(hid_t loc, const char* name, linfo_t* info) { return H5Lget_info(loc, name, info, H5P_DEFAULT) >= 0; }
#endif

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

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

PyObject* link_g_copy(PyObject* self, PyObject* args, PyObject* kw) {
  // (newparent, newname, recursive, _log=True, **kwargs): only `stats` of kwargs is read.
  static const char* names[] = {"newparent", "newname", "recursive", "_log"};
  PyObject* vals[4] = {nullptr, nullptr, nullptr, Py_True};
  Py_ssize_t npos = PyTuple_GET_SIZE(args);
  if (npos > 4)
    return PyErr_Format(PyExc_TypeError, "_g_copy() takes at most 4 positional arguments (%zd given)", npos);
  for (Py_ssize_t i = 0; i < npos; i++) vals[i] = PyTuple_GET_ITEM(args, i);
  PyObject* stats = Py_None;
  if (kw) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw, &pos, &key, &value)) {
      int matched = -1;
      for (int i = 0; i < 4; i++)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) matched = i;
      if (matched >= 0) {
        if (matched < npos)
          return PyErr_Format(PyExc_TypeError, "_g_copy() got multiple values for argument '%s'", names[matched]);
        vals[matched] = value;
      } else if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "stats") == 0) {
        stats = value;
      }
    }
  }
  for (int i = 0; i < 3; i++)
    if (!vals[i])
      return PyErr_Format(PyExc_TypeError, "_g_copy() missing required argument '%s' (pos %d)", names[i], i + 1);
  PyObject* newparent = vals[0];
  PyObject* newname = vals[1];

  ax::Ref enc_name, enc_newname;
  const char* name = encode(L(self)->name, enc_name);
  if (!name) return nullptr;
  const char* dst = encode(newname, enc_newname);
  if (!dst) return nullptr;
  hid_t newparent_id;
  if (!hid_attr(newparent, "_v_objectid", &newparent_id)) return nullptr;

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

// Exactly two items out of any iterable, with the interpreter's unpacking messages.
bool unpack_two(PyObject* o, ax::Ref* a, ax::Ref* b) {
  ax::Ref it(PyObject_GetIter(o));
  if (!it) return false;
  ax::Ref* slots[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    *slots[i] = ax::Ref(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  ax::Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

PyObject* extlink_g_create(PyObject* self, PyObject*) {
  ax::Ref enc_name, enc_file, enc_path;
  const char* name = encode(L(self)->name, enc_name);
  if (!name) return nullptr;
  ax::Ref pair(PyObject_CallMethod(self, "_get_filename_node", nullptr));
  if (!pair) return nullptr;
  ax::Ref filename, path;
  if (!unpack_two(pair.get(), &filename, &path)) return nullptr;
  const char* cfile = encode_file(filename.get(), enc_file);
  if (!cfile) return nullptr;
  const char* cpath = encode(path.get(), enc_path);
  if (!cpath) return nullptr;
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

// ---- module functions -----------------------------------------------------------------------

PyObject* get_link_class(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"parent_id", "name", nullptr};
  PyObject *pid, *pyname;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_get_link_class", (char**)kwlist, &pid, &pyname)) return nullptr;
  hid_t loc;
  if (!ax::to_hid(pid, &loc)) return nullptr;
  ax::Ref bytes;
  if (PyBytes_Check(pyname)) {
    bytes = ax::Ref::borrow(pyname);
  } else if (PyByteArray_Check(pyname)) {
    bytes = ax::Ref(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(pyname), PyByteArray_GET_SIZE(pyname)));
    if (!bytes) return nullptr;
  } else {
    return PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(pyname)->tp_name);
  }
  const char* name = c_name(bytes.get());
  if (!name) return nullptr;
  linfo_t info;
  if (!link_info(loc, name, &info)) return ax::raise_h5("failed to get info about link");
  const char* cls = info.type == H5L_TYPE_EXTERNAL ? "ExternalLink"
                    : info.type == H5L_TYPE_SOFT   ? "SoftLink"
                                                   : "UnImplemented";
  return PyUnicode_FromString(cls);
}

PyObject* g_create_hard_link(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"parentnode", "name", "targetnode", nullptr};
  PyObject *parentnode, *pyname, *targetnode;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_g_create_hard_link", (char**)kwlist, &parentnode, &pyname,
                                   &targetnode))
    return nullptr;
  if (pyname != Py_None && !PyUnicode_Check(pyname))
    return PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %.200s)", "name",
                        "str", Py_TYPE(pyname)->tp_name);
  ax::Ref enc_name, enc_target;
  const char* name = encode(pyname, enc_name);
  if (!name) return nullptr;
  ax::Ref tname(PyObject_GetAttrString(targetnode, "_v_name"));
  if (!tname) return nullptr;
  const char* target = encode(tname.get(), enc_target);
  if (!target) return nullptr;
  ax::Ref tparent(PyObject_GetAttrString(targetnode, "_v_parent"));
  if (!tparent) return nullptr;
  hid_t target_loc, loc;
  if (!hid_attr(tparent.get(), "_v_objectid", &target_loc) || !hid_attr(parentnode, "_v_objectid", &loc))
    return nullptr;
  if (H5Lcreate_hard(target_loc, target, loc, name, H5P_DEFAULT, H5P_DEFAULT) < 0)
    return ax::raise_h5("failed to create HDF5 hard link");
  Py_RETURN_NONE;
}

#define KW(f) (PyCFunction)(void (*)(void))f, METH_VARARGS | METH_KEYWORDS

}  // namespace

PyMethodDef link_methods[] = {
    {"_g_copy", KW(link_g_copy), "Private part for the _f_copy() method."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef softlink_methods[] = {
    {"_g_create", softlink_g_create, METH_NOARGS, "Create the link in file."},
    {"_g_open", softlink_g_open, METH_NOARGS, "Open the link in file."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef externallink_methods[] = {
    {"_g_create", extlink_g_create, METH_NOARGS, "Create the link in file."},
    {"_g_open", extlink_g_open, METH_NOARGS, "Open the link in file."},
    {"_get_obj_info", extlink_get_obj_info, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef module_functions[] = {
    {"_get_link_class", KW(get_link_class), "Guess the link class."},
    {"_g_create_hard_link", KW(g_create_hard_link), "Create a hard link in the file."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace tether
