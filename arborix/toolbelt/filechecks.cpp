// File checks and dataset classification: encode_filename, is_hdf5_file,
// is_arbordex_file, which_class, read_f_attr and get_filters.
#include <hdf5.h>

#include <cstdlib>
#include <cstring>

#include "H5ARRAY.h"
#include "H5ATTR.h"
#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "toolbelt.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace toolbelt {
namespace {

using ax::Ref;

// Calls the module global of that name with one argument; this is how check_file_access,
// encode_filename and is_hdf5_file are reached.
PyObject* call1(const char* global_name, PyObject* arg) {
  Ref f(ax::global(global_name));
  if (!f) return nullptr;
  return PyObject_CallOneArg(f.get(), arg);
}

// numpy.<scalar_type>(value), NumPy looked up among the module globals.
PyObject* np_scalar(const char* scalar_type, PyObject* value) {
  Ref np(ax::global("np"));
  if (!np) return nullptr;
  Ref type(PyObject_GetAttrString(np.get(), scalar_type));
  if (!type) return nullptr;
  return PyObject_CallOneArg(type.get(), value);
}

// The file name as the user gave it, for messages; never fails on odd characters.
Ref name_for_message(PyObject* filename) {
  // backslashreplace turns characters UTF-8 cannot encode, such as lone surrogates, into escapes
  // instead of raising; the result is bytes.
  Ref s(PyObject_Str(filename));
  if (!s) return s;
  return Ref(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
}

// The returned pointer stays valid only while encoded lives; anything other than bytes raises
// TypeError.
const char* encoded_name(PyObject* encoded) {
  if (!PyBytes_Check(encoded)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(encoded)->tp_name);
    return nullptr;
  }
  return PyBytes_AS_STRING(encoded);
}

// Turns a path into filesystem bytes. os.fspath, when present, unwraps path-like objects, a str is
// then encoded with the help of sys, and exact bytes pass through. A bytes subclass is refused by
// the exact check.
PyObject* encode_filename(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* filename;
  if (!ax::parse_args("encode_filename", args, nargs, kwnames, {"filename"}, 1, &filename)) return nullptr;
  Ref value = Ref::borrow(filename);
  Ref os(ax::global("os"));
  if (!os) return nullptr;
  if (PyObject_HasAttrString(os.get(), "fspath")) {
    value = Ref(PyObject_CallMethod(os.get(), "fspath", "O", filename));
    if (!value) return nullptr;
  }
  if (PyUnicode_Check(value.get())) {
    Ref sys(ax::global("sys"));
    if (!sys) return nullptr;
    value = ax::encode_fsname(value.get(), sys.get());
    if (!value) return nullptr;
  }
  if (value.get() != Py_None && !PyBytes_CheckExact(value.get()))
    return ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                         Py_TYPE(value.get())->tp_name);
  return value.release();
}

// Access is checked before HDF5 sees the name, so that failure surfaces first. H5Fis_hdf5 returns
// a positive value for HDF5, zero for not HDF5 and a negative value for failure, which is raised
// with the name as the user wrote it.
PyObject* is_hdf5_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* filename;
  if (!ax::parse_args("is_hdf5_file", args, nargs, kwnames, {"filename"}, 1, &filename)) return nullptr;
  Ref checked(call1("check_file_access", filename));
  if (!checked) return nullptr;
  Ref encoded(call1("encode_filename", filename));
  if (!encoded) return nullptr;
  const char* name = encoded_name(encoded.get());
  if (!name) return nullptr;
  htri_t rc = H5Fis_hdf5(name);
  if (rc > 0) Py_RETURN_TRUE;
  if (rc == 0) Py_RETURN_FALSE;
  Ref shown = name_for_message(filename);
  if (!shown) return nullptr;
  return ax::raise_h5("problems identifying file ``%s``", PyBytes_AS_STRING(shown.get()));
}

