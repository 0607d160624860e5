// Array: homogeneous N-dimensional array datasets (contiguous, chunked and extendable),
// their creation and opening, and the module function that tells whether the direct Blosc2
// paths may serve one.
#include <utility>

#include "H5ARRAY-opt.h"
#include "H5ARRAY.h"
#include "H5ATTR.h"
#include "array.hpp"
#include "fixups.hpp"
#include "lifecycle.hpp"
#include "makers.h"
#include "pickling.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace nodecore {

namespace {

// Replaces an owned shape array (the create and open methods may run more than once).
void set_dims(hsize_t*& field, hsize_t* value) { free(std::exchange(field, value)); }

// type_id = get_native_type(disk_type_id), with the array's lock held: false when HDF5 could
// not make it (the caller raises once the lock is given back).
bool take_native_type(PyObject* self) {
  LeafObject* l = leaf(self);
  hid_t t = get_native_type(l->disk_type_id);
  if (t < 0) return false;
  l->type_id = t;
  return true;
}

constexpr char kNoNativeType[] = "Problems getting the native type of the dataset.";

// A maker's failure, named after the class, which is asked of the object: `lock` is given
// back first.
PyObject* creation_failed(ax::ObjectLock& lock, PyObject* self) {
  lock.release();
  ax::Ref cls = class_name(self);
  return cls ? ax::raise_h5("Problems creating the %U.", cls.get()) : nullptr;
}

// The two Blosc2 flags of a dataset, as _supports_opt_blosc2_read_write gives them.
struct Blosc2Flags {
  uint8_t read = 0, write = 0;
  void set(PyObject* self) const {
    arr(self)->blosc2_support_read = read;
    arr(self)->blosc2_support_write = write;
  }
};

// Unpacks the pair of _supports_opt_blosc2_read_write into the two flags.
bool blosc2_flags(PyObject* self, PyObject* byteorder, PyObject* filter_list, Blosc2Flags* out) {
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
  out->read = rd ? 1 : 0;
  out->write = wr ? 1 : 0;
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

// ---- _create_array: a dataset written whole from a caller's array ---------------------------

// The dataset's shape and atom: an atom with a shape takes the trailing dimensions of the
// array; without one (None or a scalar atom) the atom comes from the array's dtype.
bool shape_and_atom(PyObject* nparr_o, PyArrayObject* nparr, PyObject* atom_o, ax::Ref* shape, ax::Ref* atom) {
  *shape = ax::Ref(PyObject_GetAttrString(nparr_o, "shape"));
  if (!*shape) return false;
  *atom = ax::Ref::borrow(atom_o);
  Py_ssize_t andim = 0;
  if (atom_o != Py_None) {
    ax::Ref ashape(PyObject_GetAttrString(atom_o, "shape"));
    if (!ashape) return false;
    andim = PyObject_Length(ashape.get());
    if (andim < 0) return false;
    if (andim > 0) {
      Py_ssize_t ndim = PyArray_NDIM(nparr);
      ax::Ref tail(PySequence_GetSlice(shape->get(), ndim - andim, ndim));
      ax::Ref atup(tail ? PySequence_Tuple(ashape.get()) : nullptr);
      if (!atup) return false;
      int same = andim <= ndim ? PyObject_RichCompareBool(tail.get(), atup.get(), Py_EQ) : 0;
      if (same < 0) return false;
      if (!same) {
        ax::raise_exc(PyExc_ValueError, "the array's shape %S does not end with the atom's shape %S",
                      shape->get(), atup.get());
        return false;
      }
      *shape = ax::Ref(PySequence_GetSlice(shape->get(), 0, ndim - andim));
      if (!*shape) return false;
    }
  }
  if (andim == 0) {
    ax::Ref atom_cls(ax::global("Atom"));
    ax::Ref from_dtype(atom_cls ? PyObject_GetAttrString(atom_cls.get(), "from_dtype") : nullptr);
    ax::Ref dtype(from_dtype ? PyObject_GetAttrString(nparr_o, "dtype") : nullptr);
    ax::Ref base(dtype ? PyObject_GetAttrString(dtype.get(), "base") : nullptr);
    if (!base) return false;
    *atom = ax::Ref(PyObject_CallOneArg(from_dtype.get(), base.get()));
    if (!*atom) return false;
  }
  return true;
}

// The stored type of the atom in the dataset's byte order; an atom without one cannot be
// stored.
bool disk_type_of(PyObject* self, PyObject* atom, PyObject* byteorder, ax::TypeH* out) {
  hid_t disk_type_id;
  if (!hdf5_type_of(atom, byteorder, &disk_type_id)) return false;
  if (disk_type_id < 0) {
    ax::Ref cls = class_name(self);
    ax::Ref astr(PyObject_Str(atom));
    if (cls && astr)
      ax::raise_h5("Problems creating the %U: invalid disk type ID for atom %U", cls.get(), astr.get());
    return false;
  }
  out->reset(disk_type_id);
  return true;
}

// A shape the Python layer gives (a sequence of integers), as HDF5 takes it: the rank and
// (for a rank above 0) the dimensions.
struct Dims {
  int rank = 0;
  HsizeBuf dims;

  bool take(PyObject* shape) {
    Py_ssize_t n = PyObject_Length(shape);
    if (n < 0) return false;
    if (n > H5S_MAX_RANK) {
      ax::raise_exc(PyExc_ValueError, "too many dimensions: %zd", n);
      return false;
    }
    rank = (int)n;
    if (rank == 0) return true;
    dims.reset(alloc_dims(rank));
    if (!dims) return false;
    for (Py_ssize_t i = 0; i < n; i++) {
      ax::Ref v(PySequence_GetItem(shape, i));
      if (!v || !ax::to_hsize(v.get(), &dims.get()[i])) return false;
    }
    return true;
  }

  // Kept by the array, with the array's lock held.
  void keep(PyObject* self) {
    arr(self)->rank = rank;
    set_dims(leaf(self)->dims, dims.release());
  }
};

// The data as one C-contiguous block laid out in the stored type: the atom's dtype in the
// dataset's byte order. Any other array (a reversed view, a broadcast one, another byte
// order or item type) is converted into such a block first, then checked against the
// elements the maker writes.
ax::Ref stored_block(PyArrayObject* nparr, PyObject* atom, PyObject* byteorder, hid_t disk_type_id, const Dims& d) {
  ax::Ref want(PyObject_GetAttrString(atom, "dtype"));
  ax::Ref want_base(want ? PyObject_GetAttrString(want.get(), "base") : nullptr);
  if (!want_base) return {};
  PyArray_Descr* target = nullptr;
  if (!PyArray_DescrConverter(want_base.get(), &target)) return {};
  {
    ax::Ref own((PyObject*)target);
    target = PyArray_DescrNewByteorder(target, npy_order(byteorder));
    if (!target) return {};
  }
  ax::Ref block(PyArray_FromArray(nparr, target, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
  if (!block) return {};
  ValueLayout el;
  hsize_t nelem = 0;
  if (!value_layout(disk_type_id, &el)) return {};
  if (!product(d.dims.get(), d.rank, &nelem)) {
    PyErr_NoMemory();
    return {};
  }
  ax::BufSpec rule;
  if (!transfer_rule(el, false, nelem, false, &rule) || !ax::checked_buffer(block.get(), rule)) return {};
  return block;
}

PyObject* array_create_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!ax::parse_args("_create_array", args, nargs, kwnames, {"nparr", "title", "atom"}, 3, arg))
    return nullptr;
  PyObject *nparr_o = arg[0], *title = arg[1], *atom_o = arg[2];
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  ax::Ref enc_title, enc_name;
  if (!encode_title_name(title, l, &enc_title, &enc_name)) return nullptr;
  ax::Ref shape, atom;
  if (!shape_and_atom(nparr_o, nparr, atom_o, &shape, &atom)) return nullptr;
  ax::Ref byteorder(PyObject_GetAttrString(self, "byteorder"));
  ax::TypeH disk;
  Dims d;
  if (!byteorder || !disk_type_of(self, atom.get(), byteorder.get(), &disk) || !d.take(shape.get())) return nullptr;
  ax::Ref block = stored_block(nparr, atom.get(), byteorder.get(), disk.get(), d);
  if (!block) return nullptr;
  const void* data = PyArray_NBYTES(A(block.get())) > 0 ? PyArray_DATA(A(block.get())) : nullptr;

  ax::Ref filters(PyObject_GetAttrString(self, "filters"));
  if (!filters) return nullptr;
  FilterArgs f;
  if (!read_names(self, filters.get(), &f) || !read_numbers(self, filters.get(), &f)) return nullptr;

  hid_t dataset_id;
  ax::WriteWatch watch;  // the writes of the whole creation (finish_created)
  {
    // Sets the shape and the identifiers: no other thread's transfer sees them half set.
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    Blosc2Flags{}.set(self);
    d.keep(self);
    l->disk_type_id = disk.release();
    a->wrote_data = data != nullptr;
    dataset_id = H5ARRAYmake(l->base.parent_id, PyBytes_AS_STRING(enc_name.get()),
                             PyBytes_AS_STRING(f.version.get()), a->rank, l->dims, f.extdim, l->disk_type_id,
                             nullptr, nullptr, f.complevel, PyBytes_AS_STRING(f.complib.get()), f.shuffle,
                             f.fletcher32, f.track_times, data);
    // None on failure: nothing for _g_close to close.
    l->dataset_id = dataset_id;
    if (dataset_id < 0) {
      return creation_failed(lock, self);
    }
  }
  if (!finish_created(self, watch, dataset_id, f, enc_title, H5T_CSET_UTF8, -1, take_native_type, kNoNativeType))
    return nullptr;

  ax::Ref shape_tuple(PySequence_Tuple(shape.get()));
  if (!shape_tuple) return nullptr;
  return Py_BuildValue("(NOO)", ax::from_hid(dataset_id), shape_tuple.get(), atom.get());
}

// ---- _create_carray: an empty chunked (or extendable) dataset --------------------------------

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

// The shape from `self.shape`, and the chunk shape from `self.chunkshape` when it has one
// (of the same rank; `chunks` stays empty otherwise).
bool shape_and_chunks(PyObject* self, Dims* d, HsizeBuf* chunks) {
  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  if (!shape || !d->take(shape.get())) return false;

  ax::Ref chunkshape(PyObject_GetAttrString(self, "chunkshape"));
  if (!chunkshape) return false;
  int has_chunks = PyObject_IsTrue(chunkshape.get());
  if (has_chunks < 0) return false;
  if (!has_chunks) return true;
  Py_ssize_t crank = PyObject_Length(chunkshape.get());
  if (crank < 0) return false;
  Dims c;
  if (crank == d->rank && !c.take(chunkshape.get())) return false;
  if (crank != d->rank || c.rank != d->rank) {
    ax::raise_exc(PyExc_ValueError, "the chunk shape %S does not have the %zd dimensions of the shape",
                  chunkshape.get(), (Py_ssize_t)d->rank);
    return false;
  }
  *chunks = std::move(c.dims);
  if (!*chunks) PyErr_NoMemory();  // a chunk shape of no dimensions
  return *chunks != nullptr;
}

// The Blosc2 flags for the one compressor the filters name.
bool blosc2_flags_of_complib(PyObject* self, PyObject* filters, PyObject* byteorder, Blosc2Flags* out) {
  ax::Ref complib(PyObject_GetAttrString(filters, "complib"));
  ax::Ref one(complib ? PyList_New(1) : nullptr);
  if (!one) return false;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(complib.get()));
  return blosc2_flags(self, byteorder, one.get(), out);
}

// NumPy's byte-order character for the stored type's order; a type of no order (strings,
// opaque and compound data) goes as the dataset's byteorder says.
char stored_npy_order(hid_t disk_type_id, PyObject* byteorder) {
  H5T_order_t order = H5T_ORDER_ERROR;
  if (disk_type_id >= 0) {
    ax::QuietErrors quiet;
    order = H5Tget_order(disk_type_id);
  }
  if (order == H5T_ORDER_LE) return NPY_LITTLE;
  if (order == H5T_ORDER_BE) return NPY_BIG;
  return npy_order(byteorder);
}

// The fill value: the atom's default, in the atom's dtype, which the atom takes back as its
// default. The maker stores it with the stored type, so its bytes are an element as the
// dataset stores its data: in the stored type's byte order (times keep the platform's,
// whatever the dataset's byteorder says) and, for 64-bit times, packed. *out is that block,
// or stays empty when the default is false (no fill value).
bool fill_value_block(PyObject* self, PyObject* atom, PyObject* byteorder, hid_t disk_type_id, ax::Ref* out) {
  ax::Ref np(ax::global("np"));
  ax::Ref dflt(PyObject_GetAttrString(atom, "dflt"));
  ax::Ref adtype(PyObject_GetAttrString(atom, "dtype"));
  ax::Ref ndarray_t(np ? PyObject_GetAttrString(np.get(), "ndarray") : nullptr);
  if (!dflt || !adtype || !ndarray_t) return false;
  int is_array = PyObject_IsInstance(dflt.get(), ndarray_t.get());
  if (is_array < 0) return false;
  int truth = is_array ? 1 : PyObject_IsTrue(dflt.get());
  if (truth < 0) return false;
  ax::Ref fill;
  if (truth) {
    // A shaped atom's dtype appends the atom's shape to whatever it is given: a default
    // that already has that shape (as every array made with the atom leaves it) is taken
    // in the scalar dtype, or the next array made with the atom would fail.
    ax::Ref ctor(PyObject_GetAttrString(np.get(), "array"));
    ax::Ref base(ctor ? PyObject_GetAttrString(adtype.get(), "base") : nullptr);
    ax::Ref ashape(base ? PyObject_GetAttrString(adtype.get(), "shape") : nullptr);
    ax::Ref whole(ashape ? PyObject_CallFunctionObjArgs(ctor.get(), dflt.get(), base.get(), nullptr) : nullptr);
    if (!whole) return false;
    ax::Ref wshape(PyObject_GetAttrString(whole.get(), "shape"));
    int same = wshape ? PyObject_RichCompareBool(wshape.get(), ashape.get(), Py_EQ) : -1;
    if (same < 0) return false;
    fill = same && PyTuple_GET_SIZE(ashape.get()) > 0
               ? std::move(whole)
               : ax::Ref(PyObject_CallFunctionObjArgs(ctor.get(), dflt.get(), adtype.get(), nullptr));
  } else {
    fill = zero_of(adtype.get());
  }
  if (!fill) return false;
  if (!PyArray_Check(fill.get())) {
    ax::raise_exc(PyExc_TypeError, "the fill value is not an array");
    return false;
  }
  Py_ssize_t andim = atom_ndim(atom);
  if (andim < 0) return false;
  ax::Ref value = default_value(fill, andim);
  if (!value || PyObject_SetAttrString(atom, "dflt", value.get()) < 0) return false;
  if (!truth) return true;
  // Packed in a copy of its own (a shaped atom's default is the fill array itself), before
  // it takes the stored order.
  AtomKinds kinds;
  if (atom_kinds(atom, &kinds) < 0) return false;
  ax::Ref packed(PyArray_NewCopy(A(fill.get()), NPY_CORDER));
  if (!packed || pack_time64_before_write(leaf(self), A(packed.get()), kinds) < 0) return false;
  PyArray_Descr* stored =
      PyArray_DescrNewByteorder(PyArray_DESCR(A(packed.get())), stored_npy_order(disk_type_id, byteorder));
  if (!stored) return false;
  *out = ax::Ref(
      PyArray_FromArray(A(packed.get()), stored, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
  if (!*out) return false;
  size_t disk_size = disk_type_id >= 0 ? H5Tget_size(disk_type_id) : 0;
  if (disk_type_id >= 0 && (size_t)PyArray_NBYTES(A(out->get())) != disk_size) {
    ax::raise_exc(PyExc_ValueError, "the atom's default (%zd bytes) is not one element of %zu bytes",
                  (Py_ssize_t)PyArray_NBYTES(A(out->get())), disk_size);
    return false;
  }
  return true;
}

PyObject* array_create_carray(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* title;
  if (!ax::parse_args("_create_carray", args, nargs, kwnames, {"title"}, 1, &title)) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  ax::Ref enc_title, enc_name;
  if (!encode_title_name(title, l, &enc_title, &enc_name)) return nullptr;

  ax::Ref atom(PyObject_GetAttrString(self, "atom"));
  ax::Ref byteorder(atom ? PyObject_GetAttrString(self, "byteorder") : nullptr);
  hid_t disk_type_id;
  if (!byteorder || !hdf5_type_of(atom.get(), byteorder.get(), &disk_type_id)) return nullptr;
  ax::TypeH disk(disk_type_id);
  Dims d;
  HsizeBuf chunks;
  if (!shape_and_chunks(self, &d, &chunks)) return nullptr;

  ax::Ref filters(PyObject_GetAttrString(self, "filters"));
  Blosc2Flags flags;
  if (!filters || !blosc2_flags_of_complib(self, filters.get(), byteorder.get(), &flags)) return nullptr;
  FilterArgs f;
  if (!read_names(self, filters.get(), &f)) return nullptr;
  ax::Ref fill_block;
  if (!fill_value_block(self, atom.get(), byteorder.get(), disk_type_id, &fill_block)) return nullptr;
  int blocksize = 0;
  if (!blosc2_blocksize(&blocksize)) return nullptr;
  if (!read_numbers(self, filters.get(), &f)) return nullptr;
  // The maker indexes the shape by the extendable dimension.
  if (f.extdim >= d.rank)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %zd dimensions of the array",
                         f.extdim, (Py_ssize_t)d.rank);

  hid_t dataset_id;
  ax::WriteWatch watch;  // the writes of the whole creation (finish_created)
  {
    // Sets the shape and the identifiers: no other thread's transfer sees them half set.
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    l->disk_type_id = disk.release();
    d.keep(self);
    set_dims(a->dims_chunk, chunks.release());
    flags.set(self);
    dataset_id = H5ARRAYOmake(l->base.parent_id, PyBytes_AS_STRING(enc_name.get()),
                              PyBytes_AS_STRING(f.version.get()), a->rank, l->dims, f.extdim, disk_type_id,
                              a->dims_chunk, blocksize, fill_block ? PyArray_DATA(A(fill_block.get())) : nullptr,
                              f.complevel, PyBytes_AS_STRING(f.complib.get()), f.shuffle, f.fletcher32,
                              f.track_times, nullptr);
    // None on failure: nothing for _g_close to close.
    l->dataset_id = dataset_id;
    if (dataset_id < 0) {
      return creation_failed(lock, self);
    }
  }
  if (!finish_created(self, watch, dataset_id, f, enc_title, H5T_CSET_ASCII, f.extdim, take_native_type,
                      kNoNativeType))
    return nullptr;
  return ax::from_hid(dataset_id);
}

// ---- _open_array ------------------------------------------------------------------------------

// rank, the current and the maximum shape, and the stored byte order (*bo) of the open
// dataset, taken with the array's lock held.
bool read_shapes(PyObject* self, ax::Ref* bo) {
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  char byteorder[AX_BYTEORDER_LEN] = {0};
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    hid_t dataset_id = l->dataset_id;
    int rank = 0;
    if (H5ARRAYget_ndims(dataset_id, &rank) < 0 || rank < 0 || rank > H5S_MAX_RANK) {
      ax::raise_h5(lock, "Problems getting ndims!");
      return false;
    }
    if (rank == 0) {
      // A null dataspace holds no element, not even a scalar's: it opens as an empty
      // one-dimensional array, whose reads move nothing.
      ax::SpaceH space(H5Dget_space(dataset_id));
      if (space && H5Sget_simple_extent_type(space.get()) == H5S_NULL) rank = 1;
    }
    a->rank = rank;
    hsize_t* dims = alloc_dims(rank);
    if (!dims) return false;
    set_dims(l->dims, dims);
    hsize_t* maxdims = alloc_dims(rank);
    if (!maxdims) return false;
    set_dims(a->maxdims, maxdims);
    H5T_class_t class_id;
    if (H5ARRAYget_info(dataset_id, l->disk_type_id, dims, maxdims, &class_id, byteorder) < 0) {
      ax::raise_h5(lock, "Unable to get array info.");
      return false;
    }
    if (!ax_settle_pending_extent(dataset_id, dims)) H5Eclear2(H5E_DEFAULT);  // shown without the rows left behind
  }
  *bo = ax::Ref(cstr_to_pystr(byteorder));
  return (bool)*bo;
}

// self.extdim: the first unlimited dimension, or -1.
bool publish_extdim(PyObject* self) {
  ArrayObject* a = arr(self);
  int extdim = -1;
  for (int i = 0; i < a->rank; i++)
    if (a->maxdims[i] == H5S_UNLIMITED) {
      extdim = i;
      break;
    }
  ax::Ref ext(PyLong_FromLong(extdim));
  return ext && PyObject_SetAttrString(self, "extdim", ext.get()) == 0;
}

// The chunk shape (None for a contiguous dataset, which the direct Blosc2 paths never
// serve) and the Blosc2 flags for the dataset's filters.
bool read_chunkshape(PyObject* self, PyObject* bo, ax::Ref* chunkshape) {
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  herr_t rc;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    hsize_t* chunk = alloc_dims(a->rank);
    if (!chunk) return false;
    set_dims(a->dims_chunk, chunk);
    rc = H5ARRAYget_chunkshape(l->dataset_id, a->rank, chunk);
    if (rc == -2) {
      ax::raise_h5(lock, "The chunks of dataset ``%S`` do not have its %d dimensions: its description is damaged.",
                   l->base.name, a->rank);
      return false;
    }
    if (rc < 0) Blosc2Flags{}.set(self);
  }
  if (rc < 0) {
    *chunkshape = ax::Ref::borrow(Py_None);
    return true;
  }
  *chunkshape = ax::Ref(getshape(a->rank, a->dims_chunk));
  if (!*chunkshape) return false;
  ax::Ref get_filters(ax::global("get_filters"));
  ax::Ref pid(ax::from_hid(l->base.parent_id));
  if (!get_filters || !pid) return false;
  ax::Ref filters(PyObject_CallFunctionObjArgs(get_filters.get(), pid.get(), l->base.name, nullptr));
  if (!filters) return false;
  int truth = PyObject_IsTrue(filters.get());
  if (truth < 0) return false;
  if (!truth) filters = ax::Ref(PyDict_New());
  ax::Ref names(filters ? PySequence_List(filters.get()) : nullptr);
  Blosc2Flags flags;
  if (!names || !blosc2_flags(self, bo, names.get(), &flags)) return false;
  flags.set(self);
  return true;
}

