// Link classes of arborix.tether. A link object is exactly a nodecore Node: `name` is the
// link's name in its parent group and `parent_id` that group's (borrowed) identifier.
#pragma once
#include "nodecore/nodecore.hpp"

namespace tether {

using LinkObject = NodeObject;

extern PyTypeObject LinkType, SoftLinkType, ExternalLinkType;

// The classes of nodecore tether is built against (imported at start-up).
extern nodecore::Api nodecore_api;

// Bound from toolbelt at start-up.
extern PyObject* (*cstr_to_pystr)(const char*);

// Constants built at start-up, alive for the process.
extern PyObject* zero_one;  // (0, 1): an external link's object info

// The link classes' file ends with their descriptions and the steps that create them; the
// start-up calls them in this order, once Node is imported.
int setup_link(PyObject* module);
int setup_softlink(PyObject* module);
int setup_externallink(PyObject* module);

// Module functions, added by the start-up in this order.
extern PyMethodDef link_functions[];     // functions.cpp: _get_link_class, _g_create_hard_link
extern PyMethodDef rebuild_functions[];  // links.cpp: rebuild unpickled links

// Names handed to HDF5 (links.cpp).
// `o.encode("utf-8")` as a C name (ax::encode_name); `holder` keeps the bytes alive.
const char* encode(PyObject* o, ax::Ref& holder);
// The HDF5 identifier held by attribute `attr` of `obj`.
bool hid_attr(PyObject* obj, const char* attr, hid_t* out);

// Link information for `name` at `loc`; false when HDF5 refuses.
#if H5_VERSION_GE(1, 12, 0)
using linfo_t = H5L_info1_t;
inline bool link_info(hid_t loc, const char* name, linfo_t* info) {
  return H5Lget_info1(loc, name, info, H5P_DEFAULT) >= 0;
}
#else
using linfo_t = H5L_info_t;
inline bool link_info(hid_t loc, const char* name, linfo_t* info) {
  return H5Lget_info(loc, name, info, H5P_DEFAULT) >= 0;
}
#endif

}  // namespace tether
