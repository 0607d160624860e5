// NumPy's native interface, shared by every translation unit of a module. The table itself
// is defined once, in startup.cpp, and filled by ax::import_numpy() during start-up.
#pragma once
#include "pyglue.hpp"
#define PY_ARRAY_UNIQUE_SYMBOL AX_ARRAY_API
#ifndef AX_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>
