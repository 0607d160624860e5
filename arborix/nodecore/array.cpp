// Methods of Array: homogeneous N-dimensional array datasets (contiguous, chunked and
// extendable), their creation and opening, appends, and reads and writes by range,
// hyperslab, point coordinates and multi-axis selection.
//
// Every buffer handed to HDF5 is checked first, with the shared rule, against what HDF5 will
// read or write through it (element count, item size, one C-contiguous block), so a caller's
// array of the wrong shape or layout fails instead of being over-read or over-written. An
// element with a shape (an HDF5 array type) is several values of the caller's array.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "H5ARRAY-opt.h"
#include "H5ARRAY.h"
#include "H5ATTR.h"
#include "datasets.hpp"
#include "fixups.hpp"
#include "internal.hpp"
#include "makers.h"
#include "utils.h"

namespace nodecore {

namespace {

ArrayObject* arr(PyObject* self) { return (ArrayObject*)self; }
LeafObject* leaf(PyObject* self) { return (LeafObject*)self; }
PyArrayObject* A(PyObject* o) { return (PyArrayObject*)o; }

using HsizeBuf = std::unique_ptr<hsize_t, FreeDeleter>;

// A zeroed array of n hsize_t (one element at least, so rank 0 has a valid pointer).
hsize_t* alloc_dims(int n) {
  hsize_t* p = (hsize_t*)calloc(n > 0 ? (size_t)n : 1, sizeof(hsize_t));
  if (!p) PyErr_NoMemory();
  return p;
}

// Replaces an owned shape array (the create and open methods may run more than once).
void set_dims(hsize_t*& field, hsize_t* value) { free(std::exchange(field, value)); }

// type_id = get_native_type(disk_type_id).
bool take_native_type(PyObject* self) {
  LeafObject* l = leaf(self);
  hid_t t = get_native_type(l->disk_type_id);
  if (PyErr_Occurred()) return false;
  if (t < 0) {
    ax::raise_h5("Problems getting the native type of the dataset.");
    return false;
  }
  l->type_id = t;
  return true;
}

// A maker's failure, named after the class; the object keeps no dataset for _g_close.
PyObject* creation_failed(PyObject* self, hid_t dataset_id) {
  leaf(self)->dataset_id = dataset_id;
  ax::Ref cls = class_name(self);
  return cls ? ax::raise_h5("Problems creating the %U.", cls.get()) : nullptr;
}

// Unpacks the pair of _supports_opt_blosc2_read_write into the two flags.
bool set_blosc2_flags(PyObject* self, PyObject* byteorder, PyObject* filter_list) {
  ax::Ref fn(ax::global("_supports_opt_blosc2_read_write"));
  ax::Ref file(PyObject_GetAttrString(self, "_v_file"));
  ax::Ref mode(file ? PyObject_GetAttrString(file.get(), "mode") : nullptr);
  if (!fn || !mode) return false;
  ax::Ref res(PyObject_CallFunctionObjArgs(fn.get(), byteorder, filter_list, mode.get(), nullptr));
  if (!res) return false;
  ax::Ref seq(PySequence_Fast(res.get(), "cannot unpack non-iterable object"));
  if (!seq) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n != 2) {
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return false;
  }
  int rd = PyObject_IsTrue(PySequence_Fast_GET_ITEM(seq.get(), 0));
  if (rd < 0) return false;
  int wr = PyObject_IsTrue(PySequence_Fast_GET_ITEM(seq.get(), 1));
  if (wr < 0) return false;
  arr(self)->blosc2_support_read = rd ? 1 : 0;
  arr(self)->blosc2_support_write = wr ? 1 : 0;
  return true;
}

// `self.extdim`, then the filters' levels.
bool read_numbers(PyObject* self, PyObject* filters, FilterArgs* f) {
  return attr_int32(self, "extdim", &f->extdim) && read_levels(self, filters, f);
}

// NumPy's byte-order character for the dataset's byteorder ("little", "big", else native).
char npy_order(PyObject* byteorder) {
  if (PyUnicode_Check(byteorder)) {
    if (PyUnicode_CompareWithASCIIString(byteorder, "little") == 0) return NPY_LITTLE;
    if (PyUnicode_CompareWithASCIIString(byteorder, "big") == 0) return NPY_BIG;
  }
  return NPY_NATIVE;
}

// len(atom.shape), or -1 with an error set.
Py_ssize_t atom_ndim(PyObject* atom) {
  ax::Ref shape(PyObject_GetAttrString(atom, "shape"));
  return shape ? PyObject_Length(shape.get()) : -1;
}

// numpy.zeros((), dtype): one element of the atom's dtype.
ax::Ref zero_of(PyObject* dtype) {
  ax::Ref np(ax::global("np"));
  ax::Ref zeros(np ? PyObject_GetAttrString(np.get(), "zeros") : nullptr);
  ax::Ref empty(zeros ? PyTuple_New(0) : nullptr);
  return empty ? ax::Ref(PyObject_CallFunctionObjArgs(zeros.get(), empty.get(), dtype, nullptr)) : ax::Ref();
}

// The atom's default from its value array: a scalar atom takes the single element, as a
// NumPy scalar of its dtype; a shaped atom the array itself.
ax::Ref default_value(const ax::Ref& fill, Py_ssize_t ndim) {
  if (ndim != 0) return fill;
  ax::Ref empty(PyTuple_New(0));
  return empty ? ax::Ref(PyObject_GetItem(fill.get(), empty.get())) : ax::Ref();
}

// ---- caller's arrays ---------------------------------------------------------------------

// Number of elements of `rank` values (an hsize_t product), or false on overflow.
bool product(const hsize_t* v, int rank, hsize_t* out) {
  hsize_t p = 1;
  for (int i = 0; i < rank; i++) {
    if (v[i] != 0 && p > (hsize_t)-1 / v[i]) return false;
    p *= v[i];
  }
  *out = p;
  return true;
}

// The shared rule for the caller's array of a transfer of `nelem` elements: exactly their
// values, of the values' item size, never Python objects; for references an array of objects,
// one per reference.
bool transfer_rule(const ValueLayout& el, bool reference, hsize_t nelem, bool write, ax::BufSpec* out) {
  uint64_t values;
  if (!ax::mul_u64(nelem, el.per_item, &values)) {
    PyErr_NoMemory();
    return false;
  }
  *out = ax::BufSpec{.name = "nparr",
                     .write = write,
                     .type = reference ? NPY_OBJECT : -1,
                     .itemsize = reference ? 0 : (Py_ssize_t)el.value_size,
                     .raw = !reference,
                     .items = values,
                     .exact = true};
  return true;
}

// Elements a point or selection transfer moves: as many as `nparr` holds whole (an element
// with a shape takes several of its values); values left over are refused by the rule.
hsize_t elements_held(PyArrayObject* nparr, const ValueLayout& el) {
  return (hsize_t)PyArray_SIZE(nparr) / el.per_item;
}

// Per-dimension bounds: `rank` values, none negative, and with `nonzero` (steps) no zero.
// A scalar dataset is transferred whole: its bounds are not read at all.
bool bounds_array(PyObject* o, const char* name, int rank, bool nonzero, const hsize_t** out) {
  *out = nullptr;
  if (rank == 0) return true;
  const hsize_t* v = index_values(o, name, (uint64_t)rank, true, true);
  if (!v) return false;
  for (int i = 0; nonzero && i < rank; i++)
    if (v[i] == 0) {
      ax::raise_exc(PyExc_ValueError, "%s holds a step of 0", name);
      return false;
    }
  *out = v;
  return true;
}

// Point coordinates: at least n points of `rank` values (extra ones are ignored).
const hsize_t* coords_values(PyObject* o, hsize_t n, int rank) {
  uint64_t need;
  if (!ax::mul_u64(n, (uint64_t)(rank > 0 ? rank : 0), &need)) {
    PyErr_NoMemory();
    return nullptr;
  }
  return index_values(o, "coords", need, false, false);
}

// ---- post-read fix-ups ---------------------------------------------------------------------

// Temporary buffer of a reference read, released on every path.
struct RefBuf {
  std::unique_ptr<unsigned char, FreeDeleter> buf;
  bool make(hsize_t nelem, size_t itemsize) {
    if (itemsize != 0 && nelem > (hsize_t)SIZE_MAX / itemsize) {
      PyErr_NoMemory();
      return false;
    }
    size_t n = (size_t)(nelem * itemsize);
    buf.reset((unsigned char*)malloc(n ? n : 1));
    if (!buf) PyErr_NoMemory();
    return (bool)buf;
  }
};

// Where a read lands: the caller's array, checked against the elements read, or for
// references a buffer whose contents are loaded into the array after the transfer.
struct ReadTarget {
  PyArrayObject* nparr = nullptr;
  AtomKinds kinds;
  ValueLayout el;
  RefBuf refs;
  void* dest = nullptr;

