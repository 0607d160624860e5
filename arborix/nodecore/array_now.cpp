// Reads whose bounds come from the array's extent (a whole read, a range to the end, from the
// end or past it): the extent is taken, the bounds resolved against it, the elements counted
// and read under one hold of the array's lock, so that beside an append or a truncation through
// any object of the dataset the read is one state the dataset held. The elements land in
// memory of the read's own, sized there; the array holding them is made after.
#include <vector>

#include "array.hpp"

namespace nodecore {

namespace {

// A step of a selection, converted before the lock is taken: `axis` is -1 when it names none
// of the array's (the step then covers the whole array).
struct SelectionStep {
  hsize_t start, count, step;
  int axis;
  H5S_seloper_t op;
};

// A step's start, count or step as perform_selection takes it: an integer of 64 bits (its
// __int__ runs here), none negative.
bool step_value(PyObject* o, const char* name, hsize_t* out) {
  ax::Ref i(PyNumber_Long(o));
  int64_t v;
  if (!i || !ax::to_int64(i.get(), &v)) return false;
  if (v < 0) {
    PyErr_Format(PyExc_ValueError, "%s holds a negative value", name);
    return false;
  }
  *out = (hsize_t)v;
  return true;
}

// The steps of `selection` (start, count, step, axis, "AND" or "NOTB" each), converted and
// checked, the caller's code run (their conversions, the selection's iteration).
bool selection_steps(PyObject* selection, int rank, std::vector<SelectionStep>* out) {
  ax::Ref seq(PySequence_Fast(selection, "selection must be iterable"));
  if (!seq) return false;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); k++) {
    ax::Ref item(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.get(), k)));
    if (!item) return false;
    if (PyTuple_GET_SIZE(item.get()) != 5) {
      PyErr_Format(PyExc_TypeError, "a selection step holds start, count, step, axis and mode, not %zd items",
                   PyTuple_GET_SIZE(item.get()));
      return false;
    }
    PyObject* const* v = &PyTuple_GET_ITEM(item.get(), 0);
    SelectionStep s;
    if (!step_value(v[0], "start", &s.start) || !step_value(v[1], "count", &s.count) ||
        !step_value(v[2], "step", &s.step))
      return false;
    if (s.step == 0) {
      PyErr_SetString(PyExc_ValueError, "selection steps must be 1 or more");
      return false;
    }
    ax::Ref axis(PyNumber_Long(v[3]));
    if (!axis) return false;
    int over = 0;
    const long long a = PyLong_AsLongLongAndOverflow(axis.get(), &over);
    if (a == -1 && PyErr_Occurred()) return false;
    s.axis = !over && a >= 0 && a < rank ? (int)a : -1;
    const bool is_and = PyUnicode_Check(v[4]) && PyUnicode_CompareWithASCIIString(v[4], "AND") == 0;
    const bool is_notb = PyUnicode_Check(v[4]) && PyUnicode_CompareWithASCIIString(v[4], "NOTB") == 0;
    if (!is_and && !is_notb) {
      PyErr_Format(PyExc_ValueError, "a selection step's mode is \"AND\" or \"NOTB\", not %R", v[4]);
      return false;
    }
    s.op = is_and ? H5S_SELECT_AND : H5S_SELECT_NOTB;
    out->push_back(s);
  }
  return true;
}

// The steps applied to `space` as perform_selection applies them, each keeping the other
// axes whole, against the extent `now` of `rank` axes: what lies past it is never selected, so
// a step's count is cut to the extent. With `only` an axis, `space` is that axis alone (one
// dimension of now[only]) and takes the steps along it: what a selection keeps is the product
// of what it keeps along each axis. No Python object is touched.
bool select_steps(hid_t space, int rank, const hsize_t* now, const std::vector<SelectionStep>& steps, int only = -1) {
  const int dims = only < 0 ? rank : 1;
  const hsize_t* whole = only < 0 ? now : now + only;
  hsize_t start[H5S_MAX_RANK] = {}, stride[H5S_MAX_RANK], count[H5S_MAX_RANK];
  std::fill(stride, stride + dims, 1);
  std::copy(whole, whole + dims, count);
  if (H5Sselect_hyperslab(space, H5S_SELECT_SET, start, stride, count, nullptr) < 0) return false;
  for (const SelectionStep& s : steps) {
    if (s.axis < 0) {
      if (s.op == H5S_SELECT_NOTB && H5Sselect_none(space) < 0) return false;
      continue;
    }
    if (only >= 0 && s.axis != only) continue;
    const int at = only < 0 ? s.axis : 0;
    const hsize_t n = whole[at];
    start[at] = s.start;
    stride[at] = s.step;
    count[at] = s.start < n ? std::min(s.count, (n - s.start - 1) / s.step + 1) : 0;
    const bool ok = H5Sselect_hyperslab(space, s.op, start, stride, count, nullptr) >= 0;
    start[at] = 0;
    stride[at] = 1;
    count[at] = n;
    if (!ok) return false;
  }
  return true;
}

// The elements the steps select of an extent `now`, counted axis by axis (HDF5's own count of
// a selection wraps at 2**64 elements): false when HDF5 fails, *fits false when they are
// 2**64 or more.
bool count_selected(int rank, const hsize_t* now, const std::vector<SelectionStep>& steps, hsize_t* total,
                    bool* fits) {
  *total = 1;
  *fits = true;
  for (int i = 0; i < rank && *total != 0; i++) {
    ax::SpaceH axis(H5Screate_simple(1, now + i, nullptr));
    hssize_t kept = now[i] == 0 ? 0 : -1;
    if (kept < 0 && (!axis || !select_steps(axis.get(), rank, now, steps, i) ||
                     (kept = H5Sget_select_npoints(axis.get())) < 0))
      return false;
    if (__builtin_mul_overflow(*total, (hsize_t)kept, total)) *fits = false;
  }
  if (!*fits) *total = 0;
  return true;
}

}  // namespace

