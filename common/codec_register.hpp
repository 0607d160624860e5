// register_() of the codec modules: both call a registration function that hands back two
// malloc'ed texts (version, date) and differ only in which function that is; and the codec
// modules themselves, which differ in nothing else.
#pragma once
#include <cstdlib>

#include "args.hpp"
#include "pyglue.hpp"
#include "startup.hpp"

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

// A codec module NAME: register_() calling REGISTER, and a start-up that warns when the
// interpreter is not the version built for and keeps the module `sys`.
#define AX_CODEC_MODULE(NAME, REGISTER, REGISTER_DOC, DOC)                                     \
  namespace {                                                                                  \
  PyObject* ax_codec_register_(PyObject*, PyObject*) { return ax::codec_register(REGISTER); } \
  PyMethodDef ax_codec_functions_[] = {{"register_", AX_NOARGS(ax_codec_register_), REGISTER_DOC}, \
                                       {nullptr, nullptr, 0, nullptr}};                        \
  int ax_codec_body_(PyObject* m) {                                                            \
    if (ax::check_interpreter_version() < 0) return -1;                                        \
    if (ax::import_as(m, "sys", "sys") < 0) return -1;                                         \
    return PyModule_AddFunctions(m, ax_codec_functions_);                                      \
  }                                                                                            \
  }                                                                                            \
  AX_MODULE(NAME, ax_codec_body_, DOC)
