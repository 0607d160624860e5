// Table of native functions that other modules bind at import, and the functions in it.
#include "natives.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "H5ARRAY.h"
#include "buffer.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "layout.hpp"
#include "toolbelt.hpp"
#include "utils.h"

namespace toolbelt {

PyObject* cstr_to_pystr(const char* s) {
  size_t n = strlen(s);
  if (n == 0) return PyUnicode_New(0, 0);  // the interpreter's shared empty str
  return PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, "strict");
}

namespace {

// Native form of a float: a half float only when NumPy can hold one.
hid_t native_float(hid_t t) {
  if (H5Tget_precision(t) == 16 && have_float16) return create_ieee_float16(nullptr);
  return H5Tget_native_type(t, H5T_DIR_DEFAULT);
}

}  // namespace

hid_t get_native_type(hid_t t) {
  H5T_class_t cls = H5Tget_class(t);
  switch (cls) {
    case H5T_INTEGER:
    case H5T_COMPOUND:
    case H5T_ENUM:
      return H5Tget_native_type(t, H5T_DIR_DEFAULT);
    case H5T_FLOAT:
      return native_float(t);
    case H5T_VLEN:
    case H5T_ARRAY: {
      ax::TypeH base(H5Tget_super(t));
      H5T_class_t bcls = base ? H5Tget_class(base.get()) : H5T_NO_CLASS;
      if (bcls == H5T_INTEGER || bcls == H5T_ENUM)
        return H5Tget_native_type(t, H5T_DIR_DEFAULT);
      // Every level with a native form gets it (floats, records, complex numbers, nested
      // arrays): a copy of the stored type would hand the host's bytes to HDF5 as if they
      // were in the stored order, and values in the other byte order would be corrupted.
      // Strings, times, bitfields, opaque data and references are kept as stored.
      if (bcls != H5T_FLOAT && bcls != H5T_COMPOUND && bcls != H5T_ARRAY && bcls != H5T_VLEN)
        return H5Tcopy(t);
      ax::TypeH nbase(get_native_type(base.get()));
      if (!nbase) return -1;
      if (cls == H5T_VLEN) return H5Tvlen_create(nbase.get());
      int rank = H5Tget_array_ndims(t);
      if (rank < 0 || rank > H5S_MAX_RANK) return -1;
      hsize_t dims[H5S_MAX_RANK];
      if (H5Tget_array_dims2(t, dims) < 0) return -1;
      return H5Tarray_create2(nbase.get(), (unsigned)rank, dims);
    }
    default:
      return H5Tcopy(t);
  }
}

hsize_t* malloc_dims(PyObject* seq) {
  Py_ssize_t n = PyObject_Length(seq);
  if (n < 1) return nullptr;  // an error (n < 0) stays set
  auto* dims = static_cast<hsize_t*>(malloc((size_t)n * sizeof(hsize_t)));
  if (!dims) {
    PyErr_NoMemory();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    ax::Ref item(PySequence_GetItem(seq, i));
    if (!item || !ax::to_hsize(item.get(), &dims[i])) {
      free(dims);
      return nullptr;
    }
  }
  return dims;
}

namespace {

// Stores `value` as element i (in C order) of an object array of any rank.
int set_flat_item(PyArrayObject* arr, npy_intp i, PyObject* value) {
  int nd = PyArray_NDIM(arr);
  const npy_intp* shape = PyArray_SHAPE(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  char* p = PyArray_BYTES(arr);
  for (int d = nd - 1; d >= 0; d--) {
    p += (i % shape[d]) * strides[d];
    i /= shape[d];
  }
  return PyArray_SETITEM(arr, p, value);
}

// The (type string, shape) of a native type, as hdf5_to_np_ext_type gives it for atoms,
// turned into the dtype of one element of the dataset.
ax::Ref element_dtype(hid_t mem_type, bool* is_ref) {
  ax::Ref fn(ax::global("hdf5_to_np_ext_type"));
  if (!fn) return {};
  ax::Ref tid(ax::from_hid(mem_type));
  ax::Ref args(tid ? PyTuple_Pack(1, tid.get()) : nullptr);
  ax::Ref kw(Py_BuildValue("{sOsO}", "pure_numpy_types", Py_True, "atom", Py_True));
  if (!args || !kw) return {};
  ax::Ref res(PyObject_Call(fn.get(), args.get(), kw.get()));
  if (!res) return {};
  if (!PySequence_Check(res.get()) || PySequence_Size(res.get()) != 2) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ValueError, "expected a (type, shape) pair from hdf5_to_np_ext_type");
    return {};
  }
  ax::Ref stype(PySequence_GetItem(res.get(), 0));
  ax::Ref shape(stype ? PySequence_GetItem(res.get(), 1) : nullptr);
  if (!shape) return {};
  *is_ref = PyUnicode_Check(stype.get()) &&
            PyUnicode_CompareWithASCIIString(stype.get(), "_ref_") == 0;
  if (*is_ref) stype = ax::Ref(PyUnicode_FromString("O"));
  ax::Ref np(ax::global("np"));
  ax::Ref dtype_cls(np ? PyObject_GetAttrString(np.get(), "dtype") : nullptr);
  if (!dtype_cls || !stype) return {};
  int has_shape = PyObject_IsTrue(shape.get());
  if (has_shape < 0) return {};
  if (!has_shape) return ax::Ref(PyObject_CallOneArg(dtype_cls.get(), stype.get()));
  ax::Ref descr(PyTuple_Pack(2, stype.get(), shape.get()));
  if (!descr) return {};
  return ax::Ref(PyObject_CallOneArg(dtype_cls.get(), descr.get()));
}

