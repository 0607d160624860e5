// Node classes of arborix.nodecore: instance layouts and internal method tables.
//
// The first part of this header is a contract with the modules that derive from or use
// these classes (rowengine: Table from Leaf; rankseek: index arrays from Array; tether:
// Link from Node). Their start-up imports the classes with nodecore::import_base() (the
// class they derive from, before creating their own) and nodecore::import_api() (the
// others), copies the base's slots into the head of their own table and appends their own.
// Never reorder or resize a field.
// A derived class's tp_new calls its base's tp_new (which zero-fills the object, sets
// `name` to None and stores the base's table) and then stores its own table pointer.
//
// The second part (namespace nodecore, after the contract) is defined inside nodecore only.
//
// Threads. A method that works on a node's dataset (a transfer without the interpreter lock,
// a create, open, truncation or close) holds the node's lock (ax::ObjectLock, nesting) for the
// whole call: a read that changes nothing of the dataset nor of what its node objects keep
// holds it shared (kRead), beside other reads, anything else alone, so one thread at a time
// changes a stored object and a close waits for the transfers under way. The lock belongs to the stored object, not to the Python one: it is
// keyed by HDF5's file number and the object's address (locks.cpp), so every node object of
// one dataset or group, through any File of the path in this process, shares it, and a whole
// read (even one fetching chunk by chunk outside HDF5) never mixes two writes. A derived
// class's methods take the same lock and may call these methods while they hold it. Attribute
// methods hold the lock of the node they are given. Order: a method holds one node's lock,
// its own, with two exceptions: LastRowArray's read into an IndexArray's buffer takes the
// IndexArray's search lock after its own, and a search reads the index's bounds array under
// its own. No lock is taken while a thread is inside HDF5. No code of the
// caller's runs under a node's lock (it may wait for another node, or for this one from
// another thread): what the caller hands in is converted, pickled and checked before the lock
// is taken (the object's Python attributes and overridable methods included), and Python
// results are made, and Python attributes set, after it is given back.
#pragma once
#include <hdf5.h>

#include <cstddef>
#include <cstdint>

#include "numpy_api.hpp"
#include "startup.hpp"

// ---------------------------------------------------------------------------------------
// Layouts (every instance is zero-filled at allocation; `name` then set to None).

struct NodeObject {
  PyObject_HEAD
  PyObject* name;    // node name within its parent (str), None until _g_new
  hid_t parent_id;   // parent group, borrowed: never closed by the node
};

struct LeafObject;
// Internal methods of Leaf, in slot order. Subclass tables start with a copy of these.
struct LeafVtab {
  // (stored type id, memory type id) of the open dataset; both belong to the caller.
  PyObject* (*_get_type_ids)(LeafObject* self);
  // Converts 64-bit times in place: sense 0 float64 -> packed, 1 packed -> float64.
  PyObject* (*_convert_time64)(LeafObject* self, PyArrayObject* nparr, int sense);
};

struct LeafObject {
  NodeObject base;
  LeafVtab* vtab;       // table of the most derived native class
  hid_t dataset_id;     // open dataset; -1 means none
  hid_t type_id;        // memory (native) type
  hid_t base_type_id;   // element type of a variable-length row; -1 when unused
  hid_t disk_type_id;   // stored type
  hsize_t* dims;        // current shape; allocated and freed by Array only
};

struct ArrayVtab {
  LeafVtab base;  // Array adds no slot
};

struct ArrayObject {
  LeafObject base;
  int rank;
  hsize_t* maxdims;     // stored maximum shape (H5S_UNLIMITED marks the extendable dim)
  hsize_t* dims_chunk;  // chunk shape
  uint8_t blosc2_support_read;
  uint8_t blosc2_support_write;
  uint8_t wrote_data;  // data went to the dataset through this object (its close writes it out)
};

struct VLArrayVtab {
  LeafVtab base;
};

struct VLArrayObject {
  LeafObject base;
  hsize_t nrecords;  // rows as this object knows them: the position of the next append
};

struct UnImplementedVtab {
  LeafVtab base;
};

struct GroupObject {
  NodeObject base;
  hid_t group_id;
};

struct FileObject {
  PyObject_HEAD
  hid_t file_id;
  hid_t access_plist;  // never assigned: the access list of _g_new is local to it
  PyObject* name;
};

struct AttributeSetObject {
  PyObject_HEAD
  PyObject* name;
};

// Offsets other modules rely on (x86-64, 16-byte object header).
static_assert(offsetof(NodeObject, name) == 16 && offsetof(NodeObject, parent_id) == 24);
static_assert(sizeof(NodeObject) == 32);
static_assert(offsetof(LeafObject, vtab) == 32 && offsetof(LeafObject, dataset_id) == 40 &&
              offsetof(LeafObject, type_id) == 48 && offsetof(LeafObject, base_type_id) == 56 &&
              offsetof(LeafObject, disk_type_id) == 64 && offsetof(LeafObject, dims) == 72);
