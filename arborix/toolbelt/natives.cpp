// Table of native functions that other modules bind at import.
#include "toolbelt.hpp"

namespace toolbelt {

int publish_natives(PyObject* m) { return ax::export_natives(m, {}); }

}  // namespace toolbelt
