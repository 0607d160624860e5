// Control of HDF5's error stack and its automatic printing: failures surface as
// HDF5ExtError, which can carry the stack as a list of records.
#include <hdf5.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "args.hpp"
#include "errorprinting.hpp"
#include "toolbelt.hpp"

namespace toolbelt {

namespace {

// The calling thread's switch (HDF5 keeps one per thread).
int apply_printing(bool silence) {
  herr_t rc = silence ? H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr)
                      : H5Eset_auto2(H5E_DEFAULT, (H5E_auto2_t)H5Eprint2, stderr);
  return rc < 0 ? -1 : 0;
}

// The process's choice: applied here, and by every other thread at its next call into a
// module.
ax::ErrorPrinting printing{0, apply_printing};

int set_printing(bool silence) {
  if (apply_printing(silence) < 0) return ax::fail_h5("unable to configure HDF5 internal error handling");
  ax::error_printing_chosen(silence);
  return 0;
}

PyObject* silence_hdf5_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* silence = Py_True;
  if (!ax::parse_args("silence_hdf5_messages", args, nargs, kwnames, {"silence"}, 0, &silence)) return nullptr;
  int t = PyObject_IsTrue(silence);
  if (t < 0 || set_printing(t != 0) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* text(const std::string& s) { return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), nullptr); }

// One record of HDF5's error stack, as plain text.
struct Record {
  std::string file, func, desc;
  unsigned line;
};

// Gathers one record of HDF5's error stack. HDF5 runs it holding its own lock: an
// interpreter object made here may start a garbage collection whose callbacks or finalisers
// let the interpreter lock go to a thread that then waits for HDF5's lock while this one
// waits for the interpreter's. So it touches no interpreter object and the records become
// tuples once the walk is over.
herr_t e_walk_cb(unsigned, const H5E_error2_t* err, void* data) {
  if (!err) return -1;
  auto* records = static_cast<std::vector<Record>*>(data);
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  try {
    records->push_back({str(err->file_name), str(err->func_name), str(err->desc), err->line});
  } catch (const std::bad_alloc&) {
    return -1;  // no exception may cross HDF5: the walk fails
  }
  return 0;
}

// A record as (file, line, function, description), or null with the error set.
PyObject* record_tuple(const Record& r) {
  ax::Ref desc(text(r.desc));
  ax::Ref file(desc ? text(r.file) : nullptr);
  ax::Ref line(file ? PyLong_FromUnsignedLong(r.line) : nullptr);
  ax::Ref func(line ? text(r.func) : nullptr);
  return func ? PyTuple_Pack(4, file.get(), line.get(), func.get(), desc.get()) : nullptr;
}

PyObject* dump_h5_backtrace(PyObject*, PyObject*) {
  ax::Ref list(PyList_New(0));
  if (!list) return nullptr;
  std::vector<Record> records;
  if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, e_walk_cb, &records) < 0) Py_RETURN_NONE;
  for (const Record& r : records) {
    ax::Ref record(record_tuple(r));
    if (!record || PyList_Append(list.get(), record.get()) < 0) {
      // A record that cannot be read is left out; the others follow.
      ax::Ref where(PyUnicode_FromString("arborix.toolbelt.e_walk_cb"));
      PyErr_WriteUnraisable(where.get());
    }
  }
  return list.release();
}

PyMethodDef error_functions[] = {
    {"_dump_h5_backtrace", AX_NOARGS(dump_h5_backtrace),
     "HDF5's current error stack as a list of (file, line, function, description)."},
    {"silence_hdf5_messages", AX_KW(silence_hdf5_messages),
     "Switch HDF5's automatic error printing off (silence=True) or back on."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// _dump_h5_backtrace becomes a static method of HDF5ExtError; then HDF5's own printing
// of its error stack is switched off for the whole process.
int install_error_control(PyObject* m) {
  if (PyModule_AddFunctions(m, error_functions) < 0) return -1;
  ax::Ref dump(PyObject_GetAttrString(m, "_dump_h5_backtrace"));
  ax::Ref cls(dump ? PyObject_GetAttrString(m, "HDF5ExtError") : nullptr);
  ax::Ref method(cls ? PyStaticMethod_New(dump.get()) : nullptr);
  if (!method || PyObject_SetAttrString(cls.get(), "_dump_h5_backtrace", method.get()) < 0) return -1;
  if (ax::publish_error_printing(&printing) < 0) return -1;
  return set_printing(true);
}

}  // namespace toolbelt
