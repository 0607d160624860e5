// File: opening and creating HDF5 files with every driver, and questions about the open file.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datasets.hpp"
#include "lifecycle.hpp"
#include "tracked_driver.h"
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

// HDF5 forms each member's name with the extension as a printf format: "%s" + ext, or ext
// itself when it holds "%s". So one "%s" (the file name) and "%%" are the only conversions it
// may hold; any other reads an argument that is not there, and "%n" writes through one.
bool check_split_ext(PyObject* encoded, const char* key) {
  const char* s = PyBytes_AS_STRING(encoded);
  bool name_used = false;
  for (Py_ssize_t i = 0, n = PyBytes_GET_SIZE(encoded); i < n; i++) {
    if (s[i] != '%') continue;
    char next = i + 1 < n ? s[i + 1] : '\0';
    if (next == '%' || (next == 's' && !name_used)) {
      name_used = name_used || next == 's';
      i++;
      continue;
    }
    ax::Ref shown(PyBytes_FromStringAndSize(s, n));
    ax::raise_exc(PyExc_ValueError,
                  "%s may hold one '%%s' for the file name and no other '%%' conversion, not %R", key,
                  shown.get());
    return false;
  }
  return true;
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

// What _g_new works from and what it decides on the way, phase by phase.
struct OpenRequest {
  PyObject* self;
  PyObject* name;    // as given: messages and the Python layer's checks use it
  PyObject* pymode;
  PyObject* params;  // the keyword arguments
  PyObject* driver = nullptr;
  bool split = false, core = false;
  // Split driver: the member file names (for the checks only) and the encoded extensions.
  ax::Ref meta_name, raw_name, enc_meta_ext, enc_raw_ext;
  ax::Ref encname;   // the name HDF5 receives
  int mode = -1;     // index in kModes
  PyObject* image = nullptr;
  int has_image = 0;
  ax::Ref backing_store;  // every driver but the split one
  bool exists = false;
};

const char* const kModes[] = {"r", "r+", "a", "w"};
constexpr int kRead = 0, kReadWrite = 1, kAppend = 2;

// DRIVER: None or one of _supported_drivers; nothing is changed before it is checked.
bool read_driver(OpenRequest& q) {
  q.driver = required(q.params, "DRIVER");
  if (!q.driver) return false;
  if (q.driver != Py_None) {
    ax::Ref supported(ax::global("_supported_drivers"));
    if (!supported) return false;
    int in = PySequence_Contains(supported.get(), q.driver);
    if (in < 0) return false;
    if (!in) {
      ax::raise_exc(PyExc_ValueError, "Invalid or not supported driver: '%S'", q.driver);
      return false;
    }
  }
  q.split = text_eq(q.driver, "H5FD_SPLIT");
  q.core = text_eq(q.driver, "H5FD_CORE");
  return true;
}

// The split driver's member names, as HDF5 will form them from the name and the extensions.
bool name_split_members(OpenRequest& q) {
  if (!q.split) return true;
  ax::Ref dm(PyUnicode_FromString("-m.h5")), dr(PyUnicode_FromString("-r.h5"));
  PyObject* meta_ext = optional(q.params, "DRIVER_SPLIT_META_EXT", dm.get());
  PyObject* raw_ext = optional(q.params, "DRIVER_SPLIT_RAW_EXT", dr.get());
  q.meta_name = ax::Ref(member_name(q.name, meta_ext));
  if (!q.meta_name) return false;
  q.raw_name = ax::Ref(member_name(q.name, raw_ext));
  if (!q.raw_name) return false;
  q.enc_meta_ext = ax::Ref(call_global("encode_filename", meta_ext));
  if (!q.enc_meta_ext) return false;
  q.enc_raw_ext = ax::Ref(call_global("encode_filename", raw_ext));
  if (!q.enc_raw_ext) return false;
  if (!PyBytes_Check(q.enc_meta_ext.get()) || !PyBytes_Check(q.enc_raw_ext.get())) {
    PyObject* wrong = PyBytes_Check(q.enc_meta_ext.get()) ? q.enc_raw_ext.get() : q.enc_meta_ext.get();
    ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(wrong)->tp_name);
    return false;
  }
  if (!check_split_ext(q.enc_meta_ext.get(), "DRIVER_SPLIT_META_EXT") ||
      !check_split_ext(q.enc_raw_ext.get(), "DRIVER_SPLIT_RAW_EXT"))
    return false;
  return true;
}