PyObject* array_g_read_slices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_read_slices", args, nargs, kwnames, {"slices", "dtype"}, 2, arg)) return nullptr;
  PyObject *slices = arg[0], *dtype = arg[1];
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  const int rank = a->rank;
  if (rank < 1 || rank > H5S_MAX_RANK || !l->dims)
    return ax::raise_exc(PyExc_ValueError, "the array has no dimension to slice");
  if (!PyTuple_Check(slices) || PyTuple_GET_SIZE(slices) != rank)
    return ax::raise_exc(PyExc_TypeError, "slices must be a tuple of %d slices, one per dimension", rank);
  if (!PyArray_DescrCheck(dtype))
    return ax::raise_exc(PyExc_TypeError, "dtype must be a numpy.dtype, not %.200s", Py_TYPE(dtype)->tp_name);
  ax::AxisSlice axes[H5S_MAX_RANK];
  for (int i = 0; i < rank; i++)
    if (!ax::to_axis_slice(PyTuple_GET_ITEM(slices, i), &axes[i])) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  ax::Ref enc(file_name_bytes(self));
  if (!enc) return nullptr;
  const char* fname = PyBytes_AS_STRING(enc.get());

  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");
  hsize_t start[H5S_MAX_RANK], stop[H5S_MAX_RANK], step[H5S_MAX_RANK], nelem = 1;
  npy_intp dims[H5S_MAX_RANK];
  bool fits = true;
  for (int i = 0; i < rank; i++) {
    hsize_t count;
    axes[i].resolve(ext.now[i], &start[i], &count);
    step[i] = axes[i].step;
    stop[i] = count ? start[i] + (count - 1) * step[i] + 1 : start[i];  // within the extent
    dims[i] = (npy_intp)count;
    if (count > (hsize_t)NPY_MAX_INTP || (count != 0 && nelem > (hsize_t)-1 / count))
      fits = false;
    else
      nelem *= count;
  }
  if (!fits) {
    lock.release();
    return PyErr_NoMemory();
  }
  if (!out.own(nelem)) {
    lock.release();
    return ax::out_of_memory();
  }
  if (!read_hyperslab(self, lock, fname, start, stop, step, out.dest)) return nullptr;
  out.transferred(self);
  lock.release();
  ax::Ref result(out.made((PyArray_Descr*)dtype, rank, dims, nelem));
  if (!result || !out.finish(self) || !ext.publish(self)) return nullptr;
  return result.release();
}

PyObject* array_g_read_selected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_read_selected", args, nargs, kwnames, {"selection", "dtype"}, 2, arg)) return nullptr;
  PyObject *selection = arg[0], *dtype = arg[1];
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  const int rank = a->rank;
  if (rank < 1 || rank > H5S_MAX_RANK || !l->dims)
    return ax::raise_exc(PyExc_ValueError, "the array has no dimension to select along");
  if (!PyArray_DescrCheck(dtype))
    return ax::raise_exc(PyExc_TypeError, "dtype must be a numpy.dtype, not %.200s", Py_TYPE(dtype)->tp_name);
  std::vector<SelectionStep> steps;
  if (!selection_steps(selection, rank, &steps)) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;

  // The steps are applied to the extent as it is while the lock is held, and the elements they
  // select counted and read under that same hold.
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");
  // A step that reaches past the end now, but not past what the object counted: another
  // object cut the dataset under the caller's bounds.
  for (const SelectionStep& s : steps) {
    if (s.op != H5S_SELECT_AND || s.axis < 0 || s.count == 0) continue;
    hsize_t last, reach[H5S_MAX_RANK] = {};
    if (__builtin_mul_overflow(s.count - 1, s.step, &last) || __builtin_add_overflow(last, s.start, &last) ||
        last == (hsize_t)-1)
      continue;  // past any count
    reach[s.axis] = last + 1;
    const int cut = ext.cut_below(reach);
    if (cut >= 0) return ext.refuse(lock, self, "Problems reading the array data.", cut);
  }
  hsize_t nelem;
  bool fits;
  ax::SpaceH file;
  if (!count_selected(rank, ext.now, steps, &nelem, &fits))
    return ax::raise_h5(lock, "Problems selecting the elements of the array.");
  if (!fits || nelem > (hsize_t)NPY_MAX_INTP) {
    lock.release();
    return PyErr_NoMemory();
  }
  if (nelem > 0) {  // none when an axis keeps none (a null dataspace among them)
    file = ax::SpaceH(H5Dget_space(l->dataset_id));
    if (!file || !select_steps(file.get(), rank, ext.now, steps) || H5Sget_select_npoints(file.get()) != (hssize_t)nelem)
      return ax::raise_h5(lock, "Problems selecting the elements of the array.");
  }
  if (!out.own(nelem)) {
    lock.release();
    return ax::out_of_memory();
  }
  if (nelem > 0) {
    ax::SpaceH mem(H5Screate_simple(1, &nelem, nullptr));
    if (!mem) return ax::raise_h5(lock, "Problems creating the dataspaces of the selection.");
    if (!read_selected_into(self, lock, mem.get(), file.get(), out)) return nullptr;
  } else {
    out.transferred(self);
  }
  lock.release();
  const npy_intp dims[1] = {(npy_intp)nelem};
  ax::Ref result(out.made((PyArray_Descr*)dtype, 1, dims, nelem));
  if (!result || !out.finish(self) || !ext.publish(self)) return nullptr;
  return result.release();
}

}  // namespace nodecore
