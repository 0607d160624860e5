// The Blosc and Blosc2 libraries seen through their common C interface: blosc.h and
// blosc2.h cannot share a file, so each library's functions are gathered in its own file
// and the Python-facing functions are written once.
#pragma once
#include "toolbelt.hpp"

namespace toolbelt {

struct CompressorLib {
  const char* (*list_compressors)();
  int (*compcode_to_compname)(int code, const char** name);
  int (*get_complib_info)(const char* name, char** complib, char** version);
};

extern const CompressorLib kBlosc;   // filters.cpp
extern const CompressorLib kBlosc2;  // versions.cpp

}  // namespace toolbelt