// The object takes the name, then the Python layer's markers of a file being opened.
bool take_name(OpenRequest& q) {
  Py_SETREF(F(q.self)->name, Py_NewRef(q.name));
  q.encname = ax::Ref(call_global("encode_filename", q.name));
  if (!q.encname) return false;
  if (!PyBytes_CheckExact(q.encname.get())) {
    ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(q.encname.get())->tp_name);
    return false;
  }
  // HDF5 would take the name up to a NUL inside it: the name of another file.
  if (!ax::c_name(q.encname.get())) return false;
  return PyObject_SetAttrString(q.self, "_v_new", Py_None) == 0 &&
         PyObject_SetAttrString(q.self, "_isAXFile", Py_True) == 0;
}

// check_file_access has passed the mode already: an unknown one here is our fault, reported
// as such while assertions are on.
bool read_mode(OpenRequest& q) {
  for (int i = 0; i < 4; i++)
    if (text_eq(q.pymode, kModes[i])) q.mode = i;
  if (q.mode >= 0) return true;
  if (ax::debug_enabled())
    ax::raise_exc(PyExc_AssertionError,
                  "an invalid mode string ``%S`` passed the ``check_file_access()`` test; "
                  "please report this to the authors",
                  q.pymode);
  else
    ax::raise_exc(PyExc_ValueError, "invalid mode string ``%S``", q.pymode);
  return false;
}

// An in-memory image serves the core driver only; any other driver warns and ignores it.
bool check_image(OpenRequest& q) {
  q.image = optional(q.params, "DRIVER_CORE_IMAGE", Py_None);
  q.has_image = PyObject_IsTrue(q.image);
  if (q.has_image < 0) return false;
  if (!q.has_image) return true;
  if (!q.core) {
    ax::Ref msg(
        PyUnicode_FromFormat("The DRIVER_CORE_IMAGE parameter will be ignored by the '%S' driver", q.driver));
    return msg && warn(msg.get());
  }
  if (!PyBytes_Check(q.image)) {
    ax::raise_exc(PyExc_TypeError, "The DRIVER_CORE_IMAGE must be a string of bytes");
    return false;
  }
  return true;
}

// The Python layer's access check, on the files the driver will touch: both split members,
// or the file itself unless it lives only in memory (core driver, no backing store).
bool check_access_of_files(OpenRequest& q) {
  if (q.split) return check_access(q.meta_name.get(), q.pymode) && check_access(q.raw_name.get(), q.pymode);
  ax::Ref one(PyLong_FromLong(1));
  if (!one) return false;
  q.backing_store = ax::Ref::borrow(optional(q.params, "DRIVER_CORE_BACKING_STORE", one.get()));
  int bs = PyObject_IsTrue(q.backing_store.get());
  if (bs < 0) return false;
  return (q.core && !bs) || check_access(q.name, q.pymode);
}

// Whether the file exists (an image counts as one), hence whether it is new: "w" always is,
// "a" when there is no file yet, "r" and "r+" never.
bool decide_new(OpenRequest& q) {
  if (q.has_image)
    q.exists = true;
  else if (q.split)
    q.exists = exists(q.meta_name.get()) && exists(q.raw_name.get());
  else
    q.exists = exists(q.name);
  if (PyErr_Occurred()) return false;
  bool is_new = !(q.mode == kRead || q.mode == kReadWrite || (q.mode == kAppend && q.exists));
  return PyObject_SetAttrString(q.self, "_v_new", is_new ? Py_True : Py_False) == 0;
}

