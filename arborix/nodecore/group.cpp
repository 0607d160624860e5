// Group: creation and opening, child classification and listing, child attributes, flush,
// close and moves; and the readers of scalar string attributes that Group and AttributeSet
// share.
#include <cstdlib>
#include <cstring>

#include "H5ATTR.h"
#include "datasets.hpp"
#include "lifecycle.hpp"
#include "object_keys.h"
#include "tracked_driver.h"
#include "utils.h"

namespace nodecore {

// Text in the UTF-8 character set becomes a numpy str_, anything else a numpy bytes_; only the
// bytes branch strips trailing NULs, so "ab\0\0" with len 4 gives bytes_(b"ab"), and an all-NUL or
// empty value gives bytes_(b"").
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

// Returns None when the attribute is absent or is not a scalar string, and raises only when its
// type can't be queried or its value can't be read.
PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name) {
  if (H5ATTRfind_attribute(node_id, attr_name) == 0) Py_RETURN_NONE;
  // Only a scalar string fits the reader's buffer; anything else is not such an attribute.
  hid_t type_id = -1;
  H5T_class_t cls;
  size_t size;
  int rank;
  if (H5ATTRget_type_ndims(node_id, attr_name, &type_id, &cls, &size, &rank) < 0)
    return ax::raise_h5("Can't get type info on attribute %s", attr_name);
  // Only the class and rank are needed, so the type is closed at once and no later return can
  // leave it open.
  H5Tclose(type_id);
  if (cls != H5T_STRING || rank != 0) Py_RETURN_NONE;
  char* data = nullptr;
  // The reader may replace this with the attribute's own character set, which then picks str_ or
  // bytes_ in string_attr_value.
  int cset = default_cset;
  int64_t len = H5ATTRget_attribute_string(node_id, attr_name, &data, &cset);
  if (len < 0) {
    // The reader may have allocated before failing; free of a null pointer does nothing, so this
    // is harmless either way.
    free(data);
    return ax::raise_h5("Can't read attribute %s", attr_name);
  }
  // An unwritten variable-length string comes back as no text at all.
  PyObject* v = string_attr_value(data ? data : "", data ? (Py_ssize_t)len : 0, cset);
  free(data);
  return v;
}

namespace {

// The pointer is borrowed from the bytes object, so each caller keeps its Ref alive across the
// HDF5 call that uses it.
const char* bytes_of(const ax::Ref& b) { return PyBytes_AS_STRING(b.get()); }

GroupObject* G(PyObject* o) { return (GroupObject*)o; }

// Creates the group under parent_id from the encoded name and stores the new id in group_id; on
// failure group_id is left as it was and an HDF5 error is raised.
PyObject* group_g_create(PyObject* self, PyObject*) {
  PyObject* name = G(self)->base.name;
  ax::Ref enc = ax::encode_name(name);
  if (!enc) return nullptr;
  ax_note_writes(G(self)->base.parent_id);
  hid_t id = H5Gcreate2(G(self)->base.parent_id, bytes_of(enc), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (id < 0) return ax::raise_h5("Can't create the group %S.", name);
  G(self)->group_id = id;
  return ax::from_hid(id);
}

// Same as _g_create but opens an existing group, and the error message quotes the name.
PyObject* group_g_open(PyObject* self, PyObject*) {
  PyObject* name = G(self)->base.name;
  ax::Ref enc = ax::encode_name(name);
  if (!enc) return nullptr;
  hid_t id = H5Gopen2(G(self)->base.parent_id, bytes_of(enc), H5P_DEFAULT);
  if (id < 0) return ax::raise_h5("Can't open the group: '%S'.", name);
  G(self)->group_id = id;
  return ax::from_hid(id);
}

// Link type is checked first, so a soft or external link is named without following it; only a
// hard link is resolved to its object type, e.g. a hard link to a dataset gives "Leaf". Both
// negative results of get_linkinfo, and -2 from get_objinfo, mean "NoSuchNode"; any other value
// gives "Unknown".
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

// Returns the classify result as a Python str for the child named h5name.
PyObject* group_g_get_objinfo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* h5name;
  if (!ax::parse_args("_g_get_objinfo", args, nargs, kwnames, {"h5name"}, 1, &h5name)) return nullptr;
  ax::Ref enc = ax::encode_name(h5name);
  if (!enc) return nullptr;
  return PyUnicode_FromString(classify(G(self)->group_id, bytes_of(enc)));
}

// Whether the hard link `h5name` (a path from this group) leads to the stored object that
// `node` holds open, in this group's file: another File of the path, or another name of a
// group on it, may have moved or removed what a node was found at, or made another there.
PyObject* group_g_leads_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_leads_to", args, nargs, kwnames, {"h5name", "node"}, 2, a)) return nullptr;
  ax::Ref enc = ax::encode_name(a[0]);
  if (!enc) return nullptr;
  uint64_t file, addr, node_file, node_addr;
  // A node with no open id, a key that can't be read, or a node in another file gives False
  // without raising.
  const hid_t held = node_object_id(a[1]);
  if (held <= 0 || ax_object_key(held, &node_file, &node_addr) < 0 ||
      ax_object_key(G(self)->group_id, &file, &addr) < 0 || file != node_file)
    Py_RETURN_FALSE;
  ax_linkinfo_t info;
  herr_t rc;
  {
    // The link may no longer exist, so HDF5's error output is kept quiet and a failed lookup just
    // yields False.
    ax::QuietErrors quiet;
#if H5_VERSION_GE(1, 12, 0)
    rc = H5Lget_info1(G(self)->group_id, bytes_of(enc), &info, H5P_DEFAULT);
#else
    rc = H5Lget_info(G(self)->group_id, bytes_of(enc), &info, H5P_DEFAULT);
#endif
  }
  // True only when the lookup worked, the link is hard, and its address equals the one the node's
  // own id reports.
  return PyBool_FromLong(rc >= 0 && info.type == H5L_TYPE_HARD && info.u.address == node_addr);
}