  // The atom's kinds and how an element of the memory type lies in the caller's array.
  bool begin(PyObject* self) {
    return read_atom_kinds(self, &kinds) == 0 && value_layout(leaf(self)->type_id, &el);
  }

  // `arr` as the destination of `nelem` elements.
  bool take(PyArrayObject* arr, hsize_t nelem) {
    ax::BufSpec rule;
    if (!transfer_rule(el, kinds.reference, nelem, true, &rule) || !ax::checked_buffer((PyObject*)arr, rule))
      return false;
    nparr = arr;
    if (kinds.reference && !refs.make(nelem, el.item_size)) return false;
    dest = kinds.reference ? (void*)refs.buf.get() : PyArray_DATA(nparr);
    return true;
  }

  bool prepare(PyObject* self, PyArrayObject* arr, hsize_t nelem) { return begin(self) && take(arr, nelem); }

  // References loaded into the array, then times put in the platform's order and unpacked.
  bool finish(PyObject* self) {
    if (kinds.reference) {
      int rc = load_reference(leaf(self)->dataset_id, (hobj_ref_t*)refs.buf.get(), el.item_size, nparr);
      refs.buf.reset();
      if (rc < 0) return false;
    }
    int swap = times_need_swap(leaf(self), kinds);
    return swap >= 0 && fix_times_after_read(leaf(self), nparr, kinds, swap != 0) == 0;
  }
};

// What a write sends: the caller's array as one C-contiguous block in the platform's byte
// order, checked against the elements written. The block is the caller's array itself when it
// already is one (then 64-bit times are packed in it, in place, as callers expect), otherwise a
// converted copy.
struct WriteSource {
  AtomKinds kinds;
  ValueLayout el;
  ax::Ref block;

  // The atom's kinds (references are refused with `no_refs` before anything else) and the block.
  bool begin(PyObject* self, PyArrayObject* nparr, const char* no_refs = "Cannot write reference types yet") {
    if (read_atom_kinds(self, &kinds) < 0) return false;
    if (kinds.reference) {
      PyErr_SetString(PyExc_ValueError, no_refs);
      return false;
    }
    if (!value_layout(leaf(self)->type_id, &el)) return false;
    if (PyArray_IS_C_CONTIGUOUS(nparr) && PyArray_ISNOTSWAPPED(nparr)) {
      block = ax::Ref::borrow((PyObject*)nparr);
      return true;
    }
    PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(nparr), NPY_NATIVE);
    if (!native) return false;
    block = ax::Ref(PyArray_FromArray(nparr, native, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                                         NPY_ARRAY_WRITEABLE | NPY_ARRAY_ENSURECOPY));
    return (bool)block;
  }

  PyArrayObject* arr() const { return A(block.get()); }

  // The block as the source of `nelem` elements (writeable when 64-bit times are packed in it).
  bool take(hsize_t nelem) {
    ax::BufSpec rule;
    return transfer_rule(el, false, nelem, kinds.time64, &rule) && ax::checked_buffer(block.get(), rule);
  }

  // Just before the transfer: 64-bit times packed in place, then times stored in the other
  // byte order sent from a swapped copy.
  bool pack(PyObject* self) {
    ax::Ref swapped;
    if (pack_time64_before_write(leaf(self), arr(), kinds) < 0 ||
        times_in_stored_order(leaf(self), arr(), kinds, &swapped) < 0)
      return false;
    if (swapped) block = std::move(swapped);
    return true;
  }
};

// ---- creation and opening -------------------------------------------------------------------