// The creation list: HDF5's default unless a user block goes into a new file. The user's
// _v_new is read back, as the Python layer may have set it.
bool creation_plist(OpenRequest& q, ax::PlistH* out) {
  size_t ub;
  ax::Ref zero(PyLong_FromLong(0));
  if (!ax::to_size(optional(q.params, "USER_BLOCK_SIZE", zero.get()), &ub)) return false;
  if (!ub) return true;
  ax::Ref v_new(PyObject_GetAttrString(q.self, "_v_new"));
  if (!v_new) return false;
  int now_new = PyObject_IsTrue(v_new.get());
  if (now_new < 0) return false;
  if (!now_new) {
    ax::Ref msg(PyUnicode_FromString("The HDF5 file already esists: the USER_BLOCK_SIZE will be ignored"));
    return msg && warn(msg.get());
  }
  if (ub < 512 || (ub & (ub - 1)) != 0) {
    ax::raise_exc(PyExc_ValueError, "The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero");
    return false;
  }
  out->reset(H5Pcreate(H5P_FILE_CREATE));
  if (!*out || H5Pset_userblock(out->get(), ub) < 0) {
    ax::raise_h5("Unable to set the user block size");
    return false;
  }
  return true;
}

// The driver on the access list, with the core driver's image.
bool set_driver(OpenRequest& q, hid_t fapl) {
  herr_t rc = 0;
  if (text_eq(q.driver, "H5FD_SEC2")) {
    rc = H5Pset_fapl_sec2(fapl);
  } else if (text_eq(q.driver, "H5FD_DIRECT")) {
    ax::raise_exc(PyExc_RuntimeError, "The H5FD_DIRECT driver is not available");
    return false;
  } else if (text_eq(q.driver, "H5FD_WINDOWS")) {
    ax::raise_exc(PyExc_RuntimeError, "The H5FD_WINDOWS driver is not available");
    return false;
  } else if (text_eq(q.driver, "H5FD_STDIO")) {
    rc = H5Pset_fapl_stdio(fapl);
  } else if (q.core) {
    PyObject* inc = required(q.params, "DRIVER_CORE_INCREMENT");
    size_t increment;
    hbool_t store;
    if (!inc || !ax::to_size(inc, &increment) || !to_hbool(q.backing_store.get(), &store)) return false;
    rc = H5Pset_fapl_core(fapl, increment, store);
    if (rc >= 0 && q.has_image &&
        H5Pset_file_image(fapl, PyBytes_AS_STRING(q.image), (size_t)PyBytes_GET_SIZE(q.image)) < 0) {
      ax::raise_h5("Unable to set the file image");
      return false;
    }
  } else if (q.split) {
    rc = H5Pset_fapl_split(fapl, PyBytes_AS_STRING(q.enc_meta_ext.get()), H5P_DEFAULT,
                           PyBytes_AS_STRING(q.enc_raw_ext.get()), H5P_DEFAULT);
  }
  if (rc < 0) {
    ax::raise_h5("Unable to set the file access property list");
    return false;
  }
  return true;
}

// The access list: chunk cache, then driver, under the layer that records the writes that
// fail (see tracked_driver.h).
bool access_plist(OpenRequest& q, ax::PlistH* out) {
  out->reset(H5Pcreate(H5P_FILE_ACCESS));
  if (!*out) {
    ax::raise_h5("Unable to set the file access property list");
    return false;
  }
  if (!set_cache(out->get(), q.params) || !set_driver(q, out->get())) return false;
  ax::PlistH tracked(ax_tracked_fapl(out->get()));
  if (!tracked) {
    ax::raise_h5("Unable to set the file access property list");
    return false;
  }
  *out = std::move(tracked);
  return true;
}

// Opens or creates the file into file_id, a failure's negative result included.
bool open_file(OpenRequest& q, hid_t fcpl, hid_t fapl) {
  const char* enc = PyBytes_AS_STRING(q.encname.get());
  hid_t fid;
  if (q.mode == kRead)
    fid = H5Fopen(enc, H5F_ACC_RDONLY, fapl);
  else if (q.mode == kReadWrite || (q.mode == kAppend && q.exists))
    fid = H5Fopen(enc, H5F_ACC_RDWR, fapl);
  else
    fid = H5Fcreate(enc, H5F_ACC_TRUNC, fcpl, fapl);
  F(q.self)->file_id = fid;
  if (fid < 0) {
    ax::raise_h5("Unable to open/create file '%S'", q.name);
    return false;
  }
  if (q.mode != kRead && !(q.mode == kReadWrite || (q.mode == kAppend && q.exists))) ax_note_writes(fid);
  return true;
}