// np.empty(dtype=..., shape=...) with the dataset's full 64-bit dimensions.
ax::Ref new_array(PyObject* dtype, const std::vector<hsize_t>& dims) {
  ax::Ref shape(PyTuple_New((Py_ssize_t)dims.size()));
  if (!shape) return {};
  for (size_t d = 0; d < dims.size(); d++) {
    PyObject* v = ax::from_hsize(dims[d]);
    if (!v) return {};
    PyTuple_SET_ITEM(shape.get(), (Py_ssize_t)d, v);
  }
  ax::Ref np(ax::global("np"));
  ax::Ref empty(np ? PyObject_GetAttrString(np.get(), "empty") : nullptr);
  ax::Ref args(PyTuple_New(0));
  ax::Ref kw(Py_BuildValue("{sOsO}", "dtype", dtype, "shape", shape.get()));
  if (!empty || !args || !kw) return {};
  ax::Ref arr(PyObject_Call(empty.get(), args.get(), kw.get()));
  if (arr && !PyArray_Check(arr.get())) {
    PyErr_Format(PyExc_TypeError, "np.empty returned %.200s, not an array",
                 Py_TYPE(arr.get())->tp_name);
    return {};
  }
  return arr;
}

// `chain` holds the references whose datasets are being loaded by the callers, so that a
// reference dataset leading back to one of them is refused instead of recursing forever.
// (An object reference is the object's address in its file, and nested references are
// resolved in the same file.)
int load_refs(hid_t dataset, const hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr,
              std::vector<hobj_ref_t>& chain);

int read_into(hid_t refdset, hid_t mem, hsize_t nrows, int extdim, PyArrayObject* a,
              bool is_ref, size_t item_size, std::vector<hobj_ref_t>& chain);

// The read goes straight into the array's memory: its bytes must be exactly those of the
// dataset's elements in the memory type, each value where the element's dtype (`dtype`)
// holds it (a bitfield wider than one byte, for one, maps to a one-byte bool and would
// overrun it, or take its neighbour's place in a record).
bool holds_stored_elements(PyArrayObject* a, PyObject* dtype, const std::vector<hsize_t>& dims, hid_t mem) {
  size_t msize = H5Tget_size(mem), need = msize;
  bool overflow = false;
  for (hsize_t d : dims) overflow |= __builtin_mul_overflow(need, (size_t)d, &need);
  if (!overflow && need == (size_t)PyArray_NBYTES(a) && PyArray_DescrCheck(dtype) &&
      ax::same_layout((PyArray_Descr*)dtype, mem))
    return true;
  ax::Ref dt(PyObject_Str((PyObject*)PyArray_DESCR(a)));
  PyErr_Format(PyExc_TypeError,
               "the elements of the referenced dataset (%zu bytes each) do not match the NumPy "
               "dtype %S",
               msize, dt ? dt.get() : Py_None);
  return false;
}