PyObject* array_create_array(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"nparr", "title", "atom", nullptr};
  PyObject *nparr_o, *title, *atom_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_create_array", (char**)kwlist, &nparr_o, &title,
                                   &atom_o))
    return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  ax::Ref enc_title, enc_name;
  if (!encode_title_name(title, l, &enc_title, &enc_name)) return nullptr;

  // Shape and atom: an atom with a shape takes the trailing dimensions of the array.
  ax::Ref shape(PyObject_GetAttrString(nparr_o, "shape"));
  if (!shape) return nullptr;
  ax::Ref atom = ax::Ref::borrow(atom_o);
  Py_ssize_t andim = 0;
  if (atom_o != Py_None) {
    ax::Ref ashape(PyObject_GetAttrString(atom_o, "shape"));
    if (!ashape) return nullptr;
    andim = PyObject_Length(ashape.get());
    if (andim < 0) return nullptr;
    if (andim > 0) {
      Py_ssize_t ndim = PyArray_NDIM(nparr);
      ax::Ref tail(PySequence_GetSlice(shape.get(), ndim - andim, ndim));
      ax::Ref atup(tail ? PySequence_Tuple(ashape.get()) : nullptr);
      if (!atup) return nullptr;
      int same = andim <= ndim ? PyObject_RichCompareBool(tail.get(), atup.get(), Py_EQ) : 0;
      if (same < 0) return nullptr;
      if (!same)
        return ax::raise_exc(PyExc_ValueError, "the array's shape %S does not end with the atom's shape %S",
                             shape.get(), atup.get());
      shape = ax::Ref(PySequence_GetSlice(shape.get(), 0, ndim - andim));
      if (!shape) return nullptr;
    }
  }
  if (andim == 0) {
    ax::Ref atom_cls(ax::global("Atom"));
    ax::Ref from_dtype(atom_cls ? PyObject_GetAttrString(atom_cls.get(), "from_dtype") : nullptr);
    ax::Ref dtype(from_dtype ? PyObject_GetAttrString(nparr_o, "dtype") : nullptr);
    ax::Ref base(dtype ? PyObject_GetAttrString(dtype.get(), "base") : nullptr);
    if (!base) return nullptr;
    atom = ax::Ref(PyObject_CallOneArg(from_dtype.get(), base.get()));
    if (!atom) return nullptr;
  }

  ax::Ref byteorder(PyObject_GetAttrString(self, "byteorder"));
  hid_t disk_type_id;
  if (!byteorder || !hdf5_type_of(atom.get(), byteorder.get(), &disk_type_id)) return nullptr;
  if (disk_type_id < 0) {
    ax::Ref cls = class_name(self);
    ax::Ref astr(PyObject_Str(atom.get()));
    if (!cls || !astr) return nullptr;
    return ax::raise_h5("Problems creating the %U: invalid disk type ID for atom %U", cls.get(), astr.get());
  }
  l->disk_type_id = disk_type_id;

  Py_ssize_t rank = PyObject_Length(shape.get());
  if (rank < 0) return nullptr;
  if (rank > H5S_MAX_RANK) return ax::raise_exc(PyExc_ValueError, "too many dimensions: %zd", rank);
  a->rank = (int)rank;
  set_dims(l->dims, nullptr);
  if (rank > 0) {
    hsize_t* dims = alloc_dims((int)rank);
    if (!dims) return nullptr;
    set_dims(l->dims, dims);
    for (Py_ssize_t i = 0; i < rank; i++) {
      ax::Ref v(PySequence_GetItem(shape.get(), i));
      if (!v || !ax::to_hsize(v.get(), &dims[i])) return nullptr;
    }
  }

  // The data as one C-contiguous block laid out in the stored type: the atom's dtype in
  // the dataset's byte order. Any other array (a reversed view, a broadcast one, another
  // byte order or item type) is converted into such a block first.
  ax::Ref want(PyObject_GetAttrString(atom.get(), "dtype"));
  ax::Ref want_base(want ? PyObject_GetAttrString(want.get(), "base") : nullptr);
  if (!want_base) return nullptr;
  PyArray_Descr* target = nullptr;
  if (!PyArray_DescrConverter(want_base.get(), &target)) return nullptr;
  {
    ax::Ref own((PyObject*)target);
    target = PyArray_DescrNewByteorder(target, npy_order(byteorder.get()));
    if (!target) return nullptr;
  }
  ax::Ref block(PyArray_FromArray(nparr, target, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
  if (!block) return nullptr;
  ValueLayout el;
  hsize_t nelem = 0;
  if (!value_layout(disk_type_id, &el)) return nullptr;
  if (!product(l->dims, a->rank, &nelem)) return PyErr_NoMemory();
  ax::BufSpec rule;
  if (!transfer_rule(el, false, nelem, false, &rule) || !ax::checked_buffer(block.get(), rule)) return nullptr;
  const void* data = PyArray_NBYTES(A(block.get())) > 0 ? PyArray_DATA(A(block.get())) : nullptr;

  a->blosc2_support_read = 0;
  a->blosc2_support_write = 0;

  ax::Ref filters(PyObject_GetAttrString(self, "filters"));
  if (!filters) return nullptr;
  FilterArgs f;
  if (!read_names(self, filters.get(), &f) || !read_numbers(self, filters.get(), &f)) return nullptr;

  hid_t dataset_id = H5ARRAYmake(l->base.parent_id, PyBytes_AS_STRING(enc_name.get()),
                                 PyBytes_AS_STRING(f.version.get()), a->rank, l->dims, f.extdim,
                                 disk_type_id, nullptr, nullptr, f.complevel,
                                 PyBytes_AS_STRING(f.complib.get()), f.shuffle, f.fletcher32,
                                 f.track_times, data);
  if (dataset_id < 0) return creation_failed(self, dataset_id);
  if (keep_created(self, dataset_id, f, enc_title, H5T_CSET_UTF8) < 0 || !take_native_type(self))
    return nullptr;

  ax::Ref shape_tuple(PySequence_Tuple(shape.get()));
  if (!shape_tuple) return nullptr;
  return Py_BuildValue("(NOO)", ax::from_hid(dataset_id), shape_tuple.get(), atom.get());
}

// AX_DEFAULT_B2_BLOCKSIZE as the maker's 32-bit block size.
bool blosc2_blocksize(int* out) {
  ax::Ref os(ax::global("os"));
  ax::Ref environ(os ? PyObject_GetAttrString(os.get(), "environ") : nullptr);
  ax::Ref get(environ ? PyObject_GetAttrString(environ.get(), "get") : nullptr);
  if (!get) return false;
  ax::Ref text(PyObject_CallObject(get.get(), b2_blocksize_env));
  ax::Ref value(text ? PyObject_CallOneArg((PyObject*)&PyLong_Type, text.get()) : nullptr);
  uint64_t v;
  if (!value || !ax::to_uint64(value.get(), &v, "hsize_t")) return false;
  if (v > (uint64_t)INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  *out = (int)v;
  return true;
}

PyObject* array_create_carray(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"title", nullptr};
  PyObject* title;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_create_carray", (char**)kwlist, &title)) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  ax::Ref enc_title, enc_name;
  if (!encode_title_name(title, l, &enc_title, &enc_name)) return nullptr;

  ax::Ref atom(PyObject_GetAttrString(self, "atom"));
  ax::Ref byteorder(atom ? PyObject_GetAttrString(self, "byteorder") : nullptr);
  hid_t disk_type_id;
  if (!byteorder || !hdf5_type_of(atom.get(), byteorder.get(), &disk_type_id)) return nullptr;
  l->disk_type_id = disk_type_id;

  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  if (!shape) return nullptr;
  Py_ssize_t rank = PyObject_Length(shape.get());
  if (rank < 0) return nullptr;
  if (rank > H5S_MAX_RANK) return ax::raise_exc(PyExc_ValueError, "too many dimensions: %zd", rank);
  a->rank = (int)rank;
  set_dims(l->dims, rank > 0 ? malloc_dims(shape.get()) : nullptr);
  if (rank > 0 && !l->dims) return PyErr_Occurred() ? nullptr : PyErr_NoMemory();

  ax::Ref chunkshape(PyObject_GetAttrString(self, "chunkshape"));
  if (!chunkshape) return nullptr;
  int has_chunks = PyObject_IsTrue(chunkshape.get());
  if (has_chunks < 0) return nullptr;
  set_dims(a->dims_chunk, nullptr);
  if (has_chunks) {
    Py_ssize_t crank = PyObject_Length(chunkshape.get());
    if (crank < 0) return nullptr;
    if (crank != rank)
      return ax::raise_exc(PyExc_ValueError, "the chunk shape %S does not have the %zd dimensions of the shape",
                           chunkshape.get(), rank);
    set_dims(a->dims_chunk, malloc_dims(chunkshape.get()));
    if (!a->dims_chunk) return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }

  ax::Ref filters(PyObject_GetAttrString(self, "filters"));
  ax::Ref complib(filters ? PyObject_GetAttrString(filters.get(), "complib") : nullptr);
  ax::Ref one(complib ? PyList_New(1) : nullptr);
  if (!one) return nullptr;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(complib.get()));
  if (!set_blosc2_flags(self, byteorder.get(), one.get())) return nullptr;

  FilterArgs f;
  if (!read_names(self, filters.get(), &f)) return nullptr;

  // Fill value: the atom's default, in the atom's dtype. The maker stores it with the
  // stored type, so its bytes go in the dataset's byte order.
  ax::Ref np(ax::global("np"));
  ax::Ref dflt(PyObject_GetAttrString(atom.get(), "dflt"));
  ax::Ref adtype(PyObject_GetAttrString(atom.get(), "dtype"));
  ax::Ref ndarray_t(np ? PyObject_GetAttrString(np.get(), "ndarray") : nullptr);
  if (!dflt || !adtype || !ndarray_t) return nullptr;
  int is_array = PyObject_IsInstance(dflt.get(), ndarray_t.get());
  if (is_array < 0) return nullptr;
  int truth = is_array ? 1 : PyObject_IsTrue(dflt.get());
  if (truth < 0) return nullptr;
  ax::Ref fill;
  if (truth) {
    ax::Ref ctor(PyObject_GetAttrString(np.get(), "array"));
    fill = ctor ? ax::Ref(PyObject_CallFunctionObjArgs(ctor.get(), dflt.get(), adtype.get(), nullptr)) : ax::Ref();
  } else {
    fill = zero_of(adtype.get());
  }
  if (!fill) return nullptr;
  if (!PyArray_Check(fill.get())) return ax::raise_exc(PyExc_TypeError, "the fill value is not an array");
  Py_ssize_t andim = atom_ndim(atom.get());
  if (andim < 0) return nullptr;
  {
    ax::Ref value = default_value(fill, andim);
    if (!value || PyObject_SetAttrString(atom.get(), "dflt", value.get()) < 0) return nullptr;
  }
  ax::Ref fill_block;
  if (truth) {
    PyArray_Descr* stored = PyArray_DescrNewByteorder(PyArray_DESCR(A(fill.get())), npy_order(byteorder.get()));
    if (!stored) return nullptr;
    fill_block = ax::Ref(PyArray_FromArray(A(fill.get()), stored, NPY_ARRAY_C_CONTIGUOUS |
                                                                      NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
    if (!fill_block) return nullptr;
    size_t disk_size = disk_type_id >= 0 ? H5Tget_size(disk_type_id) : 0;
    if (disk_type_id >= 0 && (size_t)PyArray_NBYTES(A(fill_block.get())) != disk_size)
      return ax::raise_exc(PyExc_ValueError, "the atom's default (%zd bytes) is not one element of "
                           "%zu bytes", (Py_ssize_t)PyArray_NBYTES(A(fill_block.get())), disk_size);
  }

  int blocksize = 0;
  if (!blosc2_blocksize(&blocksize)) return nullptr;
  if (!read_numbers(self, filters.get(), &f)) return nullptr;
  // The maker indexes the shape by the extendable dimension.
  if (f.extdim >= (int)rank)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %zd dimensions of the array",
                         f.extdim, rank);

  hid_t dataset_id = H5ARRAYOmake(l->base.parent_id, PyBytes_AS_STRING(enc_name.get()),
                                  PyBytes_AS_STRING(f.version.get()), a->rank, l->dims, f.extdim,
                                  disk_type_id, a->dims_chunk, blocksize,
                                  fill_block ? PyArray_DATA(A(fill_block.get())) : nullptr, f.complevel,
                                  PyBytes_AS_STRING(f.complib.get()), f.shuffle, f.fletcher32,
                                  f.track_times, nullptr);
  if (dataset_id < 0) return creation_failed(self, dataset_id);
  int sys_attrs = keep_created(self, dataset_id, f, enc_title, H5T_CSET_ASCII);
  if (sys_attrs < 0) return nullptr;
  if (sys_attrs) {
    int extdim;
    if (!attr_int32(self, "extdim", &extdim)) return nullptr;
    if (extdim >= 0) {
      int32_t value = extdim;
      H5ATTRset_attribute(dataset_id, "EXTDIM", H5T_NATIVE_INT, 0, nullptr, &value);
    }
  }
  if (!take_native_type(self)) return nullptr;
  return ax::from_hid(dataset_id);
}

PyObject* array_open_array(PyObject* self, PyObject*) {
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  if (!open_dataset(l) || !take_type_ids(l)) return nullptr;
  hid_t dataset_id = l->dataset_id;
  ax::Ref atom = atom_from_type(l->type_id);
  if (!atom) return nullptr;

  int rank = 0;
  if (H5ARRAYget_ndims(dataset_id, &rank) < 0 || rank < 0 || rank > H5S_MAX_RANK)
    return ax::raise_h5("Problems getting ndims!");
  if (rank == 0) {
    // A null dataspace holds no element, not even a scalar's: it opens as an empty
    // one-dimensional array, whose reads move nothing.
    ax::SpaceH space(H5Dget_space(dataset_id));
    if (space && H5Sget_simple_extent_type(space.get()) == H5S_NULL) rank = 1;
  }
  a->rank = rank;
  hsize_t* dims = alloc_dims(rank);
  if (!dims) return nullptr;
  set_dims(l->dims, dims);
  hsize_t* maxdims = alloc_dims(rank);
  if (!maxdims) return nullptr;
  set_dims(a->maxdims, maxdims);
  H5T_class_t class_id;
  char byteorder[AX_BYTEORDER_LEN] = {0};
  if (H5ARRAYget_info(dataset_id, l->disk_type_id, dims, maxdims, &class_id, byteorder) < 0)
    return ax::raise_h5("Unable to get array info.");
  ax::Ref bo(cstr_to_pystr(byteorder));
  if (!bo) return nullptr;

  int extdim = -1;
  for (int i = 0; i < rank; i++)
    if (maxdims[i] == H5S_UNLIMITED) {
      extdim = i;
      break;
    }
  ax::Ref ext(PyLong_FromLong(extdim));
  if (!ext || PyObject_SetAttrString(self, "extdim", ext.get()) < 0) return nullptr;

  ax::Ref shape(getshape(rank, dims));
  if (!shape) return nullptr;

  hsize_t* chunk = alloc_dims(rank);
  if (!chunk) return nullptr;
  set_dims(a->dims_chunk, chunk);
  ax::Ref chunkshape;
  if (H5ARRAYget_chunkshape(dataset_id, rank, chunk) < 0) {
    chunkshape = ax::Ref::borrow(Py_None);
    a->blosc2_support_read = a->blosc2_support_write = 0;
  } else {
    chunkshape = ax::Ref(getshape(rank, chunk));
    if (!chunkshape) return nullptr;
    ax::Ref get_filters(ax::global("get_filters"));
    ax::Ref pid(ax::from_hid(l->base.parent_id));
    if (!get_filters || !pid) return nullptr;
    ax::Ref filters(PyObject_CallFunctionObjArgs(get_filters.get(), pid.get(), l->base.name, nullptr));
    if (!filters) return nullptr;
    int truth = PyObject_IsTrue(filters.get());
    if (truth < 0) return nullptr;
    if (!truth) filters = ax::Ref(PyDict_New());
    ax::Ref names(filters ? PySequence_List(filters.get()) : nullptr);
    if (!names || !set_blosc2_flags(self, bo.get(), names.get())) return nullptr;
  }

  // Fill value, read in the memory type into a zero of the atom's dtype.
  ax::Ref adtype(PyObject_GetAttrString(atom.get(), "dtype"));
  if (!adtype) return nullptr;
  int is_object = PyObject_RichCompareBool(adtype.get(), (PyObject*)&PyBaseObject_Type, Py_EQ);
  if (is_object < 0) return nullptr;
  if (!is_object) {
    ax::Ref fill = zero_of(adtype.get());
    if (!fill) return nullptr;
    if (!PyArray_Check(fill.get())) return ax::raise_exc(PyExc_TypeError, "the fill value is not an array");
    int status = H5D_FILL_VALUE_UNDEFINED;
    // HDF5 writes one element of the memory type: only into an array of exactly that size.
    if ((size_t)PyArray_NBYTES(A(fill.get())) == H5Tget_size(l->type_id) && PyArray_ISWRITEABLE(A(fill.get())))
      H5ARRAYget_fill_value(dataset_id, l->type_id, &status, PyArray_DATA(A(fill.get())));
    else
      status = H5D_FILL_VALUE_DEFAULT;
    Py_ssize_t andim = atom_ndim(atom.get());
    if (andim < 0) return nullptr;
    // An undefined fill value, or one that could not be queried, is None.
    ax::Ref value = status == H5D_FILL_VALUE_UNDEFINED || status < 0 ? ax::Ref::borrow(Py_None)
                                                                     : default_value(fill, andim);
    if (!value || PyObject_SetAttrString(atom.get(), "dflt", value.get()) < 0) return nullptr;
  }

  if (!set_byteorder(self, atom.get(), bo.get())) return nullptr;
  return Py_BuildValue("(NOOO)", ax::from_hid(dataset_id), atom.get(), shape.get(), chunkshape.get());
}

// ---- appends and range reads ------------------------------------------------------------------

PyObject* array_append(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"nparr", nullptr};
  PyObject* nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_append", (char**)kwlist, &nparr_o)) return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr, "Cannot append to the reference types")) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  const int rank = a->rank;

  int extdim;
  if (!attr_int32(self, "extdim", &extdim)) return nullptr;
  if (extdim < 0 || extdim >= rank || l->dims == nullptr)
    return ax::raise_exc(PyExc_ValueError, "the array has no extendable dimension to append along "
                         "(extdim %d, %d dimensions)", extdim, rank);
  // The block: the array's dimensions but along extdim, then the atom's own dimensions.
  if (PyArray_NDIM(nparr) < rank)
    return ax::raise_exc(PyExc_ValueError, "nparr has %d dimensions, the array %d",
                         PyArray_NDIM(nparr), rank);
  HsizeBuf dims_new(alloc_dims(rank));
  if (!dims_new) return nullptr;
  for (int i = 0; i < rank; i++) {
    dims_new.get()[i] = (hsize_t)PyArray_DIM(nparr, i);
    if (i != extdim && dims_new.get()[i] != l->dims[i])
      return ax::raise_exc(PyExc_ValueError, "nparr has %llu elements along dimension %d, the array %llu",
                           (unsigned long long)dims_new.get()[i], i, (unsigned long long)l->dims[i]);
  }
  hsize_t nelem;
  if (!product(dims_new.get(), rank, &nelem)) return PyErr_NoMemory();
  if (!src.take(nelem) || !src.pack(self)) return nullptr;
  const void* data = PyArray_DATA(src.arr());

  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  hsize_t* dims = l->dims;
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYappend_records(dataset_id, type_id, rank, dims, dims_new.get(), extdim, data);
  }
  if (rc < 0) return ax::raise_h5("Problems appending the elements");
  dims_new.reset();

  if (!attr_int32(self, "extdim", &extdim)) return nullptr;
  if (extdim < 0 || extdim >= rank)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %d dimensions of the array", extdim, rank);
  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  ax::Ref list(shape ? PySequence_List(shape.get()) : nullptr);
  ax::Ref size_type(ax::global("SizeType"));
  if (!list || !size_type) return nullptr;
  ax::Ref n(PyObject_CallFunction(size_type.get(), "K", (unsigned long long)l->dims[extdim]));
  if (!n || PySequence_SetItem(list.get(), extdim, n.get()) < 0) return nullptr;
  ax::Ref tup(PyList_AsTuple(list.get()));
  if (!tup || PyObject_SetAttrString(self, "shape", tup.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* array_read_array(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"start", "stop", "step", "nparr", nullptr};
  PyObject *ostart, *ostop, *ostep, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:_read_array", (char**)kwlist, &ostart, &ostop,
                                   &ostep, &nparr_o))
    return nullptr;
  hsize_t start, stop, step;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop) || !ax::to_hsize(ostep, &step))
    return nullptr;
  if (!ax::ndarray_arg(nparr_o, "nparr")) return nullptr;
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "step must be 1 or more");
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  hsize_t nrows = get_len_of_range(start, stop, step);

  int extdim = -1;
  int has = PyObject_HasAttrString(self, "extdim");
  if (has && !attr_int32(self, "extdim", &extdim)) return nullptr;
  if (extdim >= a->rank && a->rank > 0)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %d dimensions of the array",
                         extdim, a->rank);

  // The rows along the main dimension with every other dimension whole.
  hsize_t nelem = 1;
  if (a->rank > 0) {
    int maindim = extdim > 0 ? extdim : 0;
    HsizeBuf shape(alloc_dims(a->rank));
    if (!shape) return nullptr;
    memcpy(shape.get(), l->dims, sizeof(hsize_t) * (size_t)a->rank);
    shape.get()[maindim] = nrows;
    if (!product(shape.get(), a->rank, &nelem)) return PyErr_NoMemory();
  }
  ReadTarget out;
  if (!out.prepare(self, A(nparr_o), nelem)) return nullptr;
  void* dest = out.dest;

  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYread(dataset_id, type_id, start, nrows, step, extdim, dest);
  }
  if (rc < 0) return ax::raise_h5("Problems reading the array data.");
  if (!out.finish(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* array_g_read_slice(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"startl", "stopl", "stepl", "nparr", nullptr};
  PyObject *ostart, *ostop, *ostep, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:_g_read_slice", (char**)kwlist, &ostart, &ostop,
                                   &ostep, &nparr_o))
    return nullptr;
  if (!ax::ndarray_arg(ostart, "startl") || !ax::ndarray_arg(ostop, "stopl") ||
      !ax::ndarray_arg(ostep, "stepl") || !ax::ndarray_arg(nparr_o, "nparr"))
    return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  const hsize_t *start, *stop, *step;
  if (!bounds_array(ostart, "startl", a->rank, false, &start) ||
      !bounds_array(ostop, "stopl", a->rank, false, &stop) ||
      !bounds_array(ostep, "stepl", a->rank, true, &step))
    return nullptr;
  hsize_t nelem = 1;
  for (int i = 0; i < a->rank; i++) {
    hsize_t c = get_len_of_range(start[i], stop[i], step[i]);
    if (!product(&c, 1, &c) || (c != 0 && nelem > (hsize_t)-1 / c)) return PyErr_NoMemory();
    nelem *= c;
  }
  ReadTarget out;
  if (!out.prepare(self, A(nparr_o), nelem)) return nullptr;
  void* dest = out.dest;

  // The direct path opens the file by name: the file system's bytes, as the file was opened.
  ax::Ref file(PyObject_GetAttrString(self, "_v_file"));
  ax::Ref filename(file ? PyObject_GetAttrString(file.get(), "filename") : nullptr);
  ax::Ref sys = filename ? ax::Ref(ax::global("sys")) : ax::Ref();
  ax::Ref enc = sys ? ax::encode_fsname(filename.get(), sys.get()) : ax::Ref();
  if (!enc) return nullptr;
  const char* fname = PyBytes_AS_STRING(enc.get());

  bool allow = a->blosc2_support_read != 0;
  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  int rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYOreadSlice(fname, allow, dataset_id, type_id, start, stop, step, dest);
  }
  if (rc < 0)
    return ax::raise_h5("Internal error reading the elements (H5ARRAYOreadSlice returned errorcode %i)", rc);
  if (!out.finish(self)) return nullptr;
  Py_RETURN_NONE;
}

