// recency start-up: the five cache classes with their method tables, the globals the
// classes read at run time, and NodeCache's marker.
#include "numpy_api.hpp"
#include "recency.hpp"

namespace recency {

namespace {

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  // Classes, in publication order: the subclasses' tables start with BaseCache's slots.
  if (setup_nodecache(m) < 0 || setup_basecache(m) < 0 || setup_objectnode(m) < 0 ||
      setup_objectcache(m) < 0 || setup_numcache(m) < 0)
    return -1;
  // Module names are looked for inside the package first.
  if (ax::import_as(m, "sys", "sys") < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "parameters",
                       {"DISABLE_EVERY_CYCLES", "ENABLE_EVERY_CYCLES", "LOWEST_HIT_RATIO"}) < 0)
    return -1;
  if (ax::import_numpy() < 0) return -1;
  return setup_pop_marker(m);
}

}  // namespace
}  // namespace recency

AX_MODULE(recency, recency::body,
          "Least-recently-used caches of nodes, Python objects and numeric rows.")
