/*
 * Checks the arrays callers hand in, copies their numbers out, and holds memory for arrays not
 * made yet. checked_buffer first runs ndarray_arg (through typed_arg), then the element checks,
 * then dimensions, layout, byte order, writeability and length, and reports the first that fails.
 * row_numbers and Values64::take copy a caller's numbers into storage of their own, and
 * checked_buffer judges that copy or the array it came from. ArrayBytes takes a block from NumPy's
 * allocator under the policy in force. array() then hands the block and a reference to that policy
 * to a capsule, which becomes the new array's base and frees the block through the same allocator.
 */
#include "buffer.hpp"

#include <cstring>
#include <new>

namespace ax {

PyObject* typed_arg(PyObject* o, const char* name, const ArgClass& want) {
  // None passes only when or_none is set; the exact class always passes, and a subclass passes
  // unless exact is set. A null object fails, with "NULL" shown as its type.
  if (o && ((want.or_none && o == Py_None) || Py_IS_TYPE(o, want.type) ||
            (!want.exact && PyObject_TypeCheck(o, want.type))))
    return o;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, want.type->tp_name, o ? Py_TYPE(o)->tp_name : "NULL");
  return nullptr;
}

PyArrayObject* ndarray_arg(PyObject* o, const char* name) {
  return (PyArrayObject*)typed_arg(o, name, {.type = &PyArray_Type});
}

namespace {

bool check_elements(PyArrayObject* a, const BufSpec& s) {
  PyArray_Descr* d = PyArray_DESCR(a);
  // Equivalent type numbers name one element type (int64 is NPY_LONG and NPY_LONGLONG here).
  if (s.type >= 0 && (!PyArray_EquivTypenums(PyArray_TYPE(a), s.type) || !PyArray_ISNBO(d->byteorder))) {
    // When the descriptor cannot be made, its own error stays set in place of the TypeError.
    Ref want((PyObject*)PyArray_DescrFromType(s.type));
    if (want)
      PyErr_Format(PyExc_TypeError, "%s must have dtype %S in the machine's byte order, not %S", s.name,
                   want.get(), (PyObject*)d);
    return false;
  }
  if (s.itemsize > 0 && PyArray_ITEMSIZE(a) != s.itemsize) {
    PyErr_Format(PyExc_ValueError, "%s must hold items of %zd byte%s, not %zd", s.name, s.itemsize,
                 s.itemsize == 1 ? "" : "s", (Py_ssize_t)PyArray_ITEMSIZE(a));
    return false;
  }
  if (s.raw && PyDataType_REFCHK(d)) {
    PyErr_Format(PyExc_TypeError, "%s must not hold Python objects (dtype %S)", s.name, (PyObject*)d);
    return false;
  }
  // Raw bytes of another byte order or field layout would be read as other values.
  if (s.dtype && !PyArray_EquivTypes(d, s.dtype)) {
    PyErr_Format(PyExc_ValueError, "%s must have dtype %S, not %S", s.name, (PyObject*)s.dtype, (PyObject*)d);
    return false;
  }
  return true;
}

bool check_length(PyArrayObject* a, const BufSpec& s) {
  uint64_t nbytes = (uint64_t)PyArray_NBYTES(a);
  // An exact byte count holds only when no item count is asked for. With bytes=16, items=0 and
  // exact, the array needs exactly 16 bytes. With items=4 as well, the 16 is only a minimum and
  // exactness moves to the item count.
  const bool exact_bytes = s.exact && s.items == 0 && s.bytes > 0;
  if (exact_bytes ? nbytes != s.bytes : nbytes < s.bytes) {
    PyErr_Format(PyExc_ValueError, "%s must hold %s %llu bytes, not %llu", s.name,
                 exact_bytes ? "exactly" : "at least", (unsigned long long)s.bytes, (unsigned long long)nbytes);
    return false;
  }
  // With exact set and neither count given, the code goes on and requires zero elements.
  if (exact_bytes || (s.items == 0 && !s.exact)) return true;
  // With itemsize given, items are the array's bytes over it: a 24-byte array counts 3 items of 8,
  // whatever its dtype.
  uint64_t have = s.itemsize > 0 ? nbytes / (uint64_t)s.itemsize : (uint64_t)PyArray_SIZE(a);
  if (s.exact ? have != s.items : have < s.items) {
    PyErr_Format(PyExc_ValueError, "%s must hold %s %llu elements, not %llu", s.name,
                 s.exact ? "exactly" : "at least", (unsigned long long)s.items, (unsigned long long)have);
    return false;
  }
  return true;
}

// Rows at a forward stride, the values within each row packed one after the other.
bool rows_at_stride(PyArrayObject* a) {
  int nd = PyArray_NDIM(a);
  if (nd == 0) return true;
  // Rows must go forwards, so a reversed first axis is refused.
  if (PyArray_STRIDE(a, 0) < 0) return false;
  npy_intp step = PyArray_ITEMSIZE(a);
  // Walks from the last axis inwards: each axis longer than 1 must step by the packed size of the
  // axes after it. For shape (5,3,2) of 4-byte items, axis 2 needs stride 4 and axis 1 stride 8,
  // while axis 0 may have any forward stride. Axes of length 1 are skipped because their stride is
  // never used.
  for (int d = nd - 1; d >= 1; d--) {
    if (PyArray_DIM(a, d) > 1 && PyArray_STRIDE(a, d) != step) return false;
    step *= PyArray_DIM(a, d);
  }
  return true;
}

}  // namespace

