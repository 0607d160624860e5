// Declarations shared by the files of the toolbelt module.
#pragma once
#include "startup.hpp"

namespace toolbelt {

// Start-up steps owned by the files of this module, in the order module.cpp runs them.
int publish_natives(PyObject* m);         // natives.cpp: table of native functions
int build_lookup_tables(PyObject* m);     // typemap.cpp: axtype_to_hdf5 and the other tables
int register_filters(PyObject* m);        // filters.cpp: Blosc, Blosc2, LZO, bzip2
int install_error_control(PyObject* m);   // errors.cpp: _dump_h5_backtrace, silencing

// True when NumPy knows float16 (set at start-up, read by get_native_type).
extern bool have_float16;

}  // namespace toolbelt
