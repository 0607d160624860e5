// Declarations shared by the files of the toolbelt module.
#pragma once
#include "startup.hpp"

namespace toolbelt {

// Start-up steps owned by the files of this module, in the order module.cpp runs them.
int publish_natives(PyObject* m);         // natives.cpp: table of native functions
int build_lookup_tables(PyObject* m);     // typemap.cpp: axtype_to_hdf5 and the other tables
int register_blosc_filters(PyObject* m);  // filters.cpp: Blosc and Blosc2, then their libraries
int register_codec_filters(PyObject* m);  // filters.cpp: LZO and bzip2 from the codec modules
int install_error_control(PyObject* m);   // errors.cpp: _dump_h5_backtrace, silencing

// Module functions, each table added at its step of the start-up.
extern PyMethodDef comparison_functions[];     // sequence.cpp: nan_aware_*, bisect_*
extern PyMethodDef blosc_thread_functions[];   // filters.cpp: set_blosc_max_threads
extern PyMethodDef blosc2_thread_functions[];  // versions.cpp: set_blosc2_max_threads
extern PyMethodDef file_functions[];           // filechecks.cpp: encode_filename, is_*_file
extern PyMethodDef version_functions[];        // versions.cpp: library versions, compressors
extern PyMethodDef dataset_functions[];        // filechecks.cpp: which_class, read_f_attr, get_filters
extern PyMethodDef field_functions[];          // sequence.cpp: get_nested_field
extern PyMethodDef enum_functions[];           // enums.cpp
extern PyMethodDef type_functions[];           // typemap.cpp

// True when NumPy knows float16 (set at start-up, read by get_native_type).
extern bool have_float16;

}  // namespace toolbelt