// Puts back the thread counts read_settings replaced, when the file did not open after all.
void restore_threads(ax::Ref previous[2]) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const char* setters[2] = {"set_blosc_max_threads", "set_blosc2_max_threads"};
  for (int i = 0; i < 2; i++)
    if (previous[i]) ax::Ref(call_global(setters[i], previous[i].get()));
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// The settings that follow the open are read, and the thread counts set, before it: a bad
// one then fails the call with the file untouched ("w" truncates) and nothing left open.
// `previous` receives the counts replaced, for restore_threads.
bool read_settings(OpenRequest& q, size_t* mdc_size, ax::Ref previous[2]) {
  PyObject* mdc = required(q.params, "METADATA_CACHE_SIZE");
  if (!mdc || !ax::to_size(mdc, mdc_size)) return false;
  const char* setters[2] = {"set_blosc_max_threads", "set_blosc2_max_threads"};
  for (int i = 0; i < 2; i++) {
    PyObject* n = required(q.params, "MAX_BLOSC_THREADS");
    if (n) previous[i] = ax::Ref(call_global(setters[i], n));
    if (!previous[i]) {
      if (i == 1) restore_threads(previous);
      return false;
    }
  }
  return true;
}

// _g_new(name, pymode, **params)
PyObject* file_g_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  ax::Ref params;
  if (!ax::parse_args("_g_new", args, nargs, kwnames, {"name", "pymode"}, a, &params)) return nullptr;
  OpenRequest q{.self = self, .name = a[0], .pymode = a[1], .params = params.get()};
  if (!read_driver(q) || !name_split_members(q) || !take_name(q) || !read_mode(q) || !check_image(q) ||
      !check_access_of_files(q) || !decide_new(q))
    return nullptr;
  // Each list is closed on every path from here, before the error reaches the caller.
  ax::PlistH fcpl;  // empty: H5P_DEFAULT
  if (!creation_plist(q, &fcpl)) return nullptr;
  ax::PlistH fapl;
  if (!access_plist(q, &fapl)) return nullptr;
  size_t mdc_size;
  ax::Ref previous[2];
  if (!read_settings(q, &mdc_size, previous)) return nullptr;
  if (!open_file(q, fcpl ? fcpl.get() : H5P_DEFAULT, fapl.get())) {
    restore_threads(previous);
    return nullptr;
  }
  fcpl.reset();
  fapl.reset();
  set_cache_size(F(q.self)->file_id, mdc_size);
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
    if (fapl) driver = ax_fapl_driver(fapl.get());
  }
  if (driver >= 0 && driver == H5FD_SEC2) return PyLong_FromLong(*(int*)handle);
  if (driver >= 0 && driver == H5FD_STDIO) return PyLong_FromLong(fileno(*(FILE**)handle));
  return ax::raise_h5("Problems getting file descriptor for file ``%S``", F(self)->name);
}

PyObject* file_flush_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* s;
  if (!ax::parse_args("_flush_file", args, nargs, kwnames, {"scope"}, 1, &s)) return nullptr;
  uint64_t scope;
  if (!ax::to_uint64(s, &scope, "enum H5F_scope_t")) return nullptr;
  if (scope > UINT32_MAX)
    return ax::raise_exc(PyExc_OverflowError, "value too large to convert to enum H5F_scope_t");
  // Data that could not be written is not on disk: the caller must hear of it.
  switch (flush_file(F(self)->file_id, (H5F_scope_t)scope)) {
    case Flushed::kFailed:
      return ax::raise_h5("Problems flushing the file '%S'", F(self)->name);
    case Flushed::kLost:
      return ax::raise_h5_nobt("Problems flushing the file '%S'%s", F(self)->name, kLostData);
    case Flushed::kWritten:
      break;
  }
  Py_RETURN_NONE;
}

// How a close for good went.
enum class Closed {
  kDone,
  kNotWritten,
  kLost,
  kFailed,
  kKept,  // what was written through this File could not all be written; other Files of the
          // file keep it for their flushes and closes
};