// The atom's default: the dataset's fill value, read in the memory type into a zero of the
// atom's dtype (an atom of Python objects keeps its own).
bool read_fill_value(PyObject* self, PyObject* atom) {
  LeafObject* l = leaf(self);
  ax::Ref adtype(PyObject_GetAttrString(atom, "dtype"));
  if (!adtype) return false;
  int is_object = PyObject_RichCompareBool(adtype.get(), (PyObject*)&PyBaseObject_Type, Py_EQ);
  if (is_object < 0) return false;
  if (is_object) return true;
  ax::Ref fill = zero_of(adtype.get());
  if (!fill) return false;
  if (!PyArray_Check(fill.get())) {
    ax::raise_exc(PyExc_TypeError, "the fill value is not an array");
    return false;
  }
  int status = H5D_FILL_VALUE_UNDEFINED;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    // HDF5 writes one element of the memory type: only into an array of exactly that size.
    if ((size_t)PyArray_NBYTES(A(fill.get())) == H5Tget_size(l->type_id) && PyArray_ISWRITEABLE(A(fill.get())))
      H5ARRAYget_fill_value(l->dataset_id, l->type_id, &status, PyArray_DATA(A(fill.get())));
    else
      status = H5D_FILL_VALUE_DEFAULT;
  }
  Py_ssize_t andim = atom_ndim(atom);
  if (andim < 0) return false;
  // A fill value is an element as the data stores it: times come back as their reads do.
  const bool undefined = status == H5D_FILL_VALUE_UNDEFINED || status < 0;
  if (!undefined) {
    AtomKinds kinds;
    if (atom_kinds(atom, &kinds, l) < 0 || fix_times_after_read(l, A(fill.get()), kinds) < 0) return false;
  }
  // An undefined fill value, or one that could not be queried, is None.
  ax::Ref value = undefined ? ax::Ref::borrow(Py_None) : default_value(fill, andim);
  return value && PyObject_SetAttrString(atom, "dflt", value.get()) == 0;
}

