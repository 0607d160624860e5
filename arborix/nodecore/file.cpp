// File: opening and creating HDF5 files with every driver, and questions about the open file.
#include <cmath>
#include <cstdio>

#include "internal.hpp"
#include "utils.h"

namespace nodecore {
namespace {

FileObject* F(PyObject* o) { return (FileObject*)o; }

// params[key], KeyError naming the key when absent (borrowed).
PyObject* required(PyObject* params, const char* key) {
  PyObject* v = PyDict_GetItemString(params, key);
  if (!v) {
    ax::Ref k(PyUnicode_FromString(key));
    if (k) PyErr_SetObject(PyExc_KeyError, k.get());
  }
  return v;
}

// params.get(key, dflt) (borrowed; dflt is borrowed too).
PyObject* optional(PyObject* params, const char* key, PyObject* dflt) {
  PyObject* v = PyDict_GetItemString(params, key);
  return v ? v : dflt;
}

PyObject* call_global(const char* fn, PyObject* arg) {
  ax::Ref f(ax::global(fn));
  return f ? PyObject_CallOneArg(f.get(), arg) : nullptr;
}

bool warn(PyObject* msg) {
  ax::Ref warnings(ax::global("warnings"));
  ax::Ref r(warnings ? PyObject_CallMethod(warnings.get(), "warn", "O", msg) : nullptr);
  return (bool)r;
}

bool text_eq(PyObject* o, const char* s) {
  return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, s) == 0;
}

// name + ext, or ext % name when ext holds "%s": a member file of the split driver.
PyObject* member_name(PyObject* name, PyObject* ext) {
  ax::Ref pat(PyUnicode_FromString("%s"));
  int has = PyUnicode_Check(ext) ? PySequence_Contains(ext, pat.get()) : 0;
  if (has < 0) return nullptr;
  if (has) return PyNumber_Remainder(ext, name);
  // A path object does not add to a text; its file-system form does.
  if (!PyUnicode_Check(name) && !PyBytes_Check(name) && PyObject_HasAttrString(name, "__fspath__")) {
    ax::Ref fs(PyOS_FSPath(name));
    return fs ? PyNumber_Add(fs.get(), ext) : nullptr;
  }
  return PyNumber_Add(name, ext);
}

bool exists(PyObject* path) {
  ax::Ref os(ax::global("os"));
  ax::Ref p(os ? PyObject_GetAttrString(os.get(), "path") : nullptr);
  ax::Ref r(p ? PyObject_CallMethod(p.get(), "exists", "O", path) : nullptr);
  return r && PyObject_IsTrue(r.get()) == 1;
}

bool check_access(PyObject* name, PyObject* mode) {
  ax::Ref f(ax::global("check_file_access"));
  ax::Ref r(f ? PyObject_CallFunctionObjArgs(f.get(), name, mode, nullptr) : nullptr);
  return (bool)r;
}

bool to_hbool(PyObject* o, hbool_t* out) {
  uint64_t v;
  if (!ax::to_uint64(o, &v, "hbool_t")) return false;
  if (v > 1) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to hbool_t");
    return false;
  }
  *out = (hbool_t)v;
  return true;
}

bool set_cache(hid_t fapl, PyObject* params) {
  PyObject* o = required(params, "CHUNK_CACHE_NELMTS");
  int nslots;
  if (!o || !ax::to_int32(o, &nslots)) return false;
  size_t nbytes;
  o = required(params, "CHUNK_CACHE_SIZE");
  if (!o || !ax::to_size(o, &nbytes)) return false;
  o = required(params, "CHUNK_CACHE_PREEMPT");
  if (!o) return false;
  double w0 = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (w0 == -1.0 && PyErr_Occurred()) return false;
  // HDF5 would refuse these without telling; say so instead of running with its defaults.
  if (nslots < 0) {
    PyErr_Format(PyExc_ValueError, "CHUNK_CACHE_NELMTS must not be negative, got %d", nslots);
    return false;
  }
  if (!(w0 >= 0.0 && w0 <= 1.0)) {
    ax::Ref w(PyFloat_FromDouble(w0));
    PyErr_Format(PyExc_ValueError, "CHUNK_CACHE_PREEMPT must be between 0 and 1, got %R", w.get());
    return false;
  }
  H5Pset_cache(fapl, 0, (size_t)nslots, nbytes, w0);
  return true;
}