// ---- coordinates and selections --------------------------------------------------------------

// The dataset's dataspace and a one-dimensional memory dataspace of n elements.
struct Spaces {
  ax::SpaceH file, mem;
  bool make(hid_t dataset_id, hsize_t n) {
    file = ax::SpaceH(H5Dget_space(dataset_id));
    mem = ax::SpaceH(H5Screate_simple(1, &n, nullptr));
    if (!file || !mem) {
      ax::raise_h5("Problems creating the dataspaces of the selection.");
      return false;
    }
    return true;
  }
};

// Narrows the whole dataspace by each step of `selection` through self.perform_selection.
bool apply_selection(PyObject* self, hid_t space_id, PyObject* selection) {
  H5Sselect_all(space_id);
  ax::Ref perform(PyObject_GetAttrString(self, "perform_selection"));
  ax::Ref sid(ax::from_hid(space_id));
  ax::Ref seq(perform && sid ? PySequence_Fast(selection, "selection must be iterable") : nullptr);
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    ax::Ref step(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.get(), i)));
    if (!step) return false;
    ax::Ref head(PyTuple_Pack(1, sid.get()));
    ax::Ref call_args(head ? PySequence_Concat(head.get(), step.get()) : nullptr);
    ax::Ref r(call_args ? PyObject_Call(perform.get(), call_args.get(), nullptr) : nullptr);
    if (!r) return false;
  }
  return true;
}

