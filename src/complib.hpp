// A compressor that its Blosc library does not know is refused when a dataset is created,
// with the names the library knows, instead of reaching the filter as the code -1. Beside
// the filters whose lookup it asks; header only, for the modules that link them (it raises
// through the shared error path).
#pragma once
#include <cstring>

#include "filters.h"
#include "pyglue.hpp"

namespace ax {

// `complib` is the encoded compression library name; at level 0 no compressor runs, so the
// name is not looked at. False with ValueError set when the name is refused.
inline bool check_compressor(const char* complib, int complevel) {
  const char* accepted = nullptr;
  if (complevel == 0 || ax_complib_codec(complib, &accepted) != -1) return true;
  const char* colon = strchr(complib, ':');
  Ref family(PyUnicode_DecodeUTF8(complib, colon - complib, "replace"));
  if (family)
    PyErr_Format(PyExc_ValueError, "unknown compressor '%s' in the compression library '%s'; %U knows: %s",
                 colon + 1, complib, family.get(), accepted);
  return false;
}

}  // namespace ax
