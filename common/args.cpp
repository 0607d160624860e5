#include "args.hpp"

#include <string>

namespace ax {

namespace {

// Arguments one callable may declare.
constexpr Py_ssize_t kMaxArgs = 16;

// Position of the keyword `kw` among `names`, or names.size() when it names none of them.
Py_ssize_t position_of(PyObject* kw, std::initializer_list<const char*> names) {
  Py_ssize_t i = 0;
  for (const char* nm : names) {
    if (PyUnicode_CompareWithASCIIString(kw, nm) == 0) break;
    i++;
  }
  return i;
}

// Every form of parse_args: `rest` null refuses the keywords that are not in `names`;
// `exact` reports a wrong number of declared arguments as "takes exactly N positional
// arguments" (every one of them is then required).
bool parse(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::initializer_list<const char*> names, size_t required, PyObject** out, Ref* rest,
           bool exact = false) {
  Py_ssize_t n = (Py_ssize_t)names.size();
  auto wrong_count = [&] {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", fname, n,
                 n == 1 ? "" : "s", nargs);
    return false;
  };
  if (rest) {
    *rest = Ref(PyDict_New());
    if (!*rest) return false;
  }
  if (!kwnames && nargs >= (Py_ssize_t)required && nargs <= n) {
    for (Py_ssize_t i = 0; i < nargs; i++) out[i] = args[i];
    return true;
  }
  if (nargs > n) {
    if (exact) return wrong_count();
    // The wording of the interpreter's own parser of C functions, which initialisers use.
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", fname, n, n == 1 ? "" : "s",
                 nargs);
    return false;
  }
  if (n > kMaxArgs) {
    PyErr_Format(PyExc_SystemError, "%s() declares too many arguments", fname);
    return false;
  }
  bool given[kMaxArgs] = {};
  for (Py_ssize_t i = 0; i < nargs; i++) {
    out[i] = args[i];
    given[i] = true;
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; k++) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = position_of(kw, names);
    if (i == n) {
      if (rest) {
        if (PyDict_SetItem(rest->get(), kw, args[nargs + k]) < 0) return false;
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
      return false;
    }
    if (given[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, kw);
      return false;
    }
    given[i] = true;
    out[i] = args[nargs + k];
  }
  size_t i = 0;
  for (const char* nm : names) {
    if (i < required && !given[i]) {
      if (exact) return wrong_count();
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, nm, i + 1);
      return false;
    }
    i++;
  }
  return true;
}

}  // namespace

bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out) {
  return parse(fname, args, nargs, kwnames, names, required, out, nullptr);
}

bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, size_t required, PyObject** out, Ref* rest) {
  return parse(fname, args, nargs, kwnames, names, required, out, rest);
}

bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, PyObject** out, Ref* rest) {
  return parse(fname, args, nargs, kwnames, names, names.size(), out, rest, true);
}

bool parse_init(const char* fname, PyObject* args, PyObject* kwds, std::initializer_list<const char*> names,
                size_t required, PyObject** out) {
  // The interpreter's own parser of a class call, so that its messages are the usual ones:
  // the format is "O" per argument, "|" before the optional ones, then ":" and the name.
  size_t n = names.size();
  if ((Py_ssize_t)n > kMaxArgs) {
    PyErr_Format(PyExc_SystemError, "%s() declares too many arguments", fname);
    return false;
  }
  std::string format(required, 'O');
  if (n > required) format.append("|").append(n - required, 'O');
  format.append(":").append(fname);
  const char* kws[kMaxArgs + 1] = {};
  PyObject* v[kMaxArgs] = {};
  size_t i = 0;
  for (const char* nm : names) {
    kws[i] = nm;
    if (i >= required) v[i] = out[i];  // the default, kept when not given
    i++;
  }
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format.c_str(), const_cast<char**>(kws), &v[0], &v[1], &v[2],
                                   &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                                   &v[13], &v[14], &v[15]))
    return false;
  for (i = 0; i < n; i++) out[i] = v[i];
  return true;
}

Ref file_params(PyObject* node) {
  Ref file(PyObject_GetAttrString(node, "_v_file"));
  return file ? Ref(PyObject_GetAttrString(file.get(), "params")) : Ref();
}

Ref file_param(PyObject* node, const char* key) {
  Ref params = file_params(node);
  if (!params) return params;
  Ref k(PyUnicode_FromString(key));
  return k ? Ref(PyObject_GetItem(params.get(), k.get())) : Ref();
}

}  // namespace ax