// Reads the points or the selection made on `sp.file` into nparr (n elements).
// HDF5 does not check every selection against the extent before a transfer; a point past
// the extent would read the fill value, or write a chunk outside the dataset.
bool inside_extent(hid_t space_id) { return H5Sselect_valid(space_id) > 0; }

// Selects n points on the dataset's dataspace; false when one lies outside the extent
// (HDF5's own check lets a coordinate equal to the extent through).
bool select_points(hid_t space_id, hsize_t n, int rank, const hsize_t* coords) {
  hsize_t dims[H5S_MAX_RANK];
  if (rank < 0 || rank > H5S_MAX_RANK || H5Sget_simple_extent_ndims(space_id) != rank ||
      H5Sget_simple_extent_dims(space_id, dims, nullptr) < 0)
    return false;
  for (hsize_t i = 0; i < n; i++)
    for (int j = 0; j < rank; j++)
      if (coords[i * (hsize_t)rank + (hsize_t)j] >= dims[j]) return false;
  return H5Sselect_elements(space_id, H5S_SELECT_SET, (size_t)n, coords) >= 0;
}

PyObject* read_selected(PyObject* self, ReadTarget& out, Spaces& sp) {
  if (!inside_extent(sp.file.get())) return ax::raise_h5("Problems reading the array data.");
  void* dest = out.dest;
  hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
  hid_t mem = sp.mem.get(), file = sp.file.get();
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5Dread(dataset_id, type_id, mem, file, H5P_DEFAULT, dest);
  }
  if (rc < 0) return ax::raise_h5("Problems reading the array data.");
  sp.mem.reset();
  sp.file.reset();
  if (!out.finish(self)) return nullptr;
  Py_RETURN_NONE;
}