PyObject* file_g_new(PyObject* self, PyObject* args, PyObject* kw) {
  // _g_new(name, pymode, **params)
  PyObject *name = nullptr, *pymode = nullptr;
  Py_ssize_t npos = PyTuple_GET_SIZE(args);
  ax::Ref params(kw ? PyDict_Copy(kw) : PyDict_New());
  if (!params) return nullptr;
  if (npos > 0) name = PyTuple_GET_ITEM(args, 0);
  if (npos > 1) pymode = PyTuple_GET_ITEM(args, 1);
  for (auto [slot, key] : {std::pair{&name, "name"}, std::pair{&pymode, "pymode"}}) {
    PyObject* v = PyDict_GetItemString(params.get(), key);
    if (!v) continue;
    if (*slot) return ax::raise_exc(PyExc_TypeError, "_g_new() got multiple values for argument '%s'", key);
    *slot = v;
  }
  if (npos > 2 || !name || !pymode)
    return ax::raise_exc(PyExc_TypeError, "_g_new() takes exactly 2 positional arguments (%zd given)", npos);
  ax::Ref keep_name = ax::Ref::borrow(name), keep_mode = ax::Ref::borrow(pymode);
  PyDict_DelItemString(params.get(), "name") < 0 ? PyErr_Clear() : void();
  PyDict_DelItemString(params.get(), "pymode") < 0 ? PyErr_Clear() : void();
  PyObject* P = params.get();

  // 1-2. Driver.
  PyObject* driver = required(P, "DRIVER");
  if (!driver) return nullptr;
  if (driver != Py_None) {
    ax::Ref supported(ax::global("_supported_drivers"));
    if (!supported) return nullptr;
    int in = PySequence_Contains(supported.get(), driver);
    if (in < 0) return nullptr;
    if (!in) return ax::raise_exc(PyExc_ValueError, "Invalid or not supported driver: '%S'", driver);
  }
  bool split = text_eq(driver, "H5FD_SPLIT"), core = text_eq(driver, "H5FD_CORE");

  // 3. Split driver: member names (for the checks only) and encoded extensions.
  ax::Ref meta_name, raw_name, enc_meta_ext, enc_raw_ext;
  if (split) {
    ax::Ref dm(PyUnicode_FromString("-m.h5")), dr(PyUnicode_FromString("-r.h5"));
    PyObject* meta_ext = optional(P, "DRIVER_SPLIT_META_EXT", dm.get());
    PyObject* raw_ext = optional(P, "DRIVER_SPLIT_RAW_EXT", dr.get());
    meta_name = ax::Ref(member_name(name, meta_ext));
    if (!meta_name) return nullptr;
    raw_name = ax::Ref(member_name(name, raw_ext));
    if (!raw_name) return nullptr;
    enc_meta_ext = ax::Ref(call_global("encode_filename", meta_ext));
    if (!enc_meta_ext) return nullptr;
    enc_raw_ext = ax::Ref(call_global("encode_filename", raw_ext));
    if (!enc_raw_ext) return nullptr;
    if (!PyBytes_Check(enc_meta_ext.get()) || !PyBytes_Check(enc_raw_ext.get()))
      return ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                           Py_TYPE(PyBytes_Check(enc_meta_ext.get()) ? enc_raw_ext.get() : enc_meta_ext.get())->tp_name);
  }

  // 4-6.
  Py_SETREF(F(self)->name, Py_NewRef(name));
  ax::Ref encname(call_global("encode_filename", name));
  if (!encname) return nullptr;
  if (!PyBytes_CheckExact(encname.get()))
    return ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(encname.get())->tp_name);
  if (PyObject_SetAttrString(self, "_v_new", Py_None) < 0 ||
      PyObject_SetAttrString(self, "_isAXFile", Py_True) < 0)
    return nullptr;

  // 7. Mode.
  const char* modes[] = {"r", "r+", "a", "w"};
  int mode = -1;
  for (int i = 0; i < 4; i++)
    if (text_eq(pymode, modes[i])) mode = i;
  if (mode < 0) {
    if (ax::debug_enabled())
      return ax::raise_exc(PyExc_AssertionError,
                           "an invalid mode string ``%S`` passed the ``check_file_access()`` test; "
                           "please report this to the authors",
                           pymode);
    return ax::raise_exc(PyExc_ValueError, "invalid mode string ``%S``", pymode);
  }

  // 8. In-memory image.
  PyObject* image = optional(P, "DRIVER_CORE_IMAGE", Py_None);
  int has_image = PyObject_IsTrue(image);
  if (has_image < 0) return nullptr;
  if (has_image) {
    if (!core) {
      ax::Ref msg(PyUnicode_FromFormat("The DRIVER_CORE_IMAGE parameter will be ignored by the '%S' driver", driver));
      if (!msg || !warn(msg.get())) return nullptr;
    } else if (!PyBytes_Check(image)) {
      return ax::raise_exc(PyExc_TypeError, "The DRIVER_CORE_IMAGE must be a string of bytes");
    }
  }

  // 9. Access checks.
  ax::Ref backing_ref;
  if (split) {
    if (!check_access(meta_name.get(), pymode) || !check_access(raw_name.get(), pymode)) return nullptr;
  } else {
    ax::Ref one(PyLong_FromLong(1));
    if (!one) return nullptr;
    backing_ref = ax::Ref::borrow(optional(P, "DRIVER_CORE_BACKING_STORE", one.get()));
    int bs = PyObject_IsTrue(backing_ref.get());
    if (bs < 0) return nullptr;
    if ((!core || bs) && !check_access(name, pymode)) return nullptr;
  }
  PyObject* backing_store = backing_ref.get();

  // 10-11.
  bool file_exists;
  if (has_image)
    file_exists = true;
  else if (split)
    file_exists = exists(meta_name.get()) && exists(raw_name.get());
  else
    file_exists = exists(name);
  if (PyErr_Occurred()) return nullptr;
  bool is_new = !(mode == 0 || mode == 1 || (mode == 2 && file_exists));
  if (PyObject_SetAttrString(self, "_v_new", is_new ? Py_True : Py_False) < 0) return nullptr;

  // 12. User block, only on a new file.
  size_t ub;
  ax::Ref zero(PyLong_FromLong(0));
  if (!ax::to_size(optional(P, "USER_BLOCK_SIZE", zero.get()), &ub)) return nullptr;
  ax::PlistH create_plist;  // empty: H5P_DEFAULT
  if (ub) {
    ax::Ref v_new(PyObject_GetAttrString(self, "_v_new"));
    if (!v_new) return nullptr;
    int now_new = PyObject_IsTrue(v_new.get());
    if (now_new < 0) return nullptr;
    if (now_new) {
      if (ub < 512 || (ub & (ub - 1)) != 0)
        return ax::raise_exc(PyExc_ValueError, "The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero");
      create_plist.reset(H5Pcreate(H5P_FILE_CREATE));
      if (!create_plist || H5Pset_userblock(create_plist.get(), ub) < 0)
        return ax::raise_h5("Unable to set the user block size");
    } else {
      ax::Ref msg(PyUnicode_FromString("The HDF5 file already esists: the USER_BLOCK_SIZE will be ignored"));
      if (!msg || !warn(msg.get())) return nullptr;
    }
  }
  hid_t fcpl = create_plist ? create_plist.get() : H5P_DEFAULT;

  // 13-15. Access list: chunk cache, driver, image.
  ax::PlistH access_plist(H5Pcreate(H5P_FILE_ACCESS));
  if (!access_plist) return ax::raise_h5("Unable to set the file access property list");
  hid_t fapl = access_plist.get();
  if (!set_cache(fapl, P)) return nullptr;
  herr_t rc = 0;
  if (text_eq(driver, "H5FD_SEC2")) {
    rc = H5Pset_fapl_sec2(fapl);
  } else if (text_eq(driver, "H5FD_DIRECT")) {
    return ax::raise_exc(PyExc_RuntimeError, "The H5FD_DIRECT driver is not available");
  } else if (text_eq(driver, "H5FD_WINDOWS")) {
    return ax::raise_exc(PyExc_RuntimeError, "The H5FD_WINDOWS driver is not available");
  } else if (text_eq(driver, "H5FD_STDIO")) {
    rc = H5Pset_fapl_stdio(fapl);
  } else if (core) {
    PyObject* inc = required(P, "DRIVER_CORE_INCREMENT");
    size_t increment;
    hbool_t store;
    if (!inc || !ax::to_size(inc, &increment) || !to_hbool(backing_store, &store)) return nullptr;
    rc = H5Pset_fapl_core(fapl, increment, store);
    if (rc >= 0 && has_image &&
        H5Pset_file_image(fapl, PyBytes_AS_STRING(image), (size_t)PyBytes_GET_SIZE(image)) < 0)
      return ax::raise_h5("Unable to set the file image");
  } else if (split) {
    rc = H5Pset_fapl_split(fapl, PyBytes_AS_STRING(enc_meta_ext.get()), H5P_DEFAULT,
                           PyBytes_AS_STRING(enc_raw_ext.get()), H5P_DEFAULT);
  }
  if (rc < 0) return ax::raise_h5("Unable to set the file access property list");

  // 16. Open or create.
  const char* enc = PyBytes_AS_STRING(encname.get());
  hid_t fid;
  if (mode == 0)
    fid = H5Fopen(enc, H5F_ACC_RDONLY, fapl);
  else if (mode == 1 || (mode == 2 && file_exists))
    fid = H5Fopen(enc, H5F_ACC_RDWR, fapl);
  else
    fid = H5Fcreate(enc, H5F_ACC_TRUNC, fcpl, fapl);
  F(self)->file_id = fid;
  if (fid < 0) return ax::raise_h5("Unable to open/create file '%S'", name);

  // 17-19.
  create_plist.reset();
  access_plist.reset();
  PyObject* mdc = required(P, "METADATA_CACHE_SIZE");
  size_t mdc_size;
  if (!mdc || !ax::to_size(mdc, &mdc_size)) return nullptr;
  set_cache_size(fid, mdc_size);
  for (const char* setter : {"set_blosc_max_threads", "set_blosc2_max_threads"}) {
    PyObject* n = required(P, "MAX_BLOSC_THREADS");
    if (!n) return nullptr;
    ax::Ref r(call_global(setter, n));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* file_get_file_image(PyObject* self, PyObject*) {
  ax::Ref r(PyObject_CallMethod(self, "flush", nullptr));
  if (!r) return nullptr;
  hid_t fid = F(self)->file_id;
  ssize_t size = H5Fget_file_image(fid, nullptr, 0);
  if (size < 0)
    return ax::raise_h5("Unable to retrieve the size of the buffer for the file image.  Plese note "
                        "that not all drivers provide support for image files.");
  if (size == 0) return ax::raise_exc(PyExc_RuntimeError, "Unable to allecote meomory fir the file image");
  ax::Ref out(PyBytes_FromStringAndSize(nullptr, size));
  if (!out) return nullptr;
  if (H5Fget_file_image(fid, PyBytes_AS_STRING(out.get()), (size_t)size) < 0)
    return ax::raise_h5("Unable to retrieve the file image. Plese note that not all drivers provide "
                        "support for image files.");
  return out.release();
}

PyObject* file_get_filesize(PyObject* self, PyObject*) {
  hsize_t size = 0;
  if (H5Fget_filesize(F(self)->file_id, &size) < 0) return ax::raise_h5("Unable to retrieve the HDF5 file size");
  return ax::from_hsize(size);
}

PyObject* file_get_userblock_size(PyObject* self, PyObject*) {
  hid_t plist = H5Fget_create_plist(F(self)->file_id);
  if (plist < 0) return ax::raise_h5("Unable to get the creation property list");
  hsize_t size = 0;
  herr_t rc = H5Pget_userblock(plist, &size);
  H5Pclose(plist);
  if (rc < 0) return ax::raise_h5("unable to retrieve the user block size");
  return ax::from_hsize(size);
}

PyObject* file_get_file_id(PyObject* self, PyObject*) { return ax::from_hid(F(self)->file_id); }

PyObject* file_fileno(PyObject* self, PyObject*) {
  hid_t fid = F(self)->file_id;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(fid, H5P_DEFAULT, &handle) < 0 || !handle)
    return ax::raise_h5("Problems getting file descriptor for file ``%S``", F(self)->name);
  // Only sec2 (HDF5's default) keeps an int descriptor there, and stdio a FILE*; the core
  // driver hands back its memory buffer and split its own handle, whose bits would pass
  // for a descriptor of some other file.
  hid_t driver = -1;
  {
    ax::PlistH fapl(H5Fget_access_plist(fid));
    if (fapl) driver = H5Pget_driver(fapl.get());
  }
  if (driver >= 0 && driver == H5FD_SEC2) return PyLong_FromLong(*(int*)handle);
  if (driver >= 0 && driver == H5FD_STDIO) return PyLong_FromLong(fileno(*(FILE**)handle));
  return ax::raise_h5("Problems getting file descriptor for file ``%S``", F(self)->name);
}