PyObject* group_g_list_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parent;
  if (!ax::parse_args("_g_list_group", args, nargs, kwnames, {"parent"}, 1, &parent)) return nullptr;
  // The group lists itself, through its own identifier: its name under `parent` leads to
  // another group once another File (or another name of a group above) moved or removed it.
  hid_t own;
  // Reads the group's own id from _v_objectid; a missing or bad value raises and returns nullptr.
  if (!get_hid_attr(self, "_v_objectid", &own)) return nullptr;
  return Giterate(own, own, ".");
}

// Opens the child with Open, reads a scalar string attribute (or None), then closes it with Close;
// a child that can't be opened raises with the child and this group's _v_pathname in the message.
template <hid_t (*Open)(hid_t, const char*, hid_t), herr_t (*Close)(hid_t)>
PyObject* child_attr(PyObject* self, PyObject* child, PyObject* attr) {
  ax::Ref cenc = ax::encode_name(child);
  if (!cenc) return nullptr;
  ax::Ref aenc = ax::encode_name(attr);
  if (!aenc) return nullptr;
  hid_t id = Open(G(self)->group_id, bytes_of(cenc), H5P_DEFAULT);
  if (id < 0) {
    ax::Ref path(PyObject_GetAttrString(self, "_v_pathname"));
    ax::Ref cs(PyObject_Str(child));
    ax::Ref ps(path ? PyObject_Str(path.get()) : nullptr);
    // If either text can't be made, that Python error is returned instead of the HDF5 one.
    if (!cs || !ps) return nullptr;
    return ax::raise_h5("Non-existing node ``%U`` under ``%U``", cs.get(), ps.get());
  }
  PyObject* v = get_attribute_string_or_none(id, bytes_of(aenc));
  // Close runs whether or not the read raised, so the child's id never stays open.
  Close(id);
  return v;
}

// Plain functions with the three-argument signature the Open template parameter expects.
hid_t open_group(hid_t loc, const char* name, hid_t apl) { return H5Gopen2(loc, name, apl); }
hid_t open_dataset(hid_t loc, const char* name, hid_t apl) { return H5Dopen2(loc, name, apl); }

PyObject* group_g_get_gchild_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_get_gchild_attr", args, nargs, kwnames, {"group_name", "attr_name"}, 2, a))
    return nullptr;
  return child_attr<open_group, H5Gclose>(self, a[0], a[1]);
}

PyObject* group_g_get_lchild_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_get_lchild_attr", args, nargs, kwnames, {"leaf_name", "attr_name"}, 2, a))
    return nullptr;
  return child_attr<open_dataset, close_dataset>(self, a[0], a[1]);
}

// Flushes the whole file the group belongs to; a lost-data outcome raises without an HDF5
// backtrace and appends kLostData to the message.
PyObject* group_g_flush_group(PyObject* self, PyObject*) {
  switch (flush_file(G(self)->group_id, H5F_SCOPE_GLOBAL)) {
    case Flushed::kFailed:
      return ax::raise_h5("Problems flushing the Group %S", G(self)->base.name);
    case Flushed::kLost:
      return ax::raise_h5_nobt("Problems flushing the Group %S%s", G(self)->base.name, kLostData);
    case Flushed::kWritten:
      break;
  }
  Py_RETURN_NONE;
}