// Each step holds the array's lock for its own HDF5 work only: the atom and the Python
// attributes are made with none held.
PyObject* array_open_array(PyObject* self, PyObject*) {
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  if (!open_dataset(l)) return nullptr;
  ax::Ref atom = atom_from_type(l->type_id);
  if (!atom || !atom_holds_elements(l, atom.get(), l->type_id, true)) return nullptr;
  ax::Ref bo, chunkshape;
  if (!read_shapes(self, &bo) || !publish_extdim(self)) return nullptr;
  ax::Ref shape(getshape(a->rank, l->dims));
  if (!shape || !read_chunkshape(self, bo.get(), &chunkshape) || !read_fill_value(self, atom.get()) ||
      !set_byteorder(self, atom.get(), bo.get()))
    return nullptr;
  return Py_BuildValue("(NOOO)", ax::from_hid(l->dataset_id), atom.get(), shape.get(), chunkshape.get());
}

// ---- module function ---------------------------------------------------------------------

PyObject* supports_opt_blosc2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!ax::parse_args("_supports_opt_blosc2_read_write", args, nargs, kwnames,
                      {"byteorder", "filter_list", "file_mode"}, 3, arg))
    return nullptr;
  PyObject *byteorder = arg[0], *filter_list = arg[1], *file_mode = arg[2];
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

