// BaseCache: slot capacity, access sequence and the hit-ratio probe that switches a cache
// off when its hits do not pay for its stores. Also the pieces its two subclasses share.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "args.hpp"
#include "convert.hpp"
#include "numpy_api.hpp"
#include "pickling.hpp"
#include "recency.hpp"

namespace recency {

// ---- internal methods -------------------------------------------------------------------

int checkhitratio(BaseCacheObject* self) {
  if (self->set_count <= self->nslots) return self->disabled ? 0 : 1;
  // The (nslots + 1)-th store of the cycle ends it.
  self->cycles_since_decision += 1;
  self->cycles_since_enable += 1;
  self->probe_count += 1.0;
  if (self->lookup_count == 0) {
    // The counters stay, so every further store fails the same way until a lookup counts.
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    return 0;
  }
  double ratio = (double)self->get_count / (double)self->lookup_count;
  self->hit_ratio_sum += ratio;
  self->set_count = self->get_count = self->lookup_count = 0;
  if (!self->disabled && self->cycles_since_decision >= self->decision_period) {
    self->disabled = ratio < self->lowest_hit_ratio ? 1 : 0;
    self->cycles_since_decision = 0;
  }
  // The periodic re-enable wins over a decision taken at the same cycle end.
  if (self->cycles_since_enable >= self->enable_period) {
    self->disabled = 0;
    self->cycles_since_enable = 0;
    return 1;
  }
  return self->disabled ? 0 : 1;
}

int could_enable(BaseCacheObject* self) {
  if (self->nslots == 0) return 0;
  self->set_count += 1;
  self->set_already_counted = 1;
  if (!self->disabled) return 1;
  return self->set_count == self->nslots ? 1 : 0;
}

int64_t incseqn(BaseCacheObject* self) {
  int64_t seq = (int64_t)((uint64_t)self->access_seq + 1u);
  self->access_seq = seq;
  if (seq >= 0) return seq;
  // The sequence wrapped: every slot used so far becomes "very old but equal".
  ax::Ref sys(ax::global("sys"));
  if (!sys) return 0;
  ax::Ref maxsize(PyObject_GetAttrString(sys.get(), "maxsize"));
  if (!maxsize) return 0;
  ax::Ref all(PySlice_New(nullptr, nullptr, nullptr));
  if (!all || PyObject_SetItem(self->access_times, all.get(), maxsize.get()) < 0) return 0;
  self->access_seq = 1;
  return 1;
}

// ---- helpers shared with the subclasses -------------------------------------------------

bool stamp(BaseCacheObject* self, int64_t nslot) {
  int64_t seq = incseqn(self);
  if (seq == 0) return false;
  if (nslot < 0 || nslot >= self->nslots || !self->ratimes) {
    PyErr_Format(PyExc_IndexError, "slot %lld out of range for a cache of %lld slots",
                 (long long)nslot, (long long)self->nslots);
    return false;
  }
  self->ratimes[nslot] = seq;
  return true;
}

namespace {
inline int64_t min2(int64_t a, int64_t b) { return a < b ? a : b; }
}  // namespace

int64_t oldest_slot(const BaseCacheObject* self) {
  // Every store into a full cache scans all slots. Blocks of 16 reduce without
  // data-dependent branches; only the block where the minimum first appears is searched
  // for its first slot.
  constexpr int64_t kBlock = 16;
  const int64_t* t = self->ratimes;
  int64_t n = self->nslots;
  if (!t || n <= 0) return 0;
  int64_t m = t[0], at = 0, i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const int64_t* p = t + i;
    int64_t lo = min2(min2(min2(p[0], p[1]), min2(p[2], p[3])), min2(min2(p[4], p[5]), min2(p[6], p[7])));
    int64_t hi = min2(min2(min2(p[8], p[9]), min2(p[10], p[11])), min2(min2(p[12], p[13]), min2(p[14], p[15])));
    int64_t b = min2(lo, hi);
    if (b < m) {
      m = b;
      at = i;
    }
  }
  for (int64_t j = i; j < n; j++)
    if (t[j] < m) {
      m = t[j];
      at = j;
    }
  for (; at < n; at++)
    if (t[at] == m) return at;
  return 0;
}

