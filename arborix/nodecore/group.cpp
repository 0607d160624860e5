// Node and Group: binding to the parent, deletion, object information, group creation and
// opening, child classification and listing, child attributes, flush, close and moves.
#include <cstdlib>
#include <cstring>

#include "H5ATTR.h"
#include "internal.hpp"
#include "utils.h"

namespace nodecore {

#if H5_VERSION_GE(1, 12, 0)
using objinfo_t = H5O_info1_t;
#else
using objinfo_t = H5O_info_t;
#endif

PyObject* string_attr_value(const char* data, Py_ssize_t len, int cset) {
  ax::Ref np(ax::global("np"));
  if (!np) return nullptr;
  if (cset == H5T_CSET_UTF8) {
    ax::Ref text(len > 0 ? str_from(data, len) : PyUnicode_FromStringAndSize("", 0));
    return text ? PyObject_CallMethod(np.get(), "str_", "O", text.get()) : nullptr;
  }
  while (len > 0 && data[len - 1] == '\0') len--;
  ax::Ref raw(PyBytes_FromStringAndSize(len > 0 ? data : "", len));
  return raw ? PyObject_CallMethod(np.get(), "bytes_", "O", raw.get()) : nullptr;
}

PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name) {
  if (H5ATTRfind_attribute(node_id, attr_name) == 0) Py_RETURN_NONE;
  // Only a scalar string fits the reader's buffer; anything else is not such an attribute.
  hid_t type_id = -1;
  H5T_class_t cls;
  size_t size;
  int rank;
  if (H5ATTRget_type_ndims(node_id, attr_name, &type_id, &cls, &size, &rank) < 0)
    return ax::raise_h5("Can't get type info on attribute %s", attr_name);
  H5Tclose(type_id);
  if (cls != H5T_STRING || rank != 0) Py_RETURN_NONE;
  char* data = nullptr;
  int cset = default_cset;
  int64_t len = H5ATTRget_attribute_string(node_id, attr_name, &data, &cset);
  if (len < 0) {
    free(data);
    return ax::raise_h5("Can't read attribute %s", attr_name);
  }
  // An unwritten variable-length string comes back as no text at all.
  PyObject* v = string_attr_value(data ? data : "", data ? (Py_ssize_t)len : 0, cset);
  free(data);
  return v;
}

namespace {

const char* bytes_of(const ax::Ref& b) { return PyBytes_AS_STRING(b.get()); }

// ---- Node -------------------------------------------------------------------------------

PyObject* node_g_new(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"where", "name", "init", nullptr};
  PyObject *where, *name, *init;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_g_new", (char**)kwlist, &where, &name, &init))
    return nullptr;
  NodeObject* n = (NodeObject*)self;
  Py_SETREF(n->name, Py_NewRef(name));
  hid_t pid;
  if (!get_hid_attr(where, "_v_objectid", &pid)) return nullptr;
  n->parent_id = pid;
  Py_RETURN_NONE;
}

PyObject* node_g_delete(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"parent", nullptr};
  PyObject* parent;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_g_delete", (char**)kwlist, &parent)) return nullptr;
  NodeObject* n = (NodeObject*)self;
  ax::Ref enc = ax::encode_utf8(n->name);
  if (!enc) return nullptr;
  hid_t pid;
  if (!get_hid_attr(parent, "_v_objectid", &pid)) return nullptr;
  herr_t rc = H5Ldelete(pid, bytes_of(enc), H5P_DEFAULT);
  if (rc < 0) return ax::raise_h5("problems deleting the node ``%S``", n->name);
  return PyLong_FromLong(rc);
}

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

PyObject* make_named(const char* cls, const char* fmt, ...) {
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
  return make_named("ObjInfo", "(KI)", (unsigned long long)info.addr, (unsigned)info.rc);
}