PyArrayObject* checked_buffer(PyObject* o, const BufSpec& s) {
  PyArrayObject* a = ndarray_arg(o, s.name);
  if (!a || !check_elements(a, s)) return nullptr;
  if (s.ndim >= 0 && PyArray_NDIM(a) != s.ndim) {
    PyErr_Format(PyExc_ValueError, "%s must have %d dimension%s, not %d", s.name, s.ndim, s.ndim == 1 ? "" : "s",
                 PyArray_NDIM(a));
    return nullptr;
  }
  if (s.layout == Layout::Contiguous && !PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous array", s.name);
    return nullptr;
  }
  if (s.native && !PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) {
    PyErr_Format(PyExc_ValueError, "%s must be in the machine's byte order", s.name);
    return nullptr;
  }
  if (s.layout == Layout::StridedRows && !rows_at_stride(a)) {
    PyErr_Format(PyExc_ValueError, "%s must hold its rows at a forward stride, each row's values contiguous",
                 s.name);
    return nullptr;
  }
  if (s.write && !PyArray_ISWRITEABLE(a)) {
    PyErr_Format(PyExc_ValueError, "%s is read-only", s.name);
    return nullptr;
  }
  return check_length(a, s) ? a : nullptr;
}

namespace {

// What the base of an array made over ArrayBytes holds, and gives back when it goes.
struct Owned {
  // The block and its size, as handed to the allocator's free.
  void* p;
  size_t n;
  // A reference the capsule owns, dropped in free_owned.
  PyObject* handler;
};
constexpr char kOwnedBytes[] = "arborix.owned_bytes";

// The allocator of a memory policy (NumPy's capsule of it).
PyDataMemAllocator* allocator_of(PyObject* handler) {
  // Null with an error set when the object is not NumPy's handler capsule.
  auto* h = (PyDataMem_Handler*)PyCapsule_GetPointer(handler, "mem_handler");
  return h ? &h->allocator : nullptr;
}

void give_back(PyObject* handler, void* p, size_t n) {
  PyDataMemAllocator* a = allocator_of(handler);
  if (a) a->free(a->ctx, p, n);
}

void free_owned(PyObject* capsule) {
  // Runs when the array's base goes. It gives the bytes back to the policy recorded when they were
  // made, then drops that policy's reference.
  auto* o = (Owned*)PyCapsule_GetPointer(capsule, kOwnedBytes);
  give_back(o->handler, o->p, o->n);
  Py_DECREF(o->handler);
  delete o;
}

}  // namespace

ArrayBytes::~ArrayBytes() { drop(); }

void ArrayBytes::drop() {
  if (p_) give_back(handler_.get(), p_, n_);
  p_ = nullptr;
  n_ = 0;
}

bool ArrayBytes::make(size_t n) {
  // Any block made earlier is freed first.
  drop();
  // The policy is looked up once; later make calls on this object reuse it.
  if (!handler_) {
    // The policy in force: NumPy keeps it in a context variable, which gives it back as it is.
    handler_ = Ref(PyDataMem_GetHandler());
    if (!handler_) return false;
  }
  PyDataMemAllocator* a = allocator_of(handler_.get());
  if (!a) return false;
  // A request for zero bytes still gets one byte, so a null p_ always means failure.
  n_ = n ? n : 1;
  p_ = a->malloc(a->ctx, n_);
  if (!p_) n_ = 0;
  return p_ != nullptr;
}