int load_one(hid_t dataset, const hobj_ref_t* ref, size_t item_size, PyArrayObject* nparr,
             npy_intp i, std::vector<hobj_ref_t>& chain) {
  ax::ObjH refdset(H5Rdereference2(dataset, H5P_DEFAULT, H5R_OBJECT, ref));
  H5I_type_t itype = H5Iget_type(refdset.get());
  if (itype != H5I_DATASET)
    return ax::fail(PyExc_ValueError, "Invalid reference type %d %zu", (int)itype, item_size);
  ax::TypeH stored(H5Dget_type(refdset.get()));
  ax::TypeH mem(get_native_type(stored.get()));
  if (!mem && PyErr_Occurred()) return -1;

  int rank = 0;
  if (H5ARRAYget_ndims(refdset.get(), &rank) < 0) return ax::fail_h5("Problems getting ndims!");
  std::vector<hsize_t> dims((size_t)rank), maxdims((size_t)rank);
  H5T_class_t cls;
  char order[AX_BYTEORDER_LEN];
  if (H5ARRAYget_info(refdset.get(), stored.get(), dims.data(), maxdims.data(), &cls, order) < 0)
    return ax::fail_h5("Unable to get array info.");
  if (rank == 0) {
    // A null dataspace holds no element, not even a scalar's: an empty one-dimensional
    // array, as an array opens it, and nothing is read (a scalar array would hold garbage).
    ax::SpaceH space(H5Dget_space(refdset.get()));
    if (!space) return ax::fail_h5("Unable to get array info.");
    if (H5Sget_simple_extent_type(space.get()) == H5S_NULL) dims.assign(1, 0);
  }
  int extdim = rank - 1;
  for (int d = 0; d < rank; d++)
    if (maxdims[(size_t)d] == H5S_UNLIMITED) {
      extdim = d;
      break;
    }
  hsize_t nrows = rank > 0 ? dims[(size_t)extdim] : 0;

  bool is_ref = false;
  ax::Ref dtype(element_dtype(mem.get(), &is_ref));
  if (!dtype) return -1;
  ax::Ref arr(new_array(dtype.get(), dims));
  if (!arr) return -1;
  auto* a = (PyArrayObject*)arr.get();
  npy_intp count = PyArray_SIZE(a);
  if (!is_ref && !holds_stored_elements(a, dtype.get(), dims, mem.get())) return -1;
  if (count > 0 && read_into(refdset.get(), mem.get(), nrows, extdim, a, is_ref, item_size,
                             chain) < 0)
    return -1;
  // Stored once filled, so a failed read leaves no uninitialised array behind.
  ax::Ref item(PyList_New(1));
  if (!item) return -1;
  PyList_SET_ITEM(item.get(), 0, Py_NewRef(arr.get()));
  return set_flat_item(nparr, i, item.get());
}

int read_into(hid_t refdset, hid_t mem, hsize_t nrows, int extdim, PyArrayObject* a,
              bool is_ref, size_t item_size, std::vector<hobj_ref_t>& chain) {
  npy_intp count = PyArray_SIZE(a);
  std::vector<hobj_ref_t> refs;
  void* buf = PyArray_DATA(a);
  if (is_ref) {
    // The memory type holds one hobj_ref_t per element, whatever item size the caller gave.
    if ((size_t)count > SIZE_MAX / sizeof(hobj_ref_t)) {
      PyErr_NoMemory();
      return -1;
    }
    refs.assign((size_t)count, 0);
    buf = refs.data();
  }
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYread(refdset, mem, 0, nrows, 1, extdim, buf);
  }
  if (rc < 0) return ax::fail_h5("Problems reading the array data.");
  if (is_ref) return load_refs(refdset, refs.data(), item_size, a, chain);
  return 0;
}

int load_refs(hid_t dataset, const hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr,
              std::vector<hobj_ref_t>& chain) {
  if (!refbuf) return ax::fail(PyExc_ValueError, "Invalid reference buffer");
  // The loaded arrays are stored as its items, one by one through its strides.
  ax::BufSpec want{"nparr"};
  want.type = NPY_OBJECT;
  want.write = true;
  want.layout = ax::Layout::Any;
  if (!ax::checked_buffer((PyObject*)nparr, want)) return -1;
  npy_intp n = PyArray_SIZE(nparr);
  if (n <= 0) return 0;
  if (Py_EnterRecursiveCall(" while loading object references")) return -1;
  int rc = 0;
  for (npy_intp i = 0; i < n && rc == 0; i++) {
    for (hobj_ref_t seen : chain)
      if (seen == refbuf[i]) {
        Py_LeaveRecursiveCall();
        return ax::fail(PyExc_ValueError,
                        "Invalid reference: it leads back to a dataset of references that is "
                        "being loaded");
      }
    chain.push_back(refbuf[i]);
    rc = load_one(dataset, &refbuf[i], item_size, nparr, i, chain);
    chain.pop_back();
  }
  Py_LeaveRecursiveCall();
  return rc;
}

}  // namespace

int load_reference(hid_t dataset, hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr) {
  std::vector<hobj_ref_t> chain;
  return load_refs(dataset, refbuf, item_size, nparr, chain);
}

int publish_natives(PyObject* m) {
  using namespace natives;
  // Checked at compile time: each function matches the pointer type importers bind.
  cstr_to_pystr_t f1 = cstr_to_pystr;
  get_native_type_t f2 = get_native_type;
  malloc_dims_t f3 = malloc_dims;
  load_reference_t f4 = load_reference;
  return ax::export_natives(m, {{"cstr_to_pystr", kCstrToPystr, (void*)f1},
                                {"get_native_type", kGetNativeType, (void*)f2},
                                {"malloc_dims", kMallocDims, (void*)f3},
                                {"load_reference", kLoadReference, (void*)f4}});
}

}  // namespace toolbelt
