// _bisect_left and _bisect_right: insertion points in any sorted Python sequence, through
// the elements' own comparisons.
#include "args.hpp"
#include "convert.hpp"
#include "rankseek.hpp"

namespace rankseek {
namespace {

// hi as a C int: ints directly, anything else through its __int__ (floats truncate).
bool hi_arg(PyObject* o, int* out) {
  if (PyLong_Check(o)) return ax::to_int32(o, out);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!nb || !nb->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
  }
  ax::Ref i(nb->nb_int(o));
  return i && ax::to_int32(i.get(), out);
}

// 1 when `a op b` is true, 0 when false, -1 on error.
int cmp(PyObject* a, PyObject* b, int op) { return PyObject_RichCompareBool(a, b, op); }

ax::Ref item(PyObject* a, long long i) {
  ax::Ref k(PyLong_FromLongLong(i));
  return k ? ax::Ref(PyObject_GetItem(a, k.get())) : ax::Ref();
}

// x compared with element i, in the operand order the search asks for.
int x_vs(PyObject* x, PyObject* a, long long i, int op) {
  ax::Ref e = item(a, i);
  return e ? cmp(x, e.get(), op) : -1;
}
int vs_x(PyObject* a, long long i, PyObject* x, int op) {
  ax::Ref e = item(a, i);
  return e ? cmp(e.get(), x, op) : -1;
}

bool parse(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** a,
           PyObject** x, int* hi) {
  PyObject* v[3];
  if (!ax::parse_args(fname, args, nargs, kwnames, {"a", "x", "hi"}, 3, v)) return false;
  *a = v[0];
  *x = v[1];
  return hi_arg(v[2], hi);
}

PyObject* bisect_left(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject *a, *x;
  int hi;
  if (!parse("_bisect_left", args, nargs, kwnames, &a, &x, &hi)) return nullptr;
  int r = x_vs(x, a, 0, Py_LE);
  if (r) return r < 0 ? nullptr : PyLong_FromLong(0);
  r = vs_x(a, -1, x, Py_LT);
  if (r) return r < 0 ? nullptr : PyLong_FromLong(hi);
  // The midpoint in 64 bits: no overflow for any hi.
  long long lo = 0, h = hi;
  while (lo < h) {
    long long mid = (lo + h) / 2;
    r = vs_x(a, mid, x, Py_LT);
    if (r < 0) return nullptr;
    if (r)
      lo = mid + 1;
    else
      h = mid;
  }
  return PyLong_FromLongLong(lo);
}

PyObject* bisect_right(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject *a, *x;
  int hi;
  if (!parse("_bisect_right", args, nargs, kwnames, &a, &x, &hi)) return nullptr;
  int r = x_vs(x, a, 0, Py_LT);
  if (r) return r < 0 ? nullptr : PyLong_FromLong(0);
  r = vs_x(a, -1, x, Py_LE);
  if (r) return r < 0 ? nullptr : PyLong_FromLong(hi);
  long long lo = 0, h = hi;
  while (lo < h) {
    long long mid = (lo + h) / 2;
    r = x_vs(x, a, mid, Py_LT);
    if (r < 0) return nullptr;
    if (r)
      h = mid;
    else
      lo = mid + 1;
  }
  return PyLong_FromLongLong(lo);
}

}  // namespace

PyMethodDef bisect_functions[] = {
    {"_bisect_left", AX_KW(bisect_left),
     "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
     "  The return value i is such that all e in a[:i] have e < x, and all e in\n"
     "  a[i:] have e >= x.  So if x already appears in the list, i points just\n"
     "  before the leftmost x already there."},
    {"_bisect_right", AX_KW(bisect_right),
     "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
     "  The return value i is such that all e in a[:i] have e <= x, and all e in\n"
     "  a[i:] have e > x.  So if x already appears in the list, i points just\n"
     "  beyond the rightmost x already there."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace rankseek
