// register_() of the codec modules: both call a registration function that hands back two
// malloc'ed texts (version, date) and differ only in which function that is.
#pragma once
#include <cstdlib>

#include "pyglue.hpp"

namespace ax {

using RegisterFn = int (*)(char** version, char** date);

inline PyObject* codec_register(RegisterFn reg) {
  char* version = nullptr;
  char* date = nullptr;
  if (!reg(&version, &date)) Py_RETURN_NONE;
  Ref v(PyBytes_FromString(version ? version : ""));
  Ref d(v ? PyBytes_FromString(date ? date : "") : nullptr);
  free(version);
  free(date);
  if (!v || !d) return nullptr;
  Ref vs(PyUnicode_DecodeASCII(PyBytes_AS_STRING(v.get()), PyBytes_GET_SIZE(v.get()), nullptr));
  if (!vs) return nullptr;
  Ref ds(PyUnicode_DecodeASCII(PyBytes_AS_STRING(d.get()), PyBytes_GET_SIZE(d.get()), nullptr));
  if (!ds) return nullptr;
  return PyTuple_Pack(2, vs.get(), ds.get());
}

}  // namespace ax
