// Sequence helpers: comparisons that sort NaN after everything, bisection on them, and
// nested field lookup in record arrays.
#include <cstring>

#include "args.hpp"
#include "convert.hpp"
#include "toolbelt.hpp"

namespace toolbelt {
namespace {

using ax::Ref;

// Truth value; the singletons are decided without a call.
int truth(PyObject* o) {
  if (o == Py_True) return 1;
  if (o == Py_False || o == Py_None) return 0;
  // Any other object goes through its own truth test, which gives -1 with the error set; every
  // caller checks t < 0 before using t.
  return PyObject_IsTrue(o);
}

// first OP1 second, or else (third OP2 third [and fourth OP3 fourth]), returning the last
// operand evaluated as the expressions `x or (y and z)` do.
PyObject* or_else(PyObject* a, PyObject* b, int op, PyObject* nan_probe, PyObject* other) {
  Ref r(PyObject_RichCompare(a, b, op));
  if (!r) return nullptr;
  int t = truth(r.get());
  // A true first comparison ends the chain and is returned itself, as `or` would; t < 0 drops it
  // and leaves the error from the truth test.
  if (t != 0) return t < 0 ? nullptr : r.release();
  // The NaN probe compares an operand with itself: only a value unequal to itself, such as float
  // NaN, makes it true.
  r = Ref(PyObject_RichCompare(nan_probe, nan_probe, Py_NE));
  // Without a fourth operand (le, ge) the probe's result is the answer, and a failed probe is
  // passed on as null.
  if (!r || !other) return r.release();
  t = truth(r.get());
  if (t <= 0) return t < 0 ? nullptr : r.release();
  // Worked: lt(1.0, nan) gives 1.0 < nan False, nan != nan True, 1.0 == 1.0 True, so NaN sorts
  // after 1.0; lt(nan, nan) ends False at this last step, so NaN is not less than itself.
  return PyObject_RichCompare(other, other, Py_EQ);
}

// a < b or (b != b and a == a)
PyObject* lt(PyObject* a, PyObject* b) { return or_else(a, b, Py_LT, b, a); }

// The operands a and b of a comparison, into ab[0] and ab[1].
bool parse_ab(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** ab) {
  return ax::parse_args(fname, args, nargs, kwnames, {"a", "b"}, 2, ab);
}

PyObject* nan_aware_lt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* ab[2];
  if (!parse_ab("nan_aware_lt", args, nargs, kwnames, ab)) return nullptr;
  PyObject *a = ab[0], *b = ab[1];
  return lt(a, b);
}

PyObject* nan_aware_le(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* ab[2];
  if (!parse_ab("nan_aware_le", args, nargs, kwnames, ab)) return nullptr;
  PyObject *a = ab[0], *b = ab[1];
  // le(1.0, nan) and le(nan, nan) are true through the probe; le(nan, 1.0) is false, since 1.0 !=
  // 1.0 is false.
  return or_else(a, b, Py_LE, b, nullptr);  // a <= b or b != b
}

PyObject* nan_aware_gt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* ab[2];
  if (!parse_ab("nan_aware_gt", args, nargs, kwnames, ab)) return nullptr;
  PyObject *a = ab[0], *b = ab[1];
  return or_else(a, b, Py_GT, a, b);  // a > b or (a != a and b == b)
}

PyObject* nan_aware_ge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* ab[2];
  if (!parse_ab("nan_aware_ge", args, nargs, kwnames, ab)) return nullptr;
  PyObject *a = ab[0], *b = ab[1];
  // ge(nan, x) is true for every x, NaN included, mirroring le with its operands swapped.
  return or_else(a, b, Py_GE, a, nullptr);  // a >= b or a != a
}

// Types with sequence indexing get i directly; any other subscriptable object is indexed with i as
// an int key. Here i always lies in [0, length).
PyObject* item_at(PyObject* seq, Py_ssize_t i) {
  PySequenceMethods* sq = Py_TYPE(seq)->tp_as_sequence;
  if (sq && sq->sq_item) return PySequence_GetItem(seq, i);
  Ref key(PyLong_FromSsize_t(i));
  if (!key) return nullptr;
  return PyObject_GetItem(seq, key.get());
}

PyObject* bisect(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool right) {
  PyObject* v[3] = {nullptr, nullptr, nullptr};
  if (!ax::parse_args(fname, args, nargs, kwnames, {"a", "x", "lo"}, 2, v)) return nullptr;
  PyObject *a = v[0], *x = v[1], *py_lo = v[2];
  Py_ssize_t lo = 0;
  // Converted (so a bad value raises) but not used: the search covers the whole sequence.
  if (py_lo && !ax::to_ssize(py_lo, &lo)) return nullptr;
  lo = 0;
  Py_ssize_t hi = PyObject_Length(a);
  if (hi < 0) return nullptr;
  // Items before lo sort before x and items from hi on sort after it, under the order lt gives.
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    Ref item(item_at(a, mid));
    if (!item) return nullptr;
    Ref r(right ? lt(x, item.get()) : lt(item.get(), x));
    if (!r) return nullptr;
    int t = truth(r.get());
    if (t < 0) return nullptr;
    // Right finds the first index where x < item, left the first where item < x is false. Worked:
    // a = [1, 2, 2, nan] with x = 2 gives 1 for left and 3 for right; x = nan gives 3 for left,
    // since every number is lt nan.
    if (right ? t : !t)
      hi = mid;
    else
      lo = mid + 1;
  }
  return PyLong_FromSsize_t(lo);
}