// Returns None for a file that is not HDF5. Otherwise it opens the file read-only, reads the root
// attribute ARBORDEX_FORMAT_VERSION through the read_f_attr global and closes the file again. A
// bytes value is decoded as strict UTF-8, so a NumPy bytes scalar becomes str; a str scalar or
// None is returned as read.
PyObject* is_arbordex_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* filename;
  if (!ax::parse_args("is_arbordex_file", args, nargs, kwnames, {"filename"}, 1, &filename)) return nullptr;
  Ref is_hdf5(call1("is_hdf5_file", filename));
  if (!is_hdf5) return nullptr;
  int truth = PyObject_IsTrue(is_hdf5.get());
  if (truth < 0) return nullptr;
  if (!truth) Py_RETURN_NONE;
  Ref encoded(call1("encode_filename", filename));
  if (!encoded) return nullptr;
  const char* name = encoded_name(encoded.get());
  if (!name) return nullptr;
  // Through the package's driver, as its files are opened: HDF5 then finds the file when the
  // package has it open already, rather than opening it once more.
  ax::PlistH fapl(ax_tracked_fapl(H5P_FILE_ACCESS_DEFAULT));
  // A failed property list leaves -1 here, which is reported like a file that cannot be opened.
  ax::FileH file(fapl ? H5Fopen(name, H5F_ACC_RDONLY, fapl.get()) : -1);
  if (!file) {
    // Identified as HDF5 yet not openable (locked by another process, say).
    Ref shown = name_for_message(filename);
    if (!shown) return nullptr;
    return ax::raise_h5("problems opening file ``%s``", PyBytes_AS_STRING(shown.get()));
  }
  Ref value;
  {
    Ref f(ax::global("read_f_attr"));
    if (f) value = Ref(PyObject_CallFunction(f.get(), "Ls", (long long)file.get(), "ARBORDEX_FORMAT_VERSION"));
  }
  // The file is closed before the read's outcome is checked, so it is closed on success and
  // failure alike.
  file.reset();
  if (!value) return nullptr;
  // numpy.bytes_ is a bytes subclass and passes this check; invalid UTF-8 raises
  // UnicodeDecodeError.
  if (PyBytes_Check(value.get()))
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.get()), PyBytes_GET_SIZE(value.get()),
                                "strict");
  return value.release();
}

// A complex number stored as a compound: exactly two members named (r, i) or (real, imag).
bool is_complex_compound(hid_t type_id) {
  // More or fewer than two members, or a failed count, rejects the type.
  if (H5Tget_nmembers(type_id) != 2) return false;
  char* first = H5Tget_member_name(type_id, 0);
  char* second = H5Tget_member_name(type_id, 1);
  bool yes = first && second &&
             ((std::strcmp(first, "r") == 0 && std::strcmp(second, "i") == 0) ||
              (std::strcmp(first, "real") == 0 && std::strcmp(second, "imag") == 0));
  // The member names were allocated by HDF5 and go back to it through H5free_memory, whatever the
  // outcome.
  if (first) H5free_memory(first);
  if (second) H5free_memory(second);
  return yes;
}

// Classifies a dataset by its type class and layout. A non-chunked dataset of a simple class is
// ARRAY; when chunked it is CARRAY, or EARRAY when any dimension can grow without limit. A complex
// compound is ARRAY or CARRAY, any other compound is TABLE, and a chunked variable-length dataset
// is VLARRAY; the rest are UNSUPPORTED.
PyObject* which_class(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("which_class", args, nargs, kwnames, {"loc_id", "name"}, 2, a)) return nullptr;
  PyObject *py_loc = a[0], *py_name = a[1];
  hid_t loc_id;
  if (!ax::to_hid(py_loc, &loc_id)) return nullptr;
  Ref name;
  if (PyUnicode_Check(py_name)) {
    // A name a listing decoded with surrogate escapes gets its own bytes back.
    name = Ref(PyUnicode_AsEncodedString(py_name, "utf-8", "surrogateescape"));
    if (!name) return nullptr;
  } else if (py_name == Py_None) {
    return ax::raise_exc(PyExc_TypeError, "expected bytes, NoneType found");
  } else if (PyBytes_CheckExact(py_name)) {
    name = Ref::borrow(py_name);
  } else {
    return ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                         Py_TYPE(py_name)->tp_name);
  }

  const char* cname = ax::c_name(name.get());
  if (!cname) return nullptr;
  // layout starts at H5D_LAYOUT_ERROR and the ids at -1, so when getHDF5ClassID sets nothing, the
  // dataset counts as not chunked and the handles own nothing.
  H5D_layout_t layout = H5D_LAYOUT_ERROR;
  hid_t raw_type = -1, raw_dset = -1;
  // getHDF5ClassID opens the type and dataset it reports; the two handles close them when the
  // function returns.
  H5T_class_t cls = getHDF5ClassID(loc_id, cname, &layout, &raw_type, &raw_dset);
  ax::TypeH type(raw_type);
  ax::DsetH dset(raw_dset);
  bool chunked = layout == H5D_CHUNKED;
  const char* answer = "UNSUPPORTED";
  switch (cls) {
    case H5T_INTEGER:
    case H5T_FLOAT:
    case H5T_TIME:
    case H5T_STRING:
    case H5T_BITFIELD:
    case H5T_REFERENCE:
    case H5T_ENUM:
    case H5T_ARRAY: {
      if (!chunked) {
        answer = "ARRAY";
        break;
      }
      int rank = -1;
      // Buffers of the largest rank HDF5 allows, so no stored rank can overrun them.
      if (H5ARRAYget_ndims(dset.get(), &rank) < 0 || rank > H5S_MAX_RANK)
        return ax::raise_h5("Problems getting ndims.");
      hsize_t dims[H5S_MAX_RANK], maxdims[H5S_MAX_RANK];
      char byteorder[AX_BYTEORDER_LEN];
      H5T_class_t info_class;
      if (H5ARRAYget_info(dset.get(), type.get(), dims, maxdims, &info_class, byteorder) < 0)
        return ax::raise_h5("Unable to get array info.");
      answer = "CARRAY";
      // Example: maxdims (unlimited, 3) gives EARRAY, while maxdims (10, 3) leaves CARRAY.
      for (int i = 0; i < rank; i++) {
        if (maxdims[i] == H5S_UNLIMITED) {
          answer = "EARRAY";
          break;
        }
      }
      break;
    }
    case H5T_COMPOUND:
      if (is_complex_compound(type.get()))
        answer = chunked ? "CARRAY" : "ARRAY";
      else
        answer = "TABLE";
      break;
    case H5T_VLEN:
      // A variable-length dataset that is not chunked stays UNSUPPORTED.
      if (chunked) answer = "VLARRAY";
      break;
    default:
      break;
  }
  return PyUnicode_FromString(answer);
}