Ref ArrayBytes::array(PyArray_Descr* descr, int nd, const npy_intp* dims) {
  auto* owned = new (std::nothrow) Owned{p_, n_, handler_.get()};
  Ref keeper(owned ? PyCapsule_New(owned, kOwnedBytes, free_owned) : nullptr);
  if (!keeper) {
    // The caller handed descr over, so its reference is dropped here too; the bytes stay with this
    // object and drop frees them.
    delete owned;
    Py_DECREF(descr);
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return {};
  }
  // The bytes are the capsule's now, and so is a reference to the policy that frees them.
  Py_INCREF(handler_.get());
  // Cleared so the destructor does not free what the capsule now frees.
  p_ = nullptr;
  n_ = 0;
  Ref arr(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, nullptr, owned->p, NPY_ARRAY_CARRAY, nullptr));
  // keeper gives up its reference here because PyArray_SetBaseObject takes it.
  if (!arr || PyArray_SetBaseObject((PyArrayObject*)arr.get(), keeper.release()) < 0) return {};
  return arr;
}

Ref row_numbers(PyObject* o, BufSpec want) {
  PyArrayObject* a = ndarray_arg(o, want.name);
  if (!a) return Ref();
  PyArray_Descr* d = PyArray_DESCR(a);
  if (!PyDataType_ISINTEGER(d)) {
    PyErr_Format(PyExc_TypeError, "%s must hold integer row numbers, not %S", want.name, (PyObject*)d);
    return Ref();
  }
  bool is_signed = PyDataType_ISSIGNED(d);
  // Always a copy of this call's own, even of an array that needs no conversion.
  constexpr int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY;
  // Signed input converts to int64 and unsigned to uint64, so no value changes on the way. An int8
  // -3 becomes int64 -3 and is caught below, where a straight cast to uint64 would have wrapped
  // it.
  Ref conv(PyArray_FROM_OTF(o, is_signed ? NPY_INT64 : NPY_UINT64, flags));
  if (!conv) return Ref();
  if (is_signed) {
    auto* c = (PyArrayObject*)conv.get();
    const int64_t* v = (const int64_t*)PyArray_DATA(c);
    // Only the numbers that will be used: a caller's staging array may hold more.
    npy_intp n = PyArray_SIZE(c);
    // Only the first want.items numbers are scanned when a count is given.
    if (want.items > 0 && (uint64_t)n > want.items) n = (npy_intp)want.items;
    for (npy_intp i = 0; i < n; i++)
      if (v[i] < 0) {
        PyErr_Format(PyExc_ValueError, "%s holds a negative row number (%lld at %zd)", want.name,
                     (long long)v[i], (Py_ssize_t)i);
        return Ref();
      }
    // The same bits, read as unsigned.
    conv = Ref(PyArray_View(c, PyArray_DescrFromType(NPY_UINT64), nullptr));
    if (!conv) return Ref();
  }
  // The copy is judged with the caller's name, dimensions and length, but as uint64, at any item
  // size, read-only allowed and contiguous.
  want.type = NPY_UINT64;
  want.itemsize = 0;
  want.write = false;
  want.layout = Layout::Contiguous;
  if (!checked_buffer(conv.get(), want)) return Ref();
  return conv;
}

bool Values64::take(PyObject* o, const BufSpec& want) {
  PyArrayObject* a = checked_buffer(o, want);
  if (!a) return false;
  // Only the item size is checked here; which element types may come in rests on `want`.
  if (PyArray_ITEMSIZE(a) != (npy_intp)sizeof(value_type)) {
    PyErr_Format(PyExc_TypeError, "%s must hold 64-bit integers", want.name);
    return false;
  }
  const uint64_t n = want.items > 0 ? want.items : (uint64_t)PyArray_SIZE(a);
  value_type* to = inline_;
  // Up to 32 values stay inline with no allocation.
  if (n > kInline) {
    // Keeps n times 8 within Py_ssize_t; past that, it is reported as MemoryError.
    if (n > (uint64_t)PY_SSIZE_T_MAX / sizeof(value_type)) {
      PyErr_NoMemory();
      return false;
    }
    heap_.reset(new (std::nothrow) value_type[n]);
    if (!heap_) {
      PyErr_NoMemory();
      return false;
    }
    to = heap_.get();
  }
  // Zero values skip memcpy, so the array's data pointer is never read for them.
  if (n) memcpy(to, PyArray_DATA(a), (size_t)n * sizeof(value_type));
  // p_ points into this object, either inline_ or heap_; copying is deleted, so that pointer
  // cannot outlive its storage through a copy.
  p_ = to;
  n_ = n;
  return true;
}

}  // namespace ax