PyObject* bisect_left(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bisect("bisect_left", args, nargs, kwnames, false);
}

PyObject* bisect_right(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bisect("bisect_right", args, nargs, kwnames, true);
}

// Replaces the pending KeyError by "no such column: <name>", keeping it as the context.
void raise_no_such_column(PyObject* fieldname) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // PyErr_Fetch keeps the traceback apart from the value, so it is put on the exception object to
  // survive as the new error's context.
  if (tb && v) PyException_SetTraceback(v, tb);
  PyErr_Format(PyExc_KeyError, "no such column: %S", fieldname);
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2 && v)
    PyException_SetContext(v2, v);  // steals v
  else
    Py_XDECREF(v);
  // v was either handed to the new error as its context or released above; the old type and
  // traceback are dropped here, and the new error becomes current again.
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(t2, v2, tb2);
}

PyObject* get_nested_field(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!ax::parse_args("get_nested_field", args, nargs, kwnames, {"recarray", "fieldname"}, 2, v)) return nullptr;
  PyObject *recarray = v[0], *fieldname = v[1];
  // Anything but a str raises a TypeError with no message.
  if (!PyUnicode_Check(fieldname)) {
    PyErr_SetNone(PyExc_TypeError);
    return nullptr;
  }
  Ref encoded(PyUnicode_AsUTF8String(fieldname));
  if (!encoded) return nullptr;
  Ref field;
  // In UTF-8 the byte '/' appears only as that character, so scanning the encoded bytes finds
  // exactly the names that need splitting.
  if (std::memchr(PyBytes_AS_STRING(encoded.get()), '/', (size_t)PyBytes_GET_SIZE(encoded.get()))) {
    Ref sep(PyUnicode_FromString("/"));
    if (!sep) return nullptr;
    Ref pieces(PyUnicode_Split(fieldname, sep.get(), -1));
    if (!pieces) return nullptr;
    field = Ref::borrow(recarray);
    // Each piece indexes the previous result, so "info/name" reads recarray["info"]["name"]; the
    // first failing lookup leaves field null and ends the loop. Empty pieces, as in "a//b", are
    // looked up as the name ''.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()) && field; i++)
      field = Ref(PyObject_GetItem(field.get(), PyList_GET_ITEM(pieces.get(), i)));
  } else {
    field = Ref(PyObject_GetItem(recarray, fieldname));
  }
  // Only a KeyError is replaced by the column message; any other error from a lookup passes
  // through as raised.
  if (!field && PyErr_ExceptionMatches(PyExc_KeyError)) raise_no_such_column(fieldname);
  return field.release();
}

}  // namespace

// Each table ends with an all-null entry, and the "name(args)\n--\n\n" head of each docstring
// gives the function its text signature.
PyMethodDef comparison_functions[] = {
    {"nan_aware_lt", AX_KW(nan_aware_lt), "nan_aware_lt(a, b)\n--\n\na < b, with NaN after every other value."},
    {"nan_aware_le", AX_KW(nan_aware_le), "nan_aware_le(a, b)\n--\n\na <= b, with NaN after every other value."},
    {"nan_aware_gt", AX_KW(nan_aware_gt), "nan_aware_gt(a, b)\n--\n\na > b, with NaN after every other value."},
    {"nan_aware_ge", AX_KW(nan_aware_ge), "nan_aware_ge(a, b)\n--\n\na >= b, with NaN after every other value."},
    {"bisect_left", AX_KW(bisect_left),
     "bisect_left(a, x, lo=0)\n--\n\nReturn the index where to insert item x in list a, assuming a "
     "is sorted.\n\nThe return value i is such that all e in a[:i] have e < x, and all e in\n"
     "a[i:] have e >= x. So if x already appears in the list, a.insert(x) will\n"
     "insert just before the leftmost x already there."},
    {"bisect_right", AX_KW(bisect_right),
     "bisect_right(a, x, lo=0)\n--\n\nReturn the index where to insert item x in list a, assuming "
     "a is sorted.\n\nThe return value i is such that all e in a[:i] have e <= x, and all e in\n"
     "a[i:] have e > x. So if x already appears in the list, a.insert(x) will\n"
     "insert just after the rightmost x already there."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef field_functions[] = {
    {"get_nested_field", AX_KW(get_nested_field),
     "get_nested_field(recarray, fieldname)\n--\n\nGet the maybe nested field named `fieldname` "
     "from the `recarray`.\n\nThe `fieldname` may be a simple field name or a nested field name\n"
     "with slash-separated components."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace toolbelt