// Writes nparr (n elements, already checked) to the points or the selection on `sp.file`.
PyObject* write_selected(PyObject* self, PyArrayObject* src, Spaces& sp) {
  if (!inside_extent(sp.file.get())) return ax::raise_h5("Problems writing the array data.");
  hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
  hid_t mem = sp.mem.get(), file = sp.file.get();
  const void* data = PyArray_DATA(src);
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5Dwrite(dataset_id, type_id, mem, file, H5P_DEFAULT, data);
  }
  if (rc < 0) return ax::raise_h5("Problems writing the array data.");
  Py_RETURN_NONE;
}

PyObject* array_g_read_coords(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coords", "nparr", nullptr};
  PyObject *coords_o, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_read_coords", (char**)kwlist, &coords_o, &nparr_o))
    return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(coords_o, "coords") ? ax::ndarray_arg(nparr_o, "nparr") : nullptr;
  if (!nparr) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  hsize_t n = elements_held(nparr, out.el);
  const hsize_t* coords = coords_values(coords_o, n, arr(self)->rank);
  if (!coords || !out.take(nparr, n)) return nullptr;
  if (n == 0) Py_RETURN_NONE;  // no point to read
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return nullptr;
  if (!select_points(sp.file.get(), n, arr(self)->rank, coords))
    return ax::raise_h5("Problems reading the array data.");
  return read_selected(self, out, sp);
}

