// Table creation: _create_table makes the table dataset from the Python table's description,
// filters and initial rows, decides whether the direct Blosc2 chunk paths may serve it and
// writes its system attributes. Each phase below reads what it needs from the Python table
// in the order the creation has always read it, so a failure reports the same error.
#include <cstring>

#include "H5ATTR.h"
#include "complib.hpp"
#include "changes.hpp"
#include "table.hpp"
#include "tracked_driver.h"

namespace rowengine {
namespace {

// The texts handed to HDF5, as UTF-8 bytes.
struct Texts {
  ax::Ref title, complib, version, name;
  ax::Ref classid;  // encoded later, after the direct paths are decided
};

bool encode_texts(TableObject* t, PyObject* title, PyObject* complib, PyObject* obversion, Texts* out) {
  out->title = encode(title);
  if (!out->title) return false;
  out->complib = encode(complib);
  if (!out->complib) return false;
  out->version = encode(obversion);
  if (!out->version) return false;
  out->name = ax::encode_name(t->base.base.name, ax::NoneResult::Missing);
  return bool(out->name);
}

// The stored and the memory compound types, built from one description in the table's and
// in the native byte order.
struct RecordTypes {
  ax::Ref desc, byteorder, native;
  size_t stored_size = 0;
};

bool make_record_types(PyObject* self, RecordTypes* out) {
  TableObject* t = T(self);
  out->desc = ax::Ref(getattr(self, "description"));
  out->byteorder = ax::Ref(out->desc ? getattr(self, "byteorder") : nullptr);
  ax::Ref cnt(out->byteorder ? ax::global("create_nested_type") : nullptr);
  if (!cnt) return false;
  {
    ax::Ref r(PyObject_CallFunctionObjArgs(cnt.get(), out->desc.get(), out->byteorder.get(), nullptr));
    if (!r || !ax::to_hid(r.get(), &t->base.disk_type_id)) return false;
  }
  ax::Ref sys(ax::global("sys"));
  out->native = ax::Ref(sys ? getattr(sys.get(), "byteorder") : nullptr);
  if (!out->native) return false;
  {
    ax::Ref r(PyObject_CallFunctionObjArgs(cnt.get(), out->desc.get(), out->native.get(), nullptr));
    if (!r || !ax::to_hid(r.get(), &t->base.type_id)) return false;
  }
  out->stored_size = H5Tget_size(t->base.disk_type_id);
  return true;
}

// The fill record (_v_wdflts) and the initial rows (_v_recarray): None or arrays.
bool initial_arrays(PyObject* self, ax::Ref* wdflts, ax::Ref* recarr) {
  *wdflts = ax::Ref(getattr(self, "_v_wdflts"));
  if (!*wdflts) return false;
  *recarr = ax::Ref(getattr(self, "_v_recarray"));
  if (!*recarr) return false;
  return !((wdflts->get() != Py_None && !ax::ndarray_arg(wdflts->get(), "_v_wdflts")) ||
           (recarr->get() != Py_None && !ax::ndarray_arg(recarr->get(), "_v_recarray")));
}

// The direct chunk writes need the stored layout in memory and a Blosc2 compressor that runs
// (at level 0 the pipeline holds none); -1 with an error set.
int direct_write_allowed(PyObject* filters, int complevel, const RecordTypes& types) {
  if (complevel == 0) return 0;
  int same = PyObject_RichCompareBool(types.byteorder.get(), types.native.get(), Py_EQ);
  if (same <= 0) return same;
  ax::Ref f32(getattr(filters, "fletcher32"));
  int on = f32 ? PyObject_IsTrue(f32.get()) : -1;
  if (on != 0) return on < 0 ? -1 : 0;
  ax::Ref lib(getattr(filters, "complib"));
  if (!lib) return -1;
  if (lib.get() == Py_None) return 0;
  ax::Ref r(PyObject_CallMethod(lib.get(), "startswith", "s", "blosc2"));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The direct chunk reads serve every file but on Windows, where they serve only a file opened
// read-only; -1 with an error set.
int direct_read_allowed(PyObject* self) {
  ax::Ref platform(ax::global("platform"));
  ax::Ref sysname(platform ? PyObject_CallMethod(platform.get(), "system", nullptr) : nullptr);
  ax::Ref lower(sysname ? PyObject_CallMethod(sysname.get(), "lower", nullptr) : nullptr);
  if (!lower) return -1;
  int win = PyUnicode_Check(lower.get()) ? PyUnicode_CompareWithASCIIString(lower.get(), "windows") == 0 : 0;
  if (!win) return 1;
  ax::Ref file(getattr(self, "_v_file"));
  ax::Ref mode(file ? getattr(file.get(), "mode") : nullptr);
  if (!mode) return -1;
  ax::Ref r(PyUnicode_FromString("r"));
  return PyObject_RichCompareBool(mode.get(), r.get(), Py_EQ);
}

bool decide_direct_paths(PyObject* self, PyObject* filters, int complevel, const RecordTypes& types) {
  int write = direct_write_allowed(filters, complevel, types);
  if (write < 0) return false;
  int read = write ? direct_read_allowed(self) : 0;
  if (read < 0) return false;
  T(self)->blosc2_support_write = write;
  T(self)->blosc2_support_read = read;
  return true;
}

// The creation settings besides the compression level.
struct Settings {
  int complevel = 0;
  hsize_t blocksize = 0, nrows = 0, chunklen = 0;
  int shuffle = 0, fletcher32 = 0;
  bool track = false;
};

// The Blosc2 block size comes from the environment at every call, so a change made by the
// running program applies to the tables it creates next.
bool read_settings(PyObject* self, PyObject* filters, Settings* s) {
  {
    ax::Ref os(ax::global("os"));
    ax::Ref environ(os ? getattr(os.get(), "environ") : nullptr);
    ax::Ref v(environ ? PyObject_CallMethod(environ.get(), "get", "ss", "AX_DEFAULT_B2_BLOCKSIZE", "0") : nullptr);
    ax::Ref n(v ? PyNumber_Long(v.get()) : nullptr);
    if (!n || !ax::to_hsize(n.get(), &s->blocksize)) return false;
  }
  if (!attr_as(self, "nrows", &s->nrows, ax::to_hsize)) return false;
  {
    ax::Ref cs(getattr(self, "chunkshape"));
    ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
    if (!c0 || !ax::to_hsize(c0.get(), &s->chunklen)) return false;
  }
  return attr_as(filters, "shuffle_bitshuffle", &s->shuffle, ax::to_int32) &&
         attr_as(filters, "fletcher32", &s->fletcher32, ax::to_int32) &&
         attr_as(self, "_want_track_times", &s->track, ax::to_bool);
}

// The data of the fill record and of the initial rows, both in the stored layout (null for
// None), checked to hold one record and nrows records.
bool initial_data(PyObject* wdflts, PyObject* recarr, size_t stored_size, hsize_t nrows, const void** fill,
                  const void** data) {
  *fill = *data = nullptr;
  if (wdflts != Py_None) {
    PyArrayObject* a = records_arg(wdflts, "_v_wdflts", stored_size, 1, false);
    if (!a) return false;
    *fill = PyArray_DATA(a);
  }
  if (recarr != Py_None) {
    PyArrayObject* a = records_arg(recarr, "_v_recarray", stored_size, nrows, false);
    if (!a) return false;
    *data = PyArray_DATA(a);
  }
  return true;
}

// A UTF-8 string attribute of the new dataset; false with HDF5ExtError set when refused.
bool set_text_attr(TableObject* t, const char* attr, PyObject* value) {
  if (H5ATTRset_attribute_string(t->base.dataset_id, attr, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), 1) >= 0)
    return true;
  ax::raise_h5("Can't set attribute '%s' in table:\n %S.", attr, t->base.base.name);
  return false;
}

// CLASS, VERSION, TITLE, NROWS and one FIELD_<i>_NAME per column, when the file asks for
// system attributes.
bool write_system_attrs(PyObject* self, const Texts& texts, PyObject* desc) {
  TableObject* t = T(self);
  int want = sys_attrs(self);
  if (want <= 0) return want == 0;
  if (!set_text_attr(t, "CLASS", texts.classid.get()) || !set_text_attr(t, "VERSION", texts.version.get()) ||
      !set_text_attr(t, "TITLE", texts.title.get()))
    return false;
  int rc = write_nrows(self);
  if (rc == -2) return false;
  if (rc < 0) {
    ax::raise_h5("Can't set attribute '%s' in table:\n %S.", "NROWS", t->base.base.name);
    return false;
  }
  ax::Ref names(getattr(desc, "_v_names"));
  ax::Ref seq(names ? PySequence_Fast(names.get(), "_v_names must be a sequence") : nullptr);
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    char attr[128];
    snprintf(attr, sizeof attr, "FIELD_%zd_NAME", i);
    ax::Ref e(encode(PySequence_Fast_GET_ITEM(seq.get(), i)));
    if (!e || !set_text_attr(t, attr, e.get())) return false;
  }
  return true;
}

// What the readers need of the new table: _chunked, and the record size and chunk length
// handed to the direct chunk paths.
bool finish_creation(PyObject* self, PyObject* desc, hsize_t chunklen) {
  TableObject* t = T(self);
  if (set_true(self, "_chunked") < 0) return false;
  size_t typesize;
  if (!attr_as(desc, "_v_itemsize", &typesize, ax::to_size)) return false;
  if (typesize > INT32_MAX) {
    ax::raise_exc(PyExc_OverflowError, "record size too large");
    return false;
  }
  t->chunk_op.typesize = (int32_t)typesize;
  t->chunk_op.chunkshape = (size_t)chunklen;
  t->chunk_op.addrs = nullptr;
  return true;
}

}  // namespace