PyObject* new_vector(int64_t n, int typenum, bool zero) {
  npy_intp dims[1] = {(npy_intp)n};
  return zero ? PyArray_ZEROS(1, dims, typenum, 0) : PyArray_EMPTY(1, dims, typenum, 0);
}

void reset_to_none(PyObject** slot) {
  PyObject* old = *slot;
  *slot = Py_NewRef(Py_None);
  Py_XDECREF(old);
}

namespace {

// A double as Python's format(x, ".3f") writes it ("nan" for NaN).
ax::Ref fixed3(double v) {
  char* s = PyOS_double_to_string(v, 'f', 3, 0, nullptr);
  if (!s) return ax::Ref();
  ax::Ref r(PyUnicode_FromString(s));
  PyMem_Free(s);
  return r;
}

}  // namespace

PyObject* stats_repr(BaseCacheObject* self, double kbytes) {
  double ratio;
  if (self->probe_count > 0)
    ratio = self->hit_ratio_sum / self->probe_count;
  else if (self->lookup_count < 1)
    ratio = NAN;
  else
    ratio = (double)self->get_count / (double)self->lookup_count;
  ax::Ref kb = fixed3(kbytes), hr = fixed3(ratio);
  if (!kb || !hr) return nullptr;
  return PyUnicode_FromFormat(
      "<%S(%S)\n  (%lld maxslots, %lld slots used, %U KB cachesize,\n  hit ratio: %U, disabled? %d)>\n  ",
      self->name, (PyObject*)Py_TYPE(self), (long long)self->nslots, (long long)self->nextslot,
      kb.get(), hr.get(), (int)self->disabled);
}

// ---- construction -----------------------------------------------------------------------

int base_prepare(BaseCacheObject* self, int64_t nslots, BasePrep* out) {
  if (nslots < 0) {
    PyErr_Format(PyExc_ValueError, "Negative number (%lld) of slots!", (long long)nslots);
    return -1;
  }
  self->disabled = 0;
  self->set_count = self->get_count = self->lookup_count = 0;
  self->cycles_since_decision = self->cycles_since_enable = 0;
  // Read at every construction, so new values in the module apply to caches made later.
  ax::Ref v(ax::global("DISABLE_EVERY_CYCLES"));
  if (!v || !ax::to_int64(v.get(), &self->decision_period)) return -1;
  v = ax::Ref(ax::global("ENABLE_EVERY_CYCLES"));
  if (!v || !ax::to_int64(v.get(), &self->enable_period)) return -1;
  v = ax::Ref(ax::global("LOWEST_HIT_RATIO"));
  if (!v) return -1;
  double lowest = PyFloat_AsDouble(v.get());
  if (lowest == -1.0 && PyErr_Occurred()) return -1;
  self->lowest_hit_ratio = lowest;
  self->probe_count = self->hit_ratio_sum = 0.0;
  out->nslots = nslots;
  out->access_times = ax::Ref(new_vector(nslots, NPY_INT64, true));
  return out->access_times ? 0 : -1;
}

void base_commit(BaseCacheObject* self, BasePrep* prep, PyObject* name) {
  self->nslots = prep->nslots;
  self->access_seq = 0;
  self->nextslot = 0;
  self->set_already_counted = 0;
  self->ratimes = (int64_t*)PyArray_DATA((PyArrayObject*)prep->access_times.get());
  PyObject* old_times = self->access_times;
  PyObject* old_name = self->name;
  self->access_times = prep->access_times.release();
  self->name = Py_NewRef(name);
  Py_XDECREF(old_times);
  Py_XDECREF(old_name);
}

