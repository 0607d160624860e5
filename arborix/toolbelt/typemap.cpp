// Mapping between HDF5 types, atoms and NumPy dtypes.
#include "toolbelt.hpp"

namespace toolbelt {

int build_lookup_tables(PyObject*) { return 0; }

}  // namespace toolbelt