PyObject* group_g_close_group(PyObject* self, PyObject*) {
  if (H5Gclose(G(self)->group_id) < 0)
    return ax::raise_h5("Problems closing the Group %S", G(self)->base.name);
  // Reset only after a successful close; on failure the old id stays in group_id.
  G(self)->group_id = 0;
  Py_RETURN_NONE;
}

// Moves the link oldname under oldparent to newname under newparent; both parents arrive as ids,
// and the path names serve only for the error message.
PyObject* group_g_move_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!ax::parse_args("_g_move_node", args, nargs, kwnames,
                      {"oldparent", "oldname", "newparent", "newname", "oldpathname", "newpathname"}, 6, a))
    return nullptr;
  PyObject *op = a[0], *on = a[1], *np_ = a[2], *nn = a[3], *opath = a[4], *npath = a[5];
  hid_t oldparent, newparent;
  if (!ax::to_hid(op, &oldparent) || !ax::to_hid(np_, &newparent)) return nullptr;
  ax::Ref oenc = ax::encode_name(on);
  if (!oenc) return nullptr;
  ax::Ref nenc = ax::encode_name(nn);
  if (!nenc) return nullptr;
  // Only the destination parent is passed to ax_note_writes before the move.
  ax_note_writes(newparent);
  herr_t rc = H5Lmove(oldparent, bytes_of(oenc), newparent, bytes_of(nenc), H5P_DEFAULT, H5P_DEFAULT);
  if (rc < 0) {
    ax::Ref a(PyObject_Str(opath)), b(PyObject_Str(npath));
    if (!a || !b) return nullptr;
    return ax::raise_h5("Problems moving the node %U to %U", a.get(), b.get());
  }
  // H5Lmove returned a non-negative code here, which is handed back as a Python int.
  return PyLong_FromLong(rc);
}

// Fast-call methods use AX_KW, the rest AX_NOARGS; the all-null entry ends the table.
PyMethodDef group_methods[] = {
    {"_g_create", AX_NOARGS(group_g_create), nullptr},
    {"_g_open", AX_NOARGS(group_g_open), nullptr},
    {"_g_get_objinfo", AX_KW(group_g_get_objinfo),
     "Check whether 'name' is a children of 'self' and return its type."},
    {"_g_leads_to", AX_KW(group_g_leads_to),
     "Whether the hard link 'h5name' (a path from this group) leads to the stored object 'node' holds open."},
    {"_g_list_group", AX_KW(group_g_list_group),
     "Return a tuple with the groups and the leaves hanging from self."},
    {"_g_get_gchild_attr", AX_KW(group_g_get_gchild_attr),
     "Return an attribute of a child `Group`.\n\nIf the attribute does not exist, ``None`` is returned."},
    {"_g_get_lchild_attr", AX_KW(group_g_get_lchild_attr),
     "Return an attribute of a child `Leaf`.\n\nIf the attribute does not exist, ``None`` is returned."},
    {"_g_flush_group", AX_NOARGS(group_g_flush_group), nullptr},
    {"_g_close_group", AX_NOARGS(group_g_close_group), nullptr},
    {"_g_move_node", AX_KW(group_g_move_node), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Each entry pairs a flag with a field offset: the two id fields are marked true, the name false.
constexpr PickleField kGroupFields[] = {{true, offsetof(GroupObject, group_id)},
                                        {false, offsetof(NodeObject, name)},
                                        {true, offsetof(NodeObject, parent_id)}};
// The count 3 must match the number of entries in kGroupFields.
constexpr PickleSpec kGroupPickle{kGroupFields, 3, true};

}  // namespace

PyTypeObject GroupType;

// Registers Group as a subtype of NodeType sharing its allocation, deallocation and GC hooks, then
// installs pickling from kGroupPickle; a failed registration returns -1 before pickling is
// touched.
int setup_group(PyObject* module) {
  if (ax::add_class(module, &GroupType,
                    {.name = "arborix.nodecore.Group",
                     .size = sizeof(GroupObject),
                     .base = &NodeType,
                     .new_ = named_new<NodeObject>,
                     .dealloc = node_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = group_methods}) < 0)
    return -1;
  return install_pickling(&GroupType, pickling_methods<kGroupPickle>);
}

}  // namespace nodecore
