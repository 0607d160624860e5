// Control of HDF5's error stack and its automatic printing.
#include "toolbelt.hpp"

namespace toolbelt {

int install_error_control(PyObject*) { return 0; }

}  // namespace toolbelt
