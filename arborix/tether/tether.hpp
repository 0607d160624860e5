// Link classes of arborix.tether. A link object is exactly a nodecore Node: `name` is the
// link's name in its parent group and `parent_id` that group's (borrowed) identifier.
#pragma once
#include "nodecore/nodecore.hpp"

namespace tether {

using LinkObject = NodeObject;

extern PyTypeObject LinkType, SoftLinkType, ExternalLinkType;

// Python-visible methods of each class and the module functions (links.cpp).
extern PyMethodDef link_methods[];
extern PyMethodDef softlink_methods[];
extern PyMethodDef externallink_methods[];
extern PyMethodDef module_functions[];

// Bound from toolbelt at start-up.
extern PyObject* (*cstr_to_pystr)(const char*);

// Constants built at start-up, alive for the process.
extern PyObject* zero_one;  // (0, 1): an external link's object info

}  // namespace tether
