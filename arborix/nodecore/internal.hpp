// Pieces shared by the files of nodecore that no other module needs.
#pragma once
#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "nodecore.hpp"
#include "pending_extents.h"
#include "toolbelt/natives.hpp"

#include <mutex>

namespace nodecore {

// Appends to this module's datasets, one at a time. Each finds the dataset's end, grows it
// and writes there without the interpreter lock: two appends to one dataset that overlapped
// would find the same end and write over each other's rows.
std::mutex& append_mutex();

// How a flush of a file went. A file whose write failed may have lost data for good (HDF5
// forgets a chunk whose write failed), though a later flush succeeds: each later flush, and
// the file's close, say so.
enum class Flushed { kWritten, kFailed, kLost };
// H5Fflush of the file holding `id`, then that file's state.
Flushed flush_file(hid_t id, H5F_scope_t scope);
// What follows a flush or close message when the flush succeeded but the file had lost data.
extern const char* const kLostData;

// toolbelt's native functions, bound once at start-up.
extern toolbelt::natives::cstr_to_pystr_t cstr_to_pystr;
extern toolbelt::natives::get_native_type_t get_native_type;
extern toolbelt::natives::malloc_dims_t malloc_dims;
extern toolbelt::natives::load_reference_t load_reference;

// Character-set code passed with pickled attribute values (16 after start-up).
extern int default_cset;

// Module constants built at start-up (borrowed, alive for the process).
extern PyObject* none_triple;       // (None, None, None): a chunk that is not stored
extern PyObject* b2_blocksize_env;  // ("AX_DEFAULT_B2_BLOCKSIZE", "0")

// Tuple of `rank` SizeType values from dims (SizeType looked up at each element); the
// empty tuple for rank <= 0, in which case dims is not read. New reference or null.
PyObject* getshape(int rank, const hsize_t* dims);

// Attribute `attr` of `obj` as an HDF5 identifier (TypeError "an integer is required").
bool get_hid_attr(PyObject* obj, const char* attr, hid_t* out);

// Builds a str from a UTF-8 byte run of known length.
inline PyObject* str_from(const char* s, Py_ssize_t n) { return PyUnicode_DecodeUTF8(s, n, "strict"); }

// Coordinates or bounds that go to HDF5 as hsize_t values, copied into `out` before any of
// them is checked (HDF5 reads them with the interpreter lock released, when another thread
// may change the caller's array): `o` checked with the shared rule as one block of at least
// (`exact`: exactly) `n` 64-bit integers in the machine's order, unsigned, or signed as the
// layer's SizeType is, and its first `n` values copied. A signed value has the bits of its
// hsize_t only when it is not negative: `non_negative` refuses negative ones (ValueError).
// False with an error set.
bool index_values(PyObject* o, const char* name, uint64_t n, bool exact, bool non_negative, ax::Values64* out);

// Rank-0 string attribute value as numpy.str_ (UTF-8) or numpy.bytes_ (other sets).
PyObject* string_attr_value(const char* data, Py_ssize_t len, int cset);

// Reads one scalar string attribute of an open object, or None when absent.
PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name);

// Pickling of Leaf and every class that inherits its refusal (VLArray, UnImplemented).
extern PyMethodDef leaf_pickling[];

}  // namespace nodecore