PyObject* node_get_obj_timestamps(PyObject* self, PyObject*) {
  objinfo_t info;
  if (!obj_info(self, &info)) return nullptr;
  return make_named("ObjTimestamps", "(LLLL)", (long long)info.atime, (long long)info.mtime,
                    (long long)info.ctime, (long long)info.btime);
}

// ---- Group ------------------------------------------------------------------------------

GroupObject* G(PyObject* o) { return (GroupObject*)o; }

PyObject* group_g_create(PyObject* self, PyObject*) {
  PyObject* name = G(self)->base.name;
  ax::Ref enc = ax::encode_utf8(name);
  if (!enc) return nullptr;
  hid_t id = H5Gcreate2(G(self)->base.parent_id, bytes_of(enc), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (id < 0) return ax::raise_h5("Can't create the group %S.", name);
  G(self)->group_id = id;
  return ax::from_hid(id);
}

PyObject* group_g_open(PyObject* self, PyObject*) {
  PyObject* name = G(self)->base.name;
  ax::Ref enc = ax::encode_utf8(name);
  if (!enc) return nullptr;
  hid_t id = H5Gopen2(G(self)->base.parent_id, bytes_of(enc), H5P_DEFAULT);
  if (id < 0) return ax::raise_h5("Can't open the group: '%S'.", name);
  G(self)->group_id = id;
  return ax::from_hid(id);
}

const char* classify(hid_t group, const char* name) {
  int ltype = get_linkinfo(group, name);
  switch (ltype) {
    case -2:
    case -1:
      return "NoSuchNode";
    case H5L_TYPE_SOFT:
      return "SoftLink";
    case H5L_TYPE_EXTERNAL:
      return "ExternalLink";
    case H5L_TYPE_HARD:
      switch (get_objinfo(group, name)) {
        case -2:
          return "NoSuchNode";
        case H5G_GROUP:
          return "Group";
        case H5G_DATASET:
          return "Leaf";
        case H5G_TYPE:
          return "NamedType";
        default:
          return "Unknown";
      }
    default:
      return "Unknown";
  }
}

PyObject* group_g_get_objinfo(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"h5name", nullptr};
  PyObject* h5name;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_g_get_objinfo", (char**)kwlist, &h5name)) return nullptr;
  ax::Ref enc = ax::encode_utf8(h5name);
  if (!enc) return nullptr;
  return PyUnicode_FromString(classify(G(self)->group_id, bytes_of(enc)));
}

PyObject* group_g_list_group(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"parent", nullptr};
  PyObject* parent;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_g_list_group", (char**)kwlist, &parent)) return nullptr;
  ax::Ref enc = ax::encode_utf8(G(self)->base.name);
  if (!enc) return nullptr;
  hid_t pid, own;
  if (!get_hid_attr(parent, "_v_objectid", &pid) || !get_hid_attr(self, "_v_objectid", &own))
    return nullptr;
  return Giterate(pid, own, bytes_of(enc));
}

template <hid_t (*Open)(hid_t, const char*, hid_t), herr_t (*Close)(hid_t)>
PyObject* child_attr(PyObject* self, PyObject* child, PyObject* attr) {
  ax::Ref cenc = ax::encode_utf8(child);
  if (!cenc) return nullptr;
  ax::Ref aenc = ax::encode_utf8(attr);
  if (!aenc) return nullptr;
  hid_t id = Open(G(self)->group_id, bytes_of(cenc), H5P_DEFAULT);
  if (id < 0) {
    ax::Ref path(PyObject_GetAttrString(self, "_v_pathname"));
    ax::Ref cs(PyObject_Str(child));
    ax::Ref ps(path ? PyObject_Str(path.get()) : nullptr);
    if (!cs || !ps) return nullptr;
    return ax::raise_h5("Non-existing node ``%U`` under ``%U``", cs.get(), ps.get());
  }
  PyObject* v = get_attribute_string_or_none(id, bytes_of(aenc));
  Close(id);
  return v;
}