// Reads a string attribute of file_id. It returns None when the attribute is absent or cannot be
// read as a string. Otherwise it returns a NumPy str_ for a UTF-8 attribute or a bytes_ for any
// other character set.
PyObject* read_f_attr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("read_f_attr", args, nargs, kwnames, {"file_id", "attr_name"}, 2, a)) return nullptr;
  PyObject *py_fid = a[0], *py_attr = a[1];
  hid_t file_id;
  if (!ax::to_hid(py_fid, &file_id)) return nullptr;
  // None passes here and fails on its missing encode below.
  if (!ax::typed_arg(py_attr, "attr_name", {.type = &PyUnicode_Type, .exact = true, .or_none = true}))
    return nullptr;
  Ref name(ax::encode_name(py_attr));
  if (!name) return nullptr;
  const char* attr_name = PyBytes_AS_STRING(name.get());
  // Absent, unreadable or not a single string: no value, and nothing read through it.
  if (H5ATTRfind_attribute(file_id, attr_name) <= 0) Py_RETURN_NONE;
  char* value = nullptr;
  int cset = -1;
  hssize_t length = H5ATTRget_attribute_string(file_id, attr_name, &value, &cset);
  // free on a null pointer does nothing, so this one call covers both a failed read and a missing
  // value.
  if (length < 0 || !value) {
    std::free(value);
    Py_RETURN_NONE;
  }
  // Stops at the first NUL within length bytes, so padding is dropped: for "1.0" followed by two
  // NULs and a length of 5, n is 3.
  Py_ssize_t n = (Py_ssize_t)strnlen(value, (size_t)length);
  Ref result;
  if (cset == H5T_CSET_UTF8) {
    // Strict decoding raises for invalid UTF-8; result then stays empty, and the value is still
    // freed below.
    Ref text(PyUnicode_DecodeUTF8(value, n, "strict"));
    if (text) result = Ref(np_scalar("str_", text.get()));
  } else {
    Ref bytes(PyBytes_FromStringAndSize(value, n));
    if (bytes) result = Ref(np_scalar("bytes_", bytes.get()));
  }
  std::free(value);
  return result.release();
}

PyObject* get_filters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("get_filters", args, nargs, kwnames, {"parent_id", "name"}, 2, a)) return nullptr;
  PyObject *py_parent = a[0], *py_name = a[1];
  // The name is encoded before the id is converted, so a bad name is reported first;
  // get_filter_names builds the result.
  Ref name(ax::encode_name(py_name));
  if (!name) return nullptr;
  hid_t parent_id;
  if (!ax::to_hid(py_parent, &parent_id)) return nullptr;
  return get_filter_names(parent_id, PyBytes_AS_STRING(name.get()));
}

}  // namespace

// Signature lines ending in -- give Python a text signature; the null entry ends each table.
PyMethodDef file_functions[] = {
    {"encode_filename", AX_KW(encode_filename),
     "encode_filename(filename)\n--\n\nReturn the encoded filename in the filesystem encoding."},
    {"is_hdf5_file", AX_KW(is_hdf5_file),
     "is_hdf5_file(filename)\n--\n\nDetermine whether a file is in the HDF5 format.\n\n"
     "When successful, it returns a true value if the file is an HDF5 file, false otherwise.\n"
     "If there were problems identifying the file, an `HDF5ExtError` is raised."},
    {"is_arbordex_file", AX_KW(is_arbordex_file),
     "is_arbordex_file(filename)\n--\n\nDetermine whether a file is in the Arbordex format.\n\n"
     "When successful, it returns the format version string if the file is an Arbordex\n"
     "file, None otherwise. If there were problems identifying the file, an\n"
     "`HDF5ExtError` is raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef dataset_functions[] = {
    {"which_class", AX_KW(which_class),
     "which_class(loc_id, name)\n--\n\nDetects a class ID using heuristics."},
    {"read_f_attr", AX_KW(read_f_attr),
     "read_f_attr(file_id, attr_name)\n--\n\nRead a string attribute of the root group of a "
     "file.\n\nReturns a NumPy str or bytes scalar, or None when the attribute is absent."},
    {"get_filters", AX_KW(get_filters),
     "get_filters(parent_id, name)\n--\n\nGet a dictionary with the filter names and cd_values"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace toolbelt