PyObject* table_create_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_create_table", args, nargs, kwnames, {"title", "complib", "obversion"}, 3, a))
    return nullptr;
  TableObject* t = T(self);
  Texts texts;
  RecordTypes types;
  ax::Ref wdflts, recarr;
  if (!encode_texts(t, a[0], a[1], a[2], &texts) || !make_record_types(self, &types) ||
      !initial_arrays(self, &wdflts, &recarr))
    return nullptr;

  Settings s;
  ax::Ref filters(getattr(self, "filters"));
  if (!filters || !attr_as(filters.get(), "complevel", &s.complevel, ax::to_int32) ||
      !decide_direct_paths(self, filters.get(), s.complevel, types))
    return nullptr;
  ax::Ref classid(getattr(self, "_c_classid"));
  texts.classid = classid ? encode(classid.get()) : ax::Ref();
  if (!texts.classid || !read_settings(self, filters.get(), &s)) return nullptr;
  if (!ax::check_compressor(PyBytes_AS_STRING(texts.complib.get()), s.complevel)) return nullptr;
  const void *fill, *data;
  if (!initial_data(wdflts.get(), recarr.get(), types.stored_size, s.nrows, &fill, &data)) return nullptr;

  // A creation is whole or leaves nothing: a write that failed from here to the last system
  // attribute (kept for the next flush) unmakes the table.
  ax::WriteWatch watch;
  t->base.dataset_id = H5TBOmake_table(t->base.base.parent_id, PyBytes_AS_STRING(texts.name.get()),
                                       PyBytes_AS_STRING(texts.version.get()), t->base.disk_type_id, s.nrows,
                                       s.chunklen, s.blocksize, fill, s.complevel,
                                       PyBytes_AS_STRING(texts.complib.get()), s.shuffle, s.fletcher32, s.track,
                                       t->blosc2_support_write, data);
  if (t->base.dataset_id < 0) return ax::raise_h5("Problems creating the table");
  ax_note_writes(t->base.dataset_id);
  // Nothing is kept of the new dataset yet: what is kept from now on is kept at its count now.
  t->seen_changes = ax::change_count(self);
  t->seen_rows = s.nrows;
  const bool labelled = write_system_attrs(self, texts, types.desc.get());
  const bool failed = watch.failed();  // an attribute refused for it says less
  if (!labelled || failed) {
    if (failed) PyErr_Clear();
    // The name goes; the dataset, no longer reachable, closes with the object.
    {
      ax::KeepErrors keep;
      ax::QuietErrors quiet;
      H5Ldelete(t->base.base.parent_id, PyBytes_AS_STRING(texts.name.get()), H5P_DEFAULT);
    }
    return failed ? ax::raise_h5("Problems creating the table") : nullptr;
  }
  if (!finish_creation(self, types.desc.get(), s.chunklen)) return nullptr;
  return ax::from_hid(t->base.dataset_id);
}

}  // namespace rowengine
