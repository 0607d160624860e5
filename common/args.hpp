// The one argument parser of every Python-visible method and module function, the one way to
// list such a method, and the one accessor of the open file's parameters.
#pragma once
#include "errorprinting.hpp"
#include "pyglue.hpp"

#include <initializer_list>

namespace ax {

// Arguments of a METH_FASTCALL | METH_KEYWORDS callable, positional or by the given names.
// out[i] receives argument i (borrowed) when it was given and keeps its value (a default)
// otherwise; the first `required` must be given. Raises TypeError with the interpreter's
// usual messages.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out);
// The same for a callable that also takes any other keyword (as `**kwargs` does): those
// are collected in `*rest`, a new dict (empty when none was given).
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out, Ref* rest);

// The same with every declared argument required, by position or by name: more positional
// arguments than declared, or a declared one missing, raises TypeError "<fname>() takes
// exactly N positional arguments (K given)".
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, PyObject** out, Ref* rest);

// The same for an initialiser (tp_init), which receives a tuple and a dict: `fname` is the
// class name, and the messages are the interpreter's own for a class call.
bool parse_init(const char* fname, PyObject* args, PyObject* kwds, std::initializer_list<const char*> names,
                size_t required, PyObject** out);

// `node._v_file.params[key]` (new reference): a subscript, so a missing key raises KeyError.
Ref file_param(PyObject* node, const char* key);
// `node._v_file.params` itself (new reference).
Ref file_params(PyObject* node);

}  // namespace ax

// Method-table entries: positional-or-keyword (parse_args), no arguments, one argument.
// Each first brings the calling thread's HDF5 error printing in line (errorprinting.hpp).
#define AX_KW(f) (PyCFunction)(void (*)(void))(&ax::Entry<f>::call), METH_FASTCALL | METH_KEYWORDS
#define AX_NOARGS(f) (PyCFunction)(void (*)(void))(&ax::Entry<f>::call), METH_NOARGS
#define AX_O(f) (PyCFunction)(void (*)(void))(&ax::Entry<f>::call), METH_O