PyObject* array_perform_selection(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"space_id", "start", "count", "step", "idx", "mode", nullptr};
  PyObject *space_o, *start, *count, *step, *idx, *mode;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOO:perform_selection", (char**)kwlist, &space_o,
                                   &start, &count, &step, &idx, &mode))
    return nullptr;
  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  ax::Ref seq(shape ? PySequence_Fast(shape.get(), "shape must be iterable") : nullptr);
  ax::Ref startl(PyList_New(0)), countl(PyList_New(0)), stepl(PyList_New(0));
  ax::Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
  if (!seq || !startl || !countl || !stepl || !zero || !one) return nullptr;
  Py_ssize_t ndim = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < ndim; i++) {
    ax::Ref pi(PyLong_FromSsize_t(i));
    if (!pi) return nullptr;
    int other = PyObject_RichCompareBool(pi.get(), idx, Py_NE);
    if (other < 0) return nullptr;
    PyObject* x = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (PyList_Append(startl.get(), other ? zero.get() : start) < 0 ||
        PyList_Append(countl.get(), other ? x : count) < 0 ||
        PyList_Append(stepl.get(), other ? one.get() : step) < 0)
      return nullptr;
  }
  ax::Ref np(ax::global("np"));
  ax::Ref ctor(np ? PyObject_GetAttrString(np.get(), "array") : nullptr);
  ax::Ref i8(PyUnicode_FromString("i8"));
  if (!ctor || !i8) return nullptr;
  ax::Ref arrays[3];
  PyObject* lists[3] = {startl.get(), countl.get(), stepl.get()};
  for (int k = 0; k < 3; k++) {
    arrays[k] = ax::Ref(PyObject_CallFunctionObjArgs(ctor.get(), lists[k], i8.get(), nullptr));
    if (!arrays[k]) return nullptr;
  }

  ax::Ref modes(Py_BuildValue("{s:i,s:i}", "AND", (int)H5S_SELECT_AND, "NOTB", (int)H5S_SELECT_NOTB));
  if (!modes) return nullptr;
  if (ax::debug_enabled()) {
    int has = PyDict_Contains(modes.get(), mode);
    if (has < 0) return nullptr;
    if (!has) {
      PyErr_SetNone(PyExc_AssertionError);
      return nullptr;
    }
  }
  ax::Ref op_o(PyObject_GetItem(modes.get(), mode));
  if (!op_o) return nullptr;
  long op = PyLong_AsLong(op_o.get());
  hid_t space_id;
  if (!ax::to_hid(space_o, &space_id)) return nullptr;

  // The three arrays hold one value per dimension of `shape`; HDF5 reads one per dimension
  // of the dataspace, so both must agree, and no value may be negative or a step 0.
  int srank = H5Sget_simple_extent_ndims(space_id);
  if (srank < 0) return ax::raise_h5("Problems getting the rank of the dataspace.");
  if (srank != ndim)
    return ax::raise_exc(PyExc_ValueError, "the shape has %zd dimensions, the dataspace %d", ndim, srank);
  const hsize_t* v[3];
  static const char* const names[3] = {"start", "count", "step"};
  for (int k = 0; k < 3; k++) {
    v[k] = index_values(arrays[k].get(), names[k], (uint64_t)ndim, true, true);
    if (!v[k]) return nullptr;
  }
  for (Py_ssize_t i = 0; i < ndim; i++)
    if (v[2][i] == 0) return ax::raise_exc(PyExc_ValueError, "selection steps must be 1 or more");
  H5Sselect_hyperslab(space_id, (H5S_seloper_t)op, v[0], v[2], v[1], nullptr);
  Py_RETURN_NONE;
}

PyObject* array_g_read_selection(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"selection", "nparr", nullptr};
  PyObject *selection, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_read_selection", (char**)kwlist, &selection, &nparr_o))
    return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  hsize_t n = elements_held(nparr, out.el);
  if (!out.take(nparr, n)) return nullptr;
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return nullptr;
  if (!apply_selection(self, sp.file.get(), selection)) return nullptr;
  return read_selected(self, out, sp);
}