PyObject* file_flush_file(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"scope", nullptr};
  PyObject* s;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_flush_file", (char**)kwlist, &s)) return nullptr;
  uint64_t scope;
  if (!ax::to_uint64(s, &scope, "enum H5F_scope_t")) return nullptr;
  if (scope > UINT32_MAX)
    return ax::raise_exc(PyExc_OverflowError, "value too large to convert to enum H5F_scope_t");
  H5Fflush(F(self)->file_id, (H5F_scope_t)scope);
  Py_RETURN_NONE;
}

PyObject* file_close_file(PyObject* self, PyObject*) {
  H5Fclose(F(self)->file_id);
  F(self)->file_id = 0;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef file_methods[] = {
    {"_g_new", (PyCFunction)(void (*)(void))file_g_new, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"get_file_image", file_get_file_image, METH_NOARGS,
     "Retrieves an in-memory image of an existing, open HDF5 file."},
    {"get_filesize", file_get_filesize, METH_NOARGS, "Returns the size of an HDF5 file."},
    {"get_userblock_size", file_get_userblock_size, METH_NOARGS, "Retrieves the size of a user block."},
    {"_get_file_id", file_get_file_id, METH_NOARGS, nullptr},
    {"fileno", file_fileno, METH_NOARGS, "Return the underlying OS integer file descriptor."},
    {"_flush_file", (PyCFunction)(void (*)(void))file_flush_file, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_close_file", file_close_file, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace nodecore