// Closes every object still open in the file (with `own`, only those opened through this
// File): the package is done with them (a dataset whose close could not write its data stays
// open, say), and HDF5 frees the file only with the last.
void close_objects(hid_t file_id, bool own = false) {
  const unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR | (own ? H5F_OBJ_LOCAL : 0);
  const ssize_t n = H5Fget_obj_count(file_id, kinds);
  if (n <= 0) return;
  std::vector<hid_t> ids((size_t)n);
  const ssize_t got = H5Fget_obj_ids(file_id, kinds, ids.size(), ids.data());
  for (ssize_t i = 0; i < got; i++) {
    const hid_t id = ids[(size_t)i];
    // Each holder's reference in turn: the object goes with the last.
    while (H5Iis_valid(id) > 0)
      if ((H5Iget_type(id) == H5I_DATASET ? close_dataset(id) : H5Idec_ref(id)) < 0) break;
  }
}

// The end of a close for good, after its flush: HDF5 finishes the close whatever fails (see
// close_for_good). kFailed when HDF5 did not close the file, kNotWritten when a write of the
// close failed.
Closed finish_close(hid_t id, bool give_up) {
  ax::QuietErrors quiet;
  ax_file_closing(id, give_up);
  close_objects(id);
  if (H5Fclose(id) < 0) return Closed::kFailed;
  return ax_file_closed_lost() ? Closed::kNotWritten : Closed::kDone;
}

// Closes one File of a file that other File objects of the process keep open: what was
// opened through it, then its identifier; what the file does not hold yet stays for the
// others to write. Writes made through this File are written out first, and the close says
// when they could not be (kKept, kLost); a File that wrote nothing writes nothing.
Closed close_beside_others(hid_t id) {
  Closed how = Closed::kDone;
  if (ax_writes_owed(id) == AX_OWED_HERE) {
    const Flushed flushed = flush_file(id, H5F_SCOPE_LOCAL);
    how = flushed == Flushed::kFailed ? Closed::kKept : flushed == Flushed::kLost ? Closed::kLost : Closed::kDone;
  }
  std::optional<ax::KeepErrors> keep;  // the flush's account, for the error raised
  if (how != Closed::kDone) keep.emplace();
  ax::QuietErrors quiet;
  {
    // A dataset that closes last writes its cached chunks: what fails is kept for the others.
    ax::WritingOut out(id);
    close_objects(id, true);
  }
  // HDF5's close of one of several identifiers of a file flushes the whole file first, and
  // leaves the identifier open when that fails: the reference is given back instead.
  H5Idec_ref(id);
  return how;
}

// Closes the file for good, `file_id` then 0. While other Files of the file stay open, see
// close_beside_others. The last one writes the data out first; then it closes whatever is
// still open in the file, and HDF5 finishes the close whatever fails (a close of HDF5 that
// fails part way leaves objects freed but registered, which HDF5 uses again at the exit of the
// process; see tracked_driver.h). When the data could not be written nothing more is written,
// and HDF5's error stack keeps that failure's account; the close fails then unless the file
// held all that was dropped already, or only Files closed before wrote what it dropped (they
// said so as they closed).
Closed close_for_good(FileObject* f) {
  const hid_t id = std::exchange(f->file_id, 0);
  if (id <= 0 || H5Iis_valid(id) <= 0) return Closed::kDone;
  if (H5Fget_obj_count(id, H5F_OBJ_FILE) != 1) return close_beside_others(id);
  const bool others_owe = ax_writes_owed(id) == AX_OWED_ELSEWHERE;
  const Flushed flushed = flush_file(id, H5F_SCOPE_LOCAL);
  Closed how;
  if (flushed == Flushed::kFailed) {
    // Said not written only when what the close drops is not in the file already.
    ax::KeepErrors keep;
    how = finish_close(id, true) == Closed::kDone ? Closed::kDone : Closed::kNotWritten;
  } else {
    const Closed end = finish_close(id, false);
    how = flushed == Flushed::kLost ? Closed::kLost : end;
  }
  if (others_owe && (how == Closed::kNotWritten || how == Closed::kLost)) {
    H5Eclear2(H5E_DEFAULT);
    return Closed::kDone;
  }
  return how;
}

