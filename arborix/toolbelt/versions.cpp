// Library versions, the compressors Blosc and Blosc2 offer, and the Blosc2 thread setting.
#include <blosc2.h>
#include <hdf5.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "args.hpp"
#include "buffer.hpp"
#include "compressors.hpp"
#include "convert.hpp"
#include "utils.h"

namespace toolbelt {

// Blosc2's compressor listing, code-to-name and library-info functions bound into one
// CompressorLib, so that the templates below, instantiated with it or with kBlosc, serve both
// libraries from the same code.
const CompressorLib kBlosc2 = {blosc2_list_compressors, blosc2_compcode_to_compname, blosc2_get_complib_info};

namespace {

// Builds a str from a NUL-terminated C text with strict UTF-8 decoding, so bytes that are not
// valid UTF-8 give null with a Python error set; `s` must not be null.
PyObject* decode(const char* s) { return PyUnicode_DecodeUTF8(s, (Py_ssize_t)strlen(s), nullptr); }

// The library reports its compressors as one comma-separated text, which is split on every comma
// (limit -1), so "a,b,c" becomes ['a', 'b', 'c'].
template <const CompressorLib& L>
PyObject* compressor_list(PyObject*, PyObject*) {
  const char* names = L.list_compressors();
  ax::Ref s(decode(names));
  if (!s) return nullptr;
  ax::Ref comma(PyUnicode_FromString(","));
  if (!comma) return nullptr;
  return PyUnicode_Split(s.get(), comma.get(), -1);
}

// Shared by the Blosc and Blosc2 wrappers; `fname` only names the function in argument errors, and
// the code must fit a 32-bit int.
PyObject* compcode_to_compname(const CompressorLib& lib, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* arg;
  if (!ax::parse_args(fname, args, nargs, kwnames, {"compcode"}, 1, &arg)) return nullptr;
  int code;
  if (!ax::to_int32(arg, &code)) return nullptr;
  const char* name = nullptr;
  // A code the library does not know may come back without any name at all.
  if (lib.compcode_to_compname(code, &name) < 0 || !name) name = "unknown (report this to developers)";
  return decode(name);
}

PyObject* blosc_compcode_to_compname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compcode_to_compname(kBlosc, "blosc_compcode_to_compname_", args, nargs, kwnames);
}
PyObject* blosc2_compcode_to_compname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compcode_to_compname(kBlosc2, "blosc2_compcode_to_compname_", args, nargs, kwnames);
}

// Walks the library's comma-separated list in place and asks for each compressor's library and
// version, keeping only compressors the library reports with a non-negative result.
template <const CompressorLib& lib>
PyObject* get_complib_info(PyObject*, PyObject*) {
  const char* names = lib.list_compressors();
  ax::Ref result(PyDict_New());
  if (!result) return nullptr;
  const char* p = names;
  while (true) {
    const char* comma = strchr(p, ',');
    // For p = "ab,cd" the comma is two bytes on, so len is 2; the last piece has no comma and runs
    // to the terminator.
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    char name[64];
    // A name needs len bytes plus a terminator in the 64-byte buffer, so a name of 64 bytes or
    // more is skipped rather than truncated.
    if (len < sizeof name) {
      memcpy(name, p, len);
      name[len] = '\0';
      char* complib = nullptr;
      char* version = nullptr;
      int rc = lib.get_complib_info(name, &complib, &version);
      ax::Ref key, value;
      if (rc >= 0 && complib && version) {
        key = ax::Ref(decode(name));
        // Each decode runs only if the one before succeeded, so the first failure leaves `value`
        // empty with its error still set.
        ax::Ref c(key ? decode(complib) : nullptr);
        ax::Ref v(c ? decode(version) : nullptr);
        if (v) value = ax::Ref(PyTuple_Pack(2, c.get(), v.get()));
      }
      // The library allocates both texts even for a compressor it then reports unusable.
      free(complib);
      free(version);
      // Once a compressor is reported usable, failing to build or store its entry ends the whole
      // call; `result` is released by its Ref.
      if (rc >= 0) {
        if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
      }
    }
    // The piece after the last comma has just been handled; otherwise the walk resumes one past
    // the comma.
    if (!comma) break;
    p = comma + 1;
  }
  return result.release();
}

PyObject* set_blosc2_max_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg;
  if (!ax::parse_args("set_blosc2_max_threads", args, nargs, kwnames, {"nthreads"}, 1, &arg)) return nullptr;
  int n;
  if (!ax::to_int32(arg, &n)) return nullptr;
  // Blosc2 takes a 16-bit count: a larger one would silently become another number.
  if (n < 1 || n > INT16_MAX)
    return ax::raise_exc(PyExc_ValueError, "nthreads must be between 1 and %d, got %d", INT16_MAX, n);
  // Kept here, not in Blosc2's own count: that one is the process's, which the application
  // may set for its own use of Blosc2. The package's Blosc2 contexts each run one thread.
  static std::atomic<int> count{1};
  // The atomic exchange hands each caller the setting it replaced: a first call with 4 returns 1,
  // then a call with 2 returns 4.
  return PyLong_FromLong(count.exchange(n));
}

PyObject* get_hdf5_version(PyObject*, PyObject*) {
  ax::Ref info(getHDF5VersionInfo());
  if (!info) return nullptr;
  // Item 1 of the HDF5 version tuple is borrowed from `info`, which is released on return, so the
  // result takes its own reference.
  return Py_NewRef(PyTuple_GET_ITEM(info.get(), 1));
}