hid_t open_group(hid_t loc, const char* name, hid_t apl) { return H5Gopen2(loc, name, apl); }
hid_t open_dataset(hid_t loc, const char* name, hid_t apl) { return H5Dopen2(loc, name, apl); }

PyObject* group_g_get_gchild_attr(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"group_name", "attr_name", nullptr};
  PyObject *child, *attr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_get_gchild_attr", (char**)kwlist, &child, &attr))
    return nullptr;
  return child_attr<open_group, H5Gclose>(self, child, attr);
}

PyObject* group_g_get_lchild_attr(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"leaf_name", "attr_name", nullptr};
  PyObject *child, *attr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_get_lchild_attr", (char**)kwlist, &child, &attr))
    return nullptr;
  return child_attr<open_dataset, H5Dclose>(self, child, attr);
}

PyObject* group_g_flush_group(PyObject* self, PyObject*) {
  H5Fflush(G(self)->group_id, H5F_SCOPE_GLOBAL);
  Py_RETURN_NONE;
}

PyObject* group_g_close_group(PyObject* self, PyObject*) {
  if (H5Gclose(G(self)->group_id) < 0)
    return ax::raise_h5("Problems closing the Group %S", G(self)->base.name);
  G(self)->group_id = 0;
  Py_RETURN_NONE;
}

PyObject* group_g_move_node(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"oldparent", "oldname", "newparent", "newname", "oldpathname",
                                 "newpathname", nullptr};
  PyObject *op, *on, *np_, *nn, *opath, *npath;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOO:_g_move_node", (char**)kwlist, &op, &on, &np_,
                                   &nn, &opath, &npath))
    return nullptr;
  hid_t oldparent, newparent;
  if (!ax::to_hid(op, &oldparent) || !ax::to_hid(np_, &newparent)) return nullptr;
  ax::Ref oenc = ax::encode_utf8(on);
  if (!oenc) return nullptr;
  ax::Ref nenc = ax::encode_utf8(nn);
  if (!nenc) return nullptr;
  herr_t rc = H5Lmove(oldparent, bytes_of(oenc), newparent, bytes_of(nenc), H5P_DEFAULT, H5P_DEFAULT);
  if (rc < 0) {
    ax::Ref a(PyObject_Str(opath)), b(PyObject_Str(npath));
    if (!a || !b) return nullptr;
    return ax::raise_h5("Problems moving the node %U to %U", a.get(), b.get());
  }
  return PyLong_FromLong(rc);
}

#define KW(f) (PyCFunction)(void (*)(void))(f), METH_VARARGS | METH_KEYWORDS

}  // namespace

PyMethodDef node_methods[] = {
    {"_g_new", KW(node_g_new), nullptr},
    {"_g_delete", KW(node_g_delete), nullptr},
    {"_get_obj_info", node_get_obj_info, METH_NOARGS, nullptr},
    {"_get_obj_timestamps", node_get_obj_timestamps, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef group_methods[] = {
    {"_g_create", group_g_create, METH_NOARGS, nullptr},
    {"_g_open", group_g_open, METH_NOARGS, nullptr},
    {"_g_get_objinfo", KW(group_g_get_objinfo),
     "Check whether 'name' is a children of 'self' and return its type."},
    {"_g_list_group", KW(group_g_list_group),
     "Return a tuple with the groups and the leaves hanging from self."},
    {"_g_get_gchild_attr", KW(group_g_get_gchild_attr),
     "Return an attribute of a child `Group`.\n\nIf the attribute does not exist, ``None`` is returned."},
    {"_g_get_lchild_attr", KW(group_g_get_lchild_attr),
     "Return an attribute of a child `Leaf`.\n\nIf the attribute does not exist, ``None`` is returned."},
    {"_g_flush_group", group_g_flush_group, METH_NOARGS, nullptr},
    {"_g_close_group", group_g_close_group, METH_NOARGS, nullptr},
    {"_g_move_node", KW(group_g_move_node), nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace nodecore