PyMethodDef array_methods[] = {
    {"_create_array", AX_KW(array_create_array), nullptr},
    {"_create_carray", AX_KW(array_create_carray), nullptr},
    {"_open_array", AX_NOARGS(array_open_array), nullptr},
    {"_append", AX_KW(array_append), nullptr},
    {"_read_array", AX_KW(array_read_array), nullptr},
    {"_g_read_slice", AX_KW(array_g_read_slice), nullptr},
    {"_g_read_slices", AX_KW(array_g_read_slices),
     "The elements that 'slices' (a slice per dimension, as Python takes them: bounds left out, "
     "negative or past the end) select of the array as it is when the read runs, in a new array "
     "of 'dtype' with an axis per slice. Another object of the dataset may have grown or cut it."},
    {"_g_read_selected", AX_KW(array_g_read_selected),
     "The elements that 'selection' (steps of start, count, step, axis and \"AND\" or \"NOTB\", as "
     "perform_selection takes them, each keeping the other axes whole) selects of the array as it is "
     "when the read runs, in row-major order, in a new one-dimensional array of 'dtype'. Another "
     "object of the dataset may have grown or cut it."},
    {"_g_read_coords", AX_KW(array_g_read_coords), "Read coordinates in an already created NumPy array."},
    {"perform_selection", AX_KW(array_perform_selection),
     "Performs a selection using start/count/step in the given axis.\n\n"
     "All other axes have their full range selected. The selection is added to the current "
     "`space_id` selection using the given mode."},
    {"_g_read_selection", AX_KW(array_g_read_selection), "Read a selection in an already created NumPy array."},
    {"_g_write_slice", AX_KW(array_g_write_slice), "Write a slice in an already created NumPy array."},
    {"_g_write_coords", AX_KW(array_g_write_coords), "Write a selection in an already created NumPy array."},
    {"_g_write_selection", AX_KW(array_g_write_selection), "Write a selection in an already created NumPy array."},
    {"_g_refresh", AX_KW(array_g_refresh),
     "(count, shape) of the dataset now, when its count of changes is no longer 'seen' (None: take it "
     "anyway), else None. Another object of the dataset may have grown or cut it."},
    {nullptr, nullptr, 0, nullptr}};