// The file's name for messages: the one it was opened with, or HDF5's once that is cleared
// (the collector clears it before a file left open at exit goes).
ax::Ref shown_name(FileObject* f) {
  if (f->name != Py_None) return ax::Ref::borrow(f->name);
  ax::QuietErrors quiet;
  const ssize_t n = f->file_id > 0 ? H5Fget_name(f->file_id, nullptr, 0) : -1;
  std::string text(n > 0 ? (size_t)n + 1 : 0, '\0');
  ax::Ref s(n > 0 && H5Fget_name(f->file_id, text.data(), text.size()) == n
                ? PyUnicode_DecodeFSDefault(text.c_str())
                : nullptr);
  PyErr_Clear();
  return s ? std::move(s) : ax::Ref::borrow(Py_None);
}

// Raises what close_for_good found; null, or None when the close went well.
PyObject* report_close(Closed how, PyObject* name) {
  switch (how) {
    case Closed::kNotWritten:
      return ax::raise_h5("Problems closing the file '%S': its data could not be written", name);
    case Closed::kKept:
      return ax::raise_h5(
          "Problems closing the file '%S': its data could not be written (the other open File objects of the "
          "file keep it for their next flush)",
          name);
    case Closed::kLost:
      return ax::raise_h5_nobt("Problems closing the file '%S'%s", name, kLostData);
    case Closed::kFailed:
      return ax::raise_h5("Problems closing the file '%S'", name);
    case Closed::kDone:
      break;
  }
  Py_RETURN_NONE;
}

// A file whose data cannot be written is closed all the same, and the failure reported once.
PyObject* file_close_file(PyObject* self, PyObject*) {
  ax::Ref name = shown_name(F(self));
  return report_close(close_for_good(F(self)), name.get());
}

PyMethodDef file_methods[] = {
    {"_g_new", AX_KW(file_g_new), nullptr},
    {"get_file_image", AX_NOARGS(file_get_file_image), "Retrieves an in-memory image of an existing, open HDF5 file."},
    {"get_filesize", AX_NOARGS(file_get_filesize), "Returns the size of an HDF5 file."},
    {"get_userblock_size", AX_NOARGS(file_get_userblock_size), "Retrieves the size of a user block."},
    {"_get_file_id", AX_NOARGS(file_get_file_id), nullptr},
    {"fileno", AX_NOARGS(file_fileno), "Return the underlying OS integer file descriptor."},
    {"_flush_file", AX_KW(file_flush_file), nullptr},
    {"_close_file", AX_NOARGS(file_close_file), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Closes a file still open; a failing close is reported to the unraisable hook, never to a
// caller.
void file_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, file_dealloc)) return;
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  FileObject* f = (FileObject*)o;
  if (f->file_id > 0) {
    ax::Ref name = shown_name(f);
    ax::Ref ok(report_close(close_for_good(f), name.get()));
    if (!ok) {
      PyErr_WriteUnraisable(ax::Ref(PyUnicode_FromString("arborix.nodecore.File.__dealloc__")).get());
      PyErr_Clear();
    }
  }
  Py_CLEAR(f->name);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

constexpr PickleField kFileFields[] = {{true, offsetof(FileObject, access_plist)},
                                       {true, offsetof(FileObject, file_id)},
                                       {false, offsetof(FileObject, name)}};
// A file identifier means nothing outside the process and file that opened it; adopting it
// would let this object close another open file.
constexpr PickleSpec kFilePickle{kFileFields, 3, false};

}  // namespace

PyTypeObject FileType;

const char* const kLostData = ": an earlier write failed and data may be lost";

Flushed flush_file(hid_t id, H5F_scope_t scope) {
  ax::WritingOut out(id);
  if (H5Fflush(id, scope) < 0 || !out.written()) return Flushed::kFailed;
  return ax_file_state(id) == AX_FILE_LOST ? Flushed::kLost : Flushed::kWritten;
}

int setup_file(PyObject* module) {
  if (ax::add_class(module, &FileType,
                    {.name = "arborix.nodecore.File",
                     .size = sizeof(FileObject),
                     .new_ = named_new<FileObject>,
                     .dealloc = file_dealloc,
                     .traverse = name_traverse<FileObject>,
                     .clear = name_clear<FileObject>,
                     .methods = file_methods}) < 0)
    return -1;
  return install_pickling(&FileType, pickling_methods<kFilePickle>);
}

}  // namespace nodecore
