// What an object shows of its dataset's extent. Several objects may stand for one dataset (two
// Files of the path, two objects through one File), and any of them may grow or cut it: every
// transfer that depends on the extent takes it anew, with the node's lock held, and the object
// shows what it found.
#include <algorithm>

#include "array.hpp"
#include "changes.hpp"

namespace nodecore {

bool extent_now(hid_t dataset_id, int rank, hsize_t* dims, bool give_back) {
  if (rank < 0 || rank > H5S_MAX_RANK) return false;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return false;
  // A null dataspace holds no element: it is shown as an empty one-dimensional array.
  if (H5Sget_simple_extent_type(space.get()) == H5S_NULL) {
    if (rank != 1) return false;
    dims[0] = 0;
    return true;
  }
  if (H5Sget_simple_extent_ndims(space.get()) != rank ||
      (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0))
    return false;
  // Rows a failed append left past the end are no part of it (pending_extents.h).
  if (!give_back)
    ax_pending_extent(dataset_id, dims);
  else if (!ax_settle_pending_extent(dataset_id, dims))
    H5Eclear2(H5E_DEFAULT);
  return true;
}

bool seen_still(PyObject* self, PyObject* seen, uint64_t* count, bool* still) {
  *count = ax::change_count(self);
  *still = false;
  if (seen == Py_None) return true;
  uint64_t was;
  if (!ax::to_uint64(seen, &was, "uint64_t")) return false;
  *still = *count != ax::kNoCount && was == *count;
  return true;
}

PyObject* raise_shorter(const char* what, PyObject* name, int dim, hsize_t now, hsize_t counted) {
  return ax::raise_h5_nobt("%s ``%S`` is shorter than this object counted: %llu along dimension %d now, not %llu "
                           "(another object of the dataset cut it)",
                           what, name, (unsigned long long)now, dim, (unsigned long long)counted);
}

bool Extent::take(PyObject* self, bool give_back) {
  ArrayObject* a = arr(self);
  rank = a->rank;
  if (rank < 0 || rank > H5S_MAX_RANK || (rank > 0 && !a->base.dims)) return false;
  if (!extent_now(a->base.dataset_id, rank, now, give_back)) return false;
  if (rank > 0) {
    std::copy(a->base.dims, a->base.dims + rank, was);
    std::copy(now, now + rank, a->base.dims);
  }
  return true;
}

bool Extent::changed() const { return !std::equal(now, now + rank, was); }

bool Extent::publish(PyObject* self) const {
  if (!changed()) return true;
  ax::Ref shape(getshape(rank, now));
  return shape && PyObject_SetAttrString(self, "shape", shape.get()) == 0;
}

int Extent::cut_below(const hsize_t* reach) const {
  for (int i = 0; i < rank; i++)
    if (reach[i] > now[i] && reach[i] <= was[i]) return i;
  return -1;
}

PyObject* Extent::refuse(ax::ObjectLock& lock, PyObject* self, const char* what, int dim) const {
  lock.release();
  if (!publish(self)) return nullptr;
  return raise_shorter(what, leaf(self)->base.name, dim, now[dim], was[dim]);
}

PyObject* array_g_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Extent ext;
  return refresh(
      self, args, nargs, kwnames, [&] { return ext.take(self, false); },
      [&] { return getshape(ext.rank, ext.now); });
}

}  // namespace nodecore