PyObject* array_g_write_slice(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"startl", "stepl", "countl", "nparr", nullptr};
  PyObject *ostart, *ostep, *ocount, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:_g_write_slice", (char**)kwlist, &ostart, &ostep,
                                   &ocount, &nparr_o))
    return nullptr;
  if (!ax::ndarray_arg(ostart, "startl") || !ax::ndarray_arg(ostep, "stepl") ||
      !ax::ndarray_arg(ocount, "countl") || !ax::ndarray_arg(nparr_o, "nparr"))
    return nullptr;
  WriteSource src;
  if (!src.begin(self, A(nparr_o))) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  const hsize_t *start, *step, *count;
  if (!bounds_array(ostart, "startl", a->rank, false, &start) ||
      !bounds_array(ostep, "stepl", a->rank, true, &step) ||
      !bounds_array(ocount, "countl", a->rank, false, &count))
    return nullptr;
  hsize_t nelem;
  if (!product(count, a->rank, &nelem)) return PyErr_NoMemory();
  if (!src.take(nelem) || !src.pack(self)) return nullptr;
  const void* data = PyArray_DATA(src.arr());
  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  int rank = a->rank;
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYwrite_records(dataset_id, type_id, rank, start, step, count, data);
  }
  if (rc < 0)
    return ax::raise_h5("Internal error modifying the elements (H5ARRAYwrite_records returned errorcode %i)",
                        (int)rc);
  Py_RETURN_NONE;
}

PyObject* array_g_write_coords(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coords", "nparr", nullptr};
  PyObject *coords_o, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_write_coords", (char**)kwlist, &coords_o, &nparr_o))
    return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(coords_o, "coords") ? ax::ndarray_arg(nparr_o, "nparr") : nullptr;
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr)) return nullptr;
  hsize_t n = elements_held(src.arr(), src.el);
  const hsize_t* coords = coords_values(coords_o, n, arr(self)->rank);
  if (!coords || !src.take(n)) return nullptr;
  if (n == 0) Py_RETURN_NONE;  // no point to write
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return nullptr;
  bool inside = select_points(sp.file.get(), n, arr(self)->rank, coords);
  if (!src.pack(self)) return nullptr;
  if (!inside) return ax::raise_h5("Problems writing the array data.");
  return write_selected(self, src.arr(), sp);
}

PyObject* array_g_write_selection(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"selection", "nparr", nullptr};
  PyObject *selection, *nparr_o;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_g_write_selection", (char**)kwlist, &selection, &nparr_o))
    return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr)) return nullptr;
  hsize_t n = elements_held(src.arr(), src.el);
  if (!src.take(n)) return nullptr;
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return nullptr;
  if (!apply_selection(self, sp.file.get(), selection)) return nullptr;
  if (!src.pack(self)) return nullptr;
  return write_selected(self, src.arr(), sp);
}

// ---- module function ---------------------------------------------------------------------

PyObject* supports_opt_blosc2(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"byteorder", "filter_list", "file_mode", nullptr};
  PyObject *byteorder, *filter_list, *file_mode;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_supports_opt_blosc2_read_write", (char**)kwlist,
                                   &byteorder, &filter_list, &file_mode))
    return nullptr;
  bool write = false, read = false;
  Py_ssize_t n = PyObject_Length(filter_list);
  if (n < 0) return nullptr;
  if (n == 1) {
    ax::Ref sys(ax::global("sys"));
    ax::Ref native(sys ? PyObject_GetAttrString(sys.get(), "byteorder") : nullptr);
    if (!native) return nullptr;
    int same = PyObject_RichCompareBool(byteorder, native.get(), Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      ax::Ref first(PySequence_GetItem(filter_list, 0));
      if (!first) return nullptr;
      int truth = PyObject_IsTrue(first.get());
      if (truth < 0) return nullptr;
      if (!truth) first = ax::Ref(PyUnicode_FromString(""));
      ax::Ref starts(first ? PyObject_CallMethod(first.get(), "startswith", "s", "blosc2") : nullptr);
      if (!starts) return nullptr;
      int yes = PyObject_IsTrue(starts.get());
      if (yes < 0) return nullptr;
      write = yes != 0;
    }
  }
  if (write) {
    ax::Ref platform(ax::global("platform"));
    ax::Ref system(platform ? PyObject_CallMethod(platform.get(), "system", nullptr) : nullptr);
    ax::Ref lower(system ? PyObject_CallMethod(system.get(), "lower", nullptr) : nullptr);
    if (!lower) return nullptr;
    int windows = PyUnicode_Check(lower.get()) && PyUnicode_CompareWithASCIIString(lower.get(), "windows") == 0;
    if (!windows) {
      read = true;
    } else {
      ax::Ref r(PyUnicode_FromString("r"));
      int is_r = r ? PyObject_RichCompareBool(file_mode, r.get(), Py_EQ) : -1;
      if (is_r < 0) return nullptr;
      read = is_r != 0;
    }
  }
  return Py_BuildValue("(OO)", read ? Py_True : Py_False, write ? Py_True : Py_False);
}

#define KW(f) (PyCFunction)(void (*)(void))f, METH_VARARGS | METH_KEYWORDS

PyMethodDef module_functions[] = {
    {"_supports_opt_blosc2_read_write", KW(supports_opt_blosc2),
     "_supports_opt_blosc2_read_write(byteorder, filter_list, file_mode)\n--\n\n"
     "(read, write): whether the direct Blosc2 paths may serve a dataset stored in byteorder "
     "whose filters are filter_list, in a file opened with file_mode."},
    {nullptr, nullptr, 0, nullptr}};

AX_REGISTER_METHODS(module_functions);

}  // namespace

PyMethodDef array_methods[] = {
    {"_create_array", KW(array_create_array), nullptr},
    {"_create_carray", KW(array_create_carray), nullptr},
    {"_open_array", array_open_array, METH_NOARGS, nullptr},
    {"_append", KW(array_append), nullptr},
    {"_read_array", KW(array_read_array), nullptr},
    {"_g_read_slice", KW(array_g_read_slice), nullptr},
    {"_g_read_coords", KW(array_g_read_coords), "Read coordinates in an already created NumPy array."},
    {"perform_selection", KW(array_perform_selection),
     "Performs a selection using start/count/step in the given axis.\n\n"
     "All other axes have their full range selected. The selection is added to the current "
     "`space_id` selection using the given mode."},
    {"_g_read_selection", KW(array_g_read_selection), "Read a selection in an already created NumPy array."},
    {"_g_write_slice", KW(array_g_write_slice), "Write a slice in an already created NumPy array."},
    {"_g_write_coords", KW(array_g_write_coords), "Write a selection in an already created NumPy array."},
    {"_g_write_selection", KW(array_g_write_selection), "Write a selection in an already created NumPy array."},
    {nullptr, nullptr, 0, nullptr}};

#undef KW

}  // namespace nodecore
