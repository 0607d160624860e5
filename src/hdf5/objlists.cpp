// Utilities that hand interpreter objects back: listings, filter descriptions, shapes and
// the library version. Called with the interpreter lock held; every interpreter result is
// tested, and a failure comes back as NULL with the exception set.
//
// HDF5 runs the listing callbacks holding its own lock (the library is built thread-safe).
// An interpreter object made there may start a garbage collection, whose callbacks and
// finalisers may let the interpreter lock go to a thread that then waits for HDF5's lock,
// while this one waits for the interpreter's: the callbacks gather plain names, and the
// lists are made once HDF5 has returned.
#include "pyglue.hpp"  // Python.h first

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "h5handle.hpp"
#include "utils.h"

namespace {

// Names stored in files are not always valid UTF-8: undecodable bytes become lone
// surrogates, so a listing never fails on them and distinct names stay distinct.
PyObject* name_to_str(const char* name) {
  if (!name) name = "";
  return PyUnicode_DecodeUTF8(name, (Py_ssize_t)std::strlen(name), "surrogateescape");
}

using Names = std::vector<std::string>;

// Gathers a name inside a callback; false when memory ran out (no exception may cross HDF5).
bool gather(Names& names, const char* name) {
  try {
    names.emplace_back(name ? name : "");
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The names as a new list of str.
PyObject* names_list(const Names& names) {
  ax::Ref l(PyList_New((Py_ssize_t)names.size()));
  if (!l) return nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    PyObject* s = name_to_str(names[i].c_str());
    if (!s) return nullptr;
    PyList_SET_ITEM(l.get(), (Py_ssize_t)i, s);
  }
  return l.release();
}

struct ChildNames {
  Names names[4];  // groups, leaves, links, unknown
  bool failed = false;
};

struct AttrNames {
  Names names;
  bool failed = false;
};

}  // namespace

extern "C" {

PyObject* getHDF5VersionInfo(void) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d", H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);
  long binver = H5_VERS_MAJOR * 65536L + H5_VERS_MINOR * 256L + H5_VERS_RELEASE;
  return Py_BuildValue("(ls)", binver, text);
}

PyObject* createNamesList(char* buffer[], int nelements) {
  if (nelements < 0) nelements = 0;
  ax::Ref l(PyList_New(nelements));
  if (!l) return nullptr;
  for (int i = 0; i < nelements; i++) {
    PyObject* s = name_to_str(buffer[i]);
    if (!s) return nullptr;
    PyList_SET_ITEM(l.get(), i, s);
  }
  return l.release();
}

PyObject* createNamesTuple(char* buffer[], int nelements) {
  ax::Ref l(createNamesList(buffer, nelements));
  return l ? PyList_AsTuple(l.get()) : nullptr;
}

PyObject* get_filter_names(hid_t loc_id, const char* dset_name) {
  ax::DsetH dset(H5Dopen2(loc_id, dset_name, H5P_DEFAULT));
  if (!dset) Py_RETURN_NONE;
  ax::PlistH dcpl(H5Dget_create_plist(dset.get()));
  if (!dcpl || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) Py_RETURN_NONE;
  int nfilters = H5Pget_nfilters(dcpl.get());
  if (nfilters < 0) Py_RETURN_NONE;
  ax::Ref filters(PyDict_New());
  if (!filters) return nullptr;
  for (int i = 0; i < nfilters; i++) {
    enum { kMaxValues = 20 };
    unsigned values[kMaxValues];
    size_t nvalues = kMaxValues;
    unsigned flags;
    char name[256];
    name[0] = '\0';
    if (H5Pget_filter2(dcpl.get(), (unsigned)i, &flags, &nvalues, values, sizeof name, name,
                       nullptr) < 0)
      Py_RETURN_NONE;
    name[sizeof name - 1] = '\0';
    // HDF5 reports how many values the filter has, which may exceed what it copied.
    if (nvalues > kMaxValues) nvalues = kMaxValues;
    ax::Ref tuple(PyTuple_New((Py_ssize_t)nvalues));
    if (!tuple) return nullptr;
    for (size_t j = 0; j < nvalues; j++) {
      PyObject* v = PyLong_FromUnsignedLong(values[j]);
      if (!v) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), (Py_ssize_t)j, v);
    }
    ax::Ref key(name_to_str(name));
    if (!key || PyDict_SetItem(filters.get(), key.get(), tuple.get()) < 0) return nullptr;
  }
  return filters.release();
}

