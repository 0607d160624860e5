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
  // Times of the dataset are stored in an order other than the platform's: swapped after a
  // read and before a write. Found with the kinds, from the leaf's memory type.
  bool swap = false;
};
// Reads `self.atom.kind` and `self.atom.type`, and whether the leaf's times are swapped. 0,
// or -1 with an error set.
int read_atom_kinds(PyObject* self, AtomKinds* out);
// The same of an atom object itself (`kind` and `type`); `swap` is found for the dataset of
// `leaf` when one is given.
int atom_kinds(PyObject* atom, AtomKinds* out, const LeafObject* leaf = nullptr);

// Packs 64-bit times of `nparr` in place (sense 0 of _convert_time64) when the atom is a
// time64 one (the conversion refuses a read-only array). 0 / -1.
int pack_time64_before_write(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds);

// Times go to HDF5 in the stored type (it converts no times), so a write into a dataset
// stored in the other byte order (kinds.swap) sends a byte-swapped copy of `nparr`: *out is
// that copy, or stays empty when the values need no swap. Runs no Python code. 0 / -1.
int times_in_stored_order(PyArrayObject* nparr, const AtomKinds& kinds, ax::Ref* out);

// Post-read fix-ups of times on one array, in order: byteswap(True) for any time kind when
// kinds.swap, then unpacking of 64-bit times (sense 1). Empty arrays are left alone. 0 / -1.
int fix_times_after_read(LeafObject* self, PyArrayObject* nparr, const AtomKinds& kinds);

}  // namespace nodecore
