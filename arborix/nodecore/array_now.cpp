// Reads whose bounds come from the array's extent (a whole read, a range to the end, from the
// end or past it): the extent is taken, the bounds resolved against it, the elements counted
// and read under one hold of the array's lock, so that beside an append or a truncation through
// any object of the dataset the read is one state the dataset held. The elements land in
// memory of the read's own, sized there; the array holding them is made after.
#include "array.hpp"

namespace nodecore {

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
  if (!out.own(nelem)) return nullptr;
  if (!read_hyperslab(self, lock, fname, start, stop, step, out.dest)) return nullptr;
  out.transferred(self);
  lock.release();
  ax::Ref result(out.made((PyArray_Descr*)dtype, rank, dims, nelem));
  if (!result || !out.finish(self) || !ext.publish(self)) return nullptr;
  return result.release();
}

}  // namespace nodecore