PyObject* base_new(PyTypeObject* t, BaseCacheVtab* vtab) {
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) return nullptr;
  BaseCacheObject* b = (BaseCacheObject*)o;
  b->vtab = vtab;
  b->access_times = Py_NewRef(Py_None);
  b->name = Py_NewRef(Py_None);
  return o;
}

int base_traverse(BaseCacheObject* self, visitproc visit, void* arg) {
  Py_VISIT(self->access_times);
  Py_VISIT(self->name);
  return 0;
}

void base_release(BaseCacheObject* self) {
  self->ratimes = nullptr;
  Py_CLEAR(self->access_times);
  Py_CLEAR(self->name);
}

// ---- the BaseCache class ---------------------------------------------------------------

BaseCacheVtab basecache_vtab = {checkhitratio, could_enable, incseqn};

namespace {

PyObject* basecache_new(PyTypeObject* t, PyObject*, PyObject*) { return base_new(t, &basecache_vtab); }

int basecache_init(PyObject* o, PyObject* args, PyObject* kwds) {
  // The subclasses size their own slot arrays by the capacity: only their initialisers
  // may change it.
  if (PyObject_TypeCheck(o, &NumCacheType) || PyObject_TypeCheck(o, &ObjectCacheType)) {
    PyErr_Format(PyExc_TypeError, "BaseCache.__init__() cannot initialise a %.200s; use its own __init__()",
                 Py_TYPE(o)->tp_name);
    return -1;
  }
  PyObject* a[2];
  if (!ax::parse_init("BaseCache", args, kwds, {"nslots", "name"}, 2, a)) return -1;
  int64_t n;
  if (!ax::to_int64(a[0], &n)) return -1;
  BaseCacheObject* self = (BaseCacheObject*)o;
  BasePrep prep;
  if (base_prepare(self, n, &prep) < 0) return -1;
  base_commit(self, &prep, a[1]);
  return 0;
}

void basecache_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  base_release((BaseCacheObject*)o);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

int basecache_traverse(PyObject* o, visitproc visit, void* arg) {
  return base_traverse((BaseCacheObject*)o, visit, arg);
}

int basecache_clear(PyObject* o) {
  // access_times holds only numbers and stays, so ratimes stays valid until deallocation.
  BaseCacheObject* self = (BaseCacheObject*)o;
  self->nslots = self->nextslot = 0;
  reset_to_none(&self->name);
  return 0;
}

Py_ssize_t basecache_len(PyObject* o) { return (Py_ssize_t)((BaseCacheObject*)o)->nslots; }

PyObject* basecache_repr(PyObject* o) {
  BaseCacheObject* self = (BaseCacheObject*)o;
  return PyUnicode_FromFormat("<%S(%S) (%lld elements)>", self->name, (PyObject*)Py_TYPE(o),
                              (long long)self->nslots);
}

PyObject* couldenablecache(PyObject* o, PyObject*) {
  BaseCacheObject* self = (BaseCacheObject*)o;
  return PyLong_FromLong(self->vtab->could_enable(self));
}

// Native fields without a Python form: the cache cannot be pickled.
constexpr char kUnpicklable[] = "self.ratimes";

PyMethodDef basecache_methods[] = {
    {"couldenablecache", AX_NOARGS(couldenablecache),
     "Count the coming store in advance and say whether storing could take effect."},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PySequenceMethods basecache_as_sequence = {.sq_length = basecache_len};

}  // namespace

PyTypeObject BaseCacheType;

int setup_basecache(PyObject* module) {
  return ax::add_class(module, &BaseCacheType,
                       {.name = "arborix.recency.BaseCache",
                        .size = sizeof(BaseCacheObject),
                        .doc = "Base class that implements automatic probing/disabling of the cache.",
                        .new_ = basecache_new,
                        .init = basecache_init,
                        .dealloc = basecache_dealloc,
                        .traverse = basecache_traverse,
                        .clear = basecache_clear,
                        .repr = basecache_repr,
                        .sequence = &basecache_as_sequence,
                        .methods = basecache_methods},
                       &basecache_vtab);
}

}  // namespace recency
