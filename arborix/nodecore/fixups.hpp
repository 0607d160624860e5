// Rules around the data transfers of Array and VLArray: 64-bit times are packed in place
// before a write, and times read back are put in the platform's byte order and unpacked.
#pragma once
#include "nodecore.hpp"

namespace nodecore {

// What the transfer rules need of the Python object's atom, read once per transfer.
struct AtomKinds {
  bool reference = false;  // kind "reference"
  bool time = false;       // kind "time" (32- and 64-bit times)
  bool time64 = false;     // type "time64"
};
// Reads `self.atom.kind` and `self.atom.type`. 0, or -1 with an error set.
int read_atom_kinds(PyObject* self, AtomKinds* out);
// The same of an atom object itself (`kind` and `type`).
int atom_kinds(PyObject* atom, AtomKinds* out);

// 1 when times read from the dataset must be byte-swapped (a time atom stored in an order
// other than the platform's), 0 when not, -1 with an error set.
int times_need_swap(const LeafObject* self, const AtomKinds& kinds);

// Packs 64-bit times of `nparr` in place (sense 0 of _convert_time64) when the atom is a
// time64 one (the conversion refuses a read-only array). 0 / -1.
int pack_time64_before_write(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds);

// Times go to HDF5 in the stored type (it converts no times), so a write into a dataset
// stored in the other byte order (`swap`, as times_need_swap says) sends a byte-swapped copy
// of `nparr`: *out is that copy, or stays empty when the values need no swap. Runs no Python
// code. 0 / -1.
int times_in_stored_order(PyArrayObject* nparr, bool swap, ax::Ref* out);

// Post-read fix-ups of times on one array, in order: byteswap(True) for any time kind when
// `swap`, then unpacking of 64-bit times (sense 1). Empty arrays are left alone. 0 / -1.
int fix_times_after_read(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds,
                         bool swap);

}  // namespace nodecore