// (pair, pair[0], pair[1]) of a stored (version, date) pair, or None when it is unset.
PyObject* version_triple(const char* global) {
  ax::Ref pair(ax::global(global));
  if (!pair) return nullptr;
  // An unset stored pair, such as None or an empty value, is falsy and answers None rather than
  // failing to unpack.
  int t = PyObject_IsTrue(pair.get());
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  // Any iterable is accepted; the count checks below repeat Python's own unpacking messages for a
  // pair.
  ax::Ref seq(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
  if (!seq) return nullptr;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n > 2) return ax::raise_exc(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (n < 2)
    return ax::raise_exc(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
  // PyTuple_Pack adds its own references, so the items borrowed from `seq` stay valid in the
  // result.
  return PyTuple_Pack(3, pair.get(), PySequence_Fast_GET_ITEM(seq.get(), 0),
                      PySequence_Fast_GET_ITEM(seq.get(), 1));
}

PyObject* which_lib_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* name;
  if (!ax::parse_args("which_lib_version", args, nargs, kwnames, {"name"}, 1, &name)) return nullptr;
  // None passes here and fails on its missing encode below.
  if (!ax::typed_arg(name, "name", {.type = &PyUnicode_Type, .or_none = true})) return nullptr;
  // Comparing the UTF-8 bytes lets one check serve exact names and prefixes alike.
  ax::Ref bytes(PyObject_CallMethod(name, "encode", "s", "utf-8"));
  if (!bytes) return nullptr;
  const char* b = PyBytes_AsString(bytes.get());
  if (!b) return nullptr;
  Py_ssize_t len = PyBytes_GET_SIZE(bytes.get());
  // `is` needs the same length and bytes; `begins` needs only the leading bytes, so "blosc2-x"
  // begins with "blosc2".
  auto is = [&](const char* s) { return (size_t)len == strlen(s) && memcmp(b, s, (size_t)len) == 0; };
  auto begins = [&](const char* s) { return (size_t)len >= strlen(s) && memcmp(b, s, strlen(s)) == 0; };
  if (is("hdf5")) {
    ax::Ref info(getHDF5VersionInfo());
    if (!info) return nullptr;
    return PyTuple_Pack(3, PyTuple_GET_ITEM(info.get(), 0), PyTuple_GET_ITEM(info.get(), 1), Py_None);
  }
  if (is("zlib")) {
    // zlib has a version only when the module global `zlib_imported` is truthy; its version then
    // comes from the zlib module's ZLIB_VERSION, with 1 as version info and None as date.
    ax::Ref imported(ax::global("zlib_imported"));
    if (!imported) return nullptr;
    int t = PyObject_IsTrue(imported.get());
    if (t < 0) return nullptr;
    if (!t) Py_RETURN_NONE;
    ax::Ref zlib(ax::global("zlib"));
    ax::Ref v(zlib ? PyObject_GetAttrString(zlib.get(), "ZLIB_VERSION") : nullptr);
    if (!v) return nullptr;
    return Py_BuildValue("(iOO)", 1, v.get(), Py_None);
  }
  if (is("lzo")) return version_triple("lzo_version");
  if (is("bzip2")) return version_triple("bzip2_version");
  // Tested before "blosc", since every name beginning with "blosc2" also begins with "blosc" and
  // would otherwise get Blosc's version.
  if (begins("blosc2")) return version_triple("blosc2_version");
  if (begins("blosc")) return version_triple("blosc_version");
  // The supported names are listed in the message as the str of a tuple.
  ax::Ref names(Py_BuildValue("(ssssss)", "hdf5", "zlib", "lzo", "bzip2", "blosc", "blosc2"));
  ax::Ref names_str(names ? PyObject_Str(names.get()) : nullptr);
  if (!names_str) return nullptr;
  PyErr_Format(PyExc_ValueError,
               "asked version of unsupported library ``%U``; supported library names are ``%U``", name,
               names_str.get());
  return nullptr;
}

}  // namespace

// Each method table ends with an all-null entry that marks its end.
PyMethodDef blosc2_thread_functions[] = {
    {"set_blosc2_max_threads", AX_KW(set_blosc2_max_threads),
     "Set the number of threads Blosc2 uses; return the previous number."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef version_functions[] = {
    {"get_hdf5_version", AX_NOARGS(get_hdf5_version), "Version of the HDF5 library."},
    {"which_lib_version", AX_KW(which_lib_version),
     "(version info, version, date) of a supported library, or None when it is not available."},
    {"blosc_compressor_list", AX_NOARGS(compressor_list<kBlosc>), "Compressors that Blosc offers."},
    {"blosc2_compressor_list", AX_NOARGS(compressor_list<kBlosc2>), "Compressors that Blosc2 offers."},
    {"blosc_compcode_to_compname_", AX_KW(blosc_compcode_to_compname), "Blosc's name for a compressor code."},
    {"blosc2_compcode_to_compname_", AX_KW(blosc2_compcode_to_compname), "Blosc2's name for a compressor code."},
    {"blosc_get_complib_info_", AX_NOARGS(get_complib_info<kBlosc>),
     "{compressor: (library, version)} of the libraries behind Blosc's compressors."},
    {"blosc2_get_complib_info_", AX_NOARGS(get_complib_info<kBlosc2>),
     "{compressor: (library, version)} of the libraries behind Blosc2's compressors."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace toolbelt
