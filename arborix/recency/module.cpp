// recency start-up: the five cache classes with their method tables, the globals the
// classes read at run time, and NodeCache's marker.
#include "numpy_api.hpp"
#include "recency.hpp"

namespace recency {

namespace {

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  // Classes, in publication order; the subclass tables start with BaseCache's slots.
  objectcache_vtab.base = basecache_vtab;
  numcache_vtab.base = basecache_vtab;
  if (ax::add_class(m, &NodeCacheType, &nodecache_vtab) < 0 ||
      ax::add_class(m, &BaseCacheType, &basecache_vtab) < 0 ||
      ax::add_class(m, &ObjectNodeType) < 0 ||
      ax::add_class(m, &ObjectCacheType, &objectcache_vtab) < 0 ||
      ax::add_class(m, &NumCacheType, &numcache_vtab) < 0)
    return -1;
  if (set_init_doc(&NodeCacheType,
                   "Maximum nslots of the cache.\n\n"
                   "    If more than 'nslots' elements are added to the cache,\n"
                   "    the least-recently-used ones will be discarded.\n\n    ") < 0 ||
      set_init_doc(&ObjectCacheType,
                   "Maximum size of the cache.\n\n"
                   "    If more than 'nslots' elements are added to the cache,\n"
                   "    the least-recently-used ones will be discarded.\n\n"
                   "    Parameters:\n"
                   "    nslots - The number of slots in cache\n"
                   "    name - A descriptive name for this cache\n\n    ") < 0)
    return -1;

  // Module names are looked for inside the package first.
  if (ax::import_as(m, "sys", "sys") < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "parameters",
                       {"DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES", "LOWEST_HIT_RATIO"}) < 0)
    return -1;
  if (ax::import_numpy() < 0) return -1;

  // NodeCache.pop's "no default given".
  marker = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
  if (!marker || PyDict_SetItemString(NodeCacheType.tp_dict, "_NodeCache__marker", marker) < 0) return -1;
  PyType_Modified(&NodeCacheType);
  return 0;
}

}  // namespace
}  // namespace recency

AX_MODULE(recency, recency::body, nullptr,
          "Least-recently-used caches of nodes, Python objects and numeric rows.")