// The three shape arrays, then Node's deallocation.
void array_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, array_dealloc)) return;
  ArrayObject* a = (ArrayObject*)o;
  free(std::exchange(a->base.dims, nullptr));
  free(std::exchange(a->maxdims, nullptr));
  free(std::exchange(a->dims_chunk, nullptr));
  node_release(o);
}

// Native fields without a Python form: an array cannot be pickled.
constexpr char kArrayUnpicklable[] = "self.dims,self.dims_chunk,self.maxdims";

PyMethodDef array_pickling[] = {{"__reduce__", AX_NOARGS(ax::refuse_pickle<kArrayUnpicklable>), nullptr},
                                {"__setstate__", AX_O(ax::refuse_pickle<kArrayUnpicklable>), nullptr},
                                {nullptr, nullptr, 0, nullptr}};

ArrayVtab array_vtab;

PyObject* array_new(PyTypeObject* t, PyObject*, PyObject*) { return leaf_alloc(t, &array_vtab.base); }

}  // namespace

PyMethodDef array_module_functions[] = {
    {"_supports_opt_blosc2_read_write", AX_KW(supports_opt_blosc2),
     "_supports_opt_blosc2_read_write(byteorder, filter_list, file_mode)\n--\n\n"
     "(read, write): whether the direct Blosc2 paths may serve a dataset stored in byteorder "
     "whose filters are filter_list, in a file opened with file_mode."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject ArrayType;

int setup_array(PyObject* module) {
  array_vtab.base = leaf_vtab;
  if (ax::add_class(module, &ArrayType,
                    {.name = "arborix.nodecore.Array",
                     .size = sizeof(ArrayObject),
                     .base = &LeafType,
                     .new_ = array_new,
                     .dealloc = array_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = array_methods},
                    &array_vtab) < 0)
    return -1;
  return install_pickling(&ArrayType, array_pickling);
}

}  // namespace nodecore