herr_t litercb(hid_t loc_id, const char* name, const ax_linkinfo_t* linfo, void* data) {
  auto* out = static_cast<ChildNames*>(data);
  enum { kGroups, kLeaves, kLinks, kUnknown };
  int which;
  switch (linfo->type) {
    case H5L_TYPE_HARD: {
      // Only the object's type is needed: the basic header fields are much cheaper to read
      // than the full status, which matters for groups with many children.
#if H5_VERSION_GE(1, 12, 0)
      H5O_info2_t oinfo;
      if (H5Oget_info_by_name3(loc_id, name, &oinfo, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return -1;
#else
      H5O_info_t oinfo;
      if (H5Oget_info_by_name2(loc_id, name, &oinfo, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return -1;
#endif
      switch (oinfo.type) {
        case H5O_TYPE_GROUP:
          which = kGroups;
          break;
        case H5O_TYPE_DATASET:
          which = kLeaves;
          break;
        case H5O_TYPE_NAMED_DATATYPE:
          return 0;  // named datatypes are not listed
        default:
          which = kUnknown;
      }
      break;
    }
    case H5L_TYPE_SOFT:
    case H5L_TYPE_EXTERNAL:
      which = kLinks;
      break;
    default:
      which = kUnknown;
  }
  if (!gather(out->names[which], name)) {
    out->failed = true;
    return -1;
  }
  return 0;
}

PyObject* Giterate(hid_t parent_id, hid_t /*loc_id*/, const char* name) {
  ChildNames state;
  hsize_t idx = 0;
#if H5_VERSION_GE(1, 12, 0)
  H5Literate_by_name1(parent_id, name, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, litercb, &state,
                      H5P_DEFAULT);
#else
  H5Literate_by_name(parent_id, name, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, litercb, &state,
                     H5P_DEFAULT);
#endif
  if (state.failed) return PyErr_NoMemory();
  ax::Ref lists[4];
  for (int i = 0; i < 4; i++) {
    lists[i] = ax::Ref(names_list(state.names[i]));
    if (!lists[i]) return nullptr;
  }
  return PyTuple_Pack(4, lists[0].get(), lists[1].get(), lists[2].get(), lists[3].get());
}

herr_t attrlistcb(hid_t /*loc_id*/, const char* name, const H5A_info_t* /*ainfo*/, void* data) {
  auto* out = static_cast<AttrNames*>(data);
  if (!gather(out->names, name)) {
    out->failed = true;
    return -1;
  }
  return 0;
}

PyObject* Aiterate(hid_t loc_id) {
  AttrNames state;
  hsize_t idx = 0;
  H5Aiterate2(loc_id, H5_INDEX_CRT_ORDER, H5_ITER_NATIVE, &idx, attrlistcb, &state);
  if (state.failed) return PyErr_NoMemory();
  return names_list(state.names);
}

PyObject* H5UIget_info(hid_t loc_id, const char* dset_name, char* byteorder) {
  ax::DsetH dset(H5Dopen2(loc_id, dset_name, H5P_DEFAULT));
  if (!dset) Py_RETURN_NONE;
  ax::TypeH type(H5Dget_type(dset.get()));
  if (!type) Py_RETURN_NONE;
  H5T_class_t cls = H5Tget_class(type.get());
  if (cls == H5T_NO_CLASS) Py_RETURN_NONE;
  ax::SpaceH space(H5Dget_space(dset.get()));
  if (!space) Py_RETURN_NONE;
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0 || rank > H5S_MAX_RANK) Py_RETURN_NONE;
  hsize_t dims[H5S_MAX_RANK];
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) Py_RETURN_NONE;
  ax::Ref shape(PyTuple_New(rank));
  if (!shape) return nullptr;
  for (int i = 0; i < rank; i++) {
    PyObject* v = PyLong_FromUnsignedLongLong(dims[i]);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(shape.get(), i, v);
  }
  if (!space.reset()) Py_RETURN_NONE;
  switch (cls) {
    case H5T_INTEGER:
    case H5T_FLOAT:
    case H5T_TIME:
    case H5T_BITFIELD:
    case H5T_ENUM: {
      H5T_order_t order = H5Tget_order(type.get());
      if (order == H5T_ORDER_BE) {
        std::strcpy(byteorder, "big");
      } else if (order == H5T_ORDER_LE) {
        std::strcpy(byteorder, "little");
      } else {
        std::fprintf(stderr, "Error: unsupported byteorder: %d\n", (int)order);
        Py_RETURN_NONE;
      }
      break;
    }
    default:
      std::strcpy(byteorder, "irrelevant");
  }
  return shape.release();
}

}  // extern "C"