static_assert(sizeof(LeafObject) == 80);
static_assert(offsetof(ArrayObject, rank) == 80 && offsetof(ArrayObject, maxdims) == 88 &&
              offsetof(ArrayObject, dims_chunk) == 96 &&
              offsetof(ArrayObject, blosc2_support_read) == 104 &&
              offsetof(ArrayObject, blosc2_support_write) == 105 &&
              offsetof(ArrayObject, wrote_data) == 106);
static_assert(sizeof(ArrayObject) == 112);
static_assert(offsetof(VLArrayObject, nrecords) == 80 && sizeof(VLArrayObject) == 88);
static_assert(offsetof(GroupObject, group_id) == 32 && sizeof(GroupObject) == 40);
static_assert(offsetof(LeafVtab, _get_type_ids) == 0 && offsetof(LeafVtab, _convert_time64) == 8);

// ---------------------------------------------------------------------------------------
// The import a user module makes at start-up: `nodecore::Api nodes;`, then
// `nodecore::import_base(&nodes, nodecore::Class::Leaf)` before its own classes are created
// on that base, and `nodecore::import_api(&nodes)` for the other classes afterwards.
namespace nodecore {

// The three classes, kept for the life of the process, and the tables Leaf and Array
// publish (Node has none).
struct Api {
  PyTypeObject* NodeType = nullptr;
  PyTypeObject* LeafType = nullptr;
  PyTypeObject* ArrayType = nullptr;
  LeafVtab* leaf_vtab = nullptr;
  ArrayVtab* array_vtab = nullptr;
};

enum class Class { Node, Leaf, Array };

// One of the three by name, with its size check (and its table, for Leaf and Array).
inline int import_one(Api* api, Class c, ax::ClassUse use) {
  constexpr const char* kModule = "arborix.nodecore";
  const ax::ImportedClass classes[] = {
      {kModule, "Node", sizeof(NodeObject), use, false, &api->NodeType},
      {kModule, "Leaf", sizeof(LeafObject), use, true, &api->LeafType},
      {kModule, "Array", sizeof(ArrayObject), use, true, &api->ArrayType},
  };
  if (ax::import_classes({&classes[static_cast<int>(c)], 1}) < 0) return -1;
  // Present and valid: import_classes has checked it.
  if (c == Class::Leaf) api->leaf_vtab = static_cast<LeafVtab*>(ax::vtable_of(api->LeafType));
  if (c == Class::Array) api->array_vtab = static_cast<ArrayVtab*>(ax::vtable_of(api->ArrayType));
  return 0;
}

// The class the caller's own classes derive from, imported before they are created (this
// starts arborix.nodecore when it has not started yet). Its size is checked as a base's:
// exactly ours when the derived classes append fields to it (ClassUse::Derive); at least
// ours, a larger one warning, when they append none and take its actual size
// (ClassUse::Use). Called once per base class.
inline int import_base(Api* api, Class base, ax::ClassUse use = ax::ClassUse::Derive) {
  return import_one(api, base, use);
}

// Every class not imported yet as a base, in the order Node, Leaf, Array, each with its
// size checked as a class used (smaller: ValueError; larger: RuntimeWarning).
inline int import_api(Api* api) {
  constexpr ax::ClassUse kUse = ax::ClassUse::Use;
  if (!api->NodeType && import_one(api, Class::Node, kUse) < 0) return -1;
  if (!api->LeafType && import_one(api, Class::Leaf, kUse) < 0) return -1;
  if (!api->ArrayType && import_one(api, Class::Array, kUse) < 0) return -1;
  return 0;
}

}  // namespace nodecore

// ---------------------------------------------------------------------------------------
// Inside nodecore only.
namespace nodecore {

extern PyTypeObject NodeType, LeafType, ArrayType, FileType, AttributeSetType, GroupType,
    VLArrayType, UnImplementedType, LockType;
// Leaf's table, copied to the head of its subclasses' tables.
extern LeafVtab leaf_vtab;

// Each class file ends with the description of its class and the step that creates it,
// fills its method table, publishes both and installs its pickling; the start-up calls them
// in this order.
int setup_node(PyObject* module);
int setup_leaf(PyObject* module);
int setup_array(PyObject* module);
int setup_file(PyObject* module);
int setup_attributeset(PyObject* module);
int setup_group(PyObject* module);
int setup_vlarray(PyObject* module);
int setup_unimplemented(PyObject* module);
// The keys of nodes' locks, the class Lock and the wait of forks (locks.cpp).
int setup_locks(PyObject* module);
// The stored object a node holds: a leaf's dataset, a group's group (not open: 0 or -1).
hid_t node_object_id(PyObject* node);

// The module's own functions (defined with Array, which they serve).
extern PyMethodDef array_module_functions[];

}  // namespace nodecore
