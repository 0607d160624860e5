"""Files of other writers (h5py, netCDF4) holding types the package cannot hold in memory:
object references inside compound attributes (every dimension scale carries one),
variable-length members of compound tables, sequences of sequences. Each is refused before
anything is read: an attribute takes the unsupported-type path, a node raises TypeError at
opening. Everything around them reads as h5py reads it."""
import importlib
import warnings

import numpy as np
import pytest

from arborix.array import EArray
from arborix.atom import IntAtom, ReferenceAtom
from arborix.exceptions import DataTypeWarning
from arborix.node import File, UnImplemented
from arborix.table import Table
from arborix.toolbelt import which_class
from arborix.vlarray import VLArray
from peers import run_peer

# Writes the h5py file and returns what h5py reads back from the nodes that must read.
H5PY_FILE = """
import h5py, numpy as np
from h5py import h5t, h5s, h5a, h5d, h5p
ref, vint = h5py.ref_dtype, h5py.vlen_dtype(np.int32)

def low_attr(obj, name, tid, data, shape=None):
    space = h5s.create(h5s.SCALAR) if shape is None else h5s.create_simple(shape)
    h5a.create(obj.id, name.encode(), tid, space).write(np.ascontiguousarray(data), mtype=tid)

def low_dset(f, name, tid, n=3):
    dcpl = h5p.create(h5p.DATASET_CREATE)
    dcpl.set_chunk((2,))
    h5d.create(f.id, name.encode(), tid, h5s.create_simple((n,), (h5s.UNLIMITED,)), dcpl=dcpl).close()

def bits16_record():
    t = h5t.create(h5t.COMPOUND, 8)
    t.insert(b"b", 0, h5t.STD_B16LE)
    t.insert(b"n", 4, h5t.STD_I32LE)
    return t

def table(f, name, dtype, rows):
    a = np.empty(len(rows), dtype)
    for i, r in enumerate(rows):
        a[i] = r
    f.create_dataset(name, data=a, chunks=(2,), maxshape=(None,))

with h5py.File(args["path"], "w") as f:
    f["x"] = np.arange(3.0)
    f["x"].make_scale("x")
    f["data"] = np.arange(6.0).reshape(2, 3)
    f["data"].dims[1].attach_scale(f["x"])
    a = f.create_group("a").attrs
    rec = np.dtype([("r", ref), ("n", "i4")])
    a["ref_rec"] = np.array([(f["x"].ref, 1), (f["data"].ref, 2)], rec)
    a["ref_rec0"] = np.array((f["x"].ref, 3), rec)
    nested = np.dtype([("s", rec), ("k", "i2")])
    a["ref_nested"] = np.array([((f["x"].ref, 4), 5)], nested)
    a["ref_nested0"] = np.array(((f["data"].ref, 6), 7), nested)
    a["ref_in_array"] = np.array([([(f["x"].ref,), (f["data"].ref,)], 8)],
                                 [("a", [("r", ref)], (2,)), ("k", "i2")])
    v = np.empty(1, [("v", vint), ("n", "i4")])
    v[0] = (np.arange(3, dtype="i4"), 9)
    a["vlen_rec"] = v
    low_attr(f["a"], "bits16_rec", bits16_record(), np.zeros(1, "V8"), (1,))
    plain = np.array([(1, (2.5, b"ab"))], [("n", "<i4"), ("s", [("x", ">f8"), ("t", "S2")])])
    a["plain_rec"] = plain

    table(f, "vlen_top", [("v", vint), ("n", "i4")], [(np.arange(i + 2, dtype="i4"), i) for i in range(3)])
    table(f, "vlen_nested", [("s", [("v", vint), ("m", "i2")]), ("n", "i4")],
          [((np.arange(i + 1, dtype="i4"), 5), i) for i in range(3)])
    # a sequence descriptor takes 16 bytes: as many as a complex128 value
    table(f, "vlen_c16", [("v", h5py.vlen_dtype(np.complex128)), ("n", "i4")],
          [(np.ones(2, "c16"), 1), (np.ones(1, "c16"), 2)])
    table(f, "vlen_in_array", [("a", vint, (2,)), ("n", "i4")],
          [((np.arange(1, dtype="i4"), np.arange(2, dtype="i4")), 1)])
    table(f, "ref_top", rec, [(f["x"].ref, 1), (f["data"].ref, 2)])
    table(f, "ref_nested", [("s", [("r", ref), ("m", "i2")]), ("n", "i4")], [((f["x"].ref, 1), 2)])
    low_dset(f, "bits16_table", bits16_record())
    table(f, "plain_table", plain.dtype, [(i, (i / 2, b"r%d" % i)) for i in range(5)])

    f.create_dataset("vlen_vlen", (2,), dtype=h5py.vlen_dtype(vint), chunks=(2,), maxshape=(None,))
    low_dset(f, "arr_vlen", h5t.array_create(h5t.vlen_create(h5t.STD_I32LE), (2,)))
    low_dset(f, "vlen_arr_vlen", h5t.vlen_create(h5t.array_create(h5t.vlen_create(h5t.STD_I32LE), (2,))))
    vc = f.create_dataset("vlen_c16_rows", (2,), dtype=h5py.vlen_dtype(np.complex128), chunks=(2,),
                          maxshape=(None,))
    vc[0], vc[1] = np.arange(3) + 1j, np.arange(1) * 1j
    vi = f.create_dataset("vlen_i4_rows", (2,), dtype=vint, chunks=(2,), maxshape=(None,))
    vi[0], vi[1] = np.arange(4, dtype="i4"), np.arange(2, dtype="i4")
    low_dset(f, "bits16_array", h5t.STD_B16LE.copy())

    result = {
        "x": {n: v for n, v in f["x"].attrs.items() if n != "REFERENCE_LIST"},
        "plain_rec": a["plain_rec"],
        "plain_table": f["plain_table"][...],
        "vlen_c16_rows": list(vc[...]),
    }
"""


@pytest.fixture(scope="module")
def foreign(tmp_path_factory):
    path = tmp_path_factory.mktemp("foreign") / "h5py.h5"
    seen = run_peer(H5PY_FILE, path=str(path))
    return str(path), seen


def attrs_of(f, path):
    node = f.root.open_group(path) if path == "a" else f.root.open_leaf(path)
    return node, node._v_attrs


# --- attributes ----------------------------------------------------------------------------------

# node, attribute, the attribute's HDF5 class as the warning names it
REFUSED_ATTRS = [
    ("x", "REFERENCE_LIST", 6),   # what every dimension scale carries
    ("data", "DIMENSION_LIST", 9),
    ("a", "ref_rec", 6),
    ("a", "ref_rec0", 6),         # scalar
    ("a", "ref_nested", 6),       # inside a nested record
    ("a", "ref_nested0", 6),
    ("a", "ref_in_array", 6),     # inside an array of records inside a record
    ("a", "vlen_rec", 6),
    ("a", "bits16_rec", 6),       # two bytes HDF5 would write into a one-byte bool field
]


@pytest.mark.parametrize("path,name,cls", REFUSED_ATTRS, ids=[c[1] for c in REFUSED_ATTRS])
def test_attributes_the_package_cannot_hold_are_unsupported(foreign, path, name, cls):
    with File(foreign[0]) as f:
        node, attrs = attrs_of(f, path)
        for _ in range(2):  # and again on the next read
            with pytest.warns(DataTypeWarning, match=f"^Unsupported type for attribute '{name}' in node "
                                                     f"'{node._v_name}'. Offending HDF5 class: {cls}$"):
                assert attrs[name] is None
        assert attrs._v_unimplemented == [name, name]


def test_attributes_beside_the_refused_ones_read_as_h5py(foreign):
    path, seen = foreign
    with File(path) as f:
        x = f.root.open_leaf("x")._v_attrs
        with pytest.warns(DataTypeWarning):
            assert x["REFERENCE_LIST"] is None
        assert {n: x[n] for n in x._f_list() if n != "REFERENCE_LIST"} == seen["x"]
        plain = f.root.open_group("a")._v_attrs["plain_rec"]
        assert plain.tolist() == seen["plain_rec"].tolist()


# --- tables --------------------------------------------------------------------------------------

UNSUPPORTED = "the HDF5 class ``{}`` is not supported yet"

# table, column named, what is said of it
REFUSED_TABLES = [
    ("vlen_top", "v", UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_nested", "v", UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_c16", "v", UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_in_array", "a", UNSUPPORTED.format("H5T_VLEN")),
    ("ref_top", "r", UNSUPPORTED.format("H5T_REFERENCE")),
    ("ref_nested", "r", UNSUPPORTED.format("H5T_REFERENCE")),
    ("bits16_table", "b", "its type in memory takes 2 bytes, its column's values 1"),
]


@pytest.mark.parametrize("name,column,said", REFUSED_TABLES, ids=[c[0] for c in REFUSED_TABLES])
def test_tables_with_columns_the_package_cannot_hold_are_refused_at_open(foreign, name, column, said):
    with File(foreign[0]) as f:
        for _ in range(2):  # the failed opening left nothing behind that changes a second one
            with pytest.raises(TypeError) as e:
                Table(f.root, name)
            assert str(e.value) == f"table ``{name}``, column ``{column}``: {said}"
        assert f._v_opened == [f.root]
        assert which_class(f.root._v_objectid, name) == "TABLE"


def test_foreign_table_of_plain_columns_reads_as_h5py(foreign):
    path, seen = foreign
    with File(path) as f:
        t = Table(f.root, "plain_table")
        assert t.read().tolist() == seen["plain_table"].tolist()
        assert [r.fetch_all_fields().tolist() for r in t.iterrows()] == seen["plain_table"].tolist()


# --- arrays and arrays of variable-length rows --------------------------------------------------

# dataset, the class that opens it, what it raises
REFUSED_ARRAYS = [
    ("vlen_vlen", VLArray, UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_vlen", EArray, UNSUPPORTED.format("H5T_VLEN")),
    ("arr_vlen", EArray, UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_arr_vlen", VLArray, UNSUPPORTED.format("H5T_VLEN")),
    # rows of sequences are a VLArray's: as an Array HDF5 would fill its buffer with descriptors
    ("vlen_i4_rows", EArray, UNSUPPORTED.format("H5T_VLEN")),
    ("vlen_c16_rows", EArray, UNSUPPORTED.format("H5T_VLEN")),
    ("bits16_array", EArray, "the elements of ``bits16_array`` take 2 bytes in memory, its atom's values 1"),
]


@pytest.mark.parametrize("name,cls,said", REFUSED_ARRAYS, ids=[f"{c[0]}-{c[1].__name__}" for c in REFUSED_ARRAYS])
def test_arrays_of_elements_the_package_cannot_hold_are_refused_at_open(foreign, name, cls, said):
    with File(foreign[0]) as f:
        with pytest.raises(TypeError) as e:
            cls(f.root, name)
        assert str(e.value) == said
        assert f._v_opened == [f.root]


def test_rows_of_sequences_still_read_as_a_vlarray(foreign):
    path, seen = foreign
    with File(path) as f:
        rows = VLArray(f.root, "vlen_c16_rows").read()
    assert len(rows) == 2 and all(np.array_equal(a, b) for a, b in zip(rows, seen["vlen_c16_rows"]))


# --- the guards themselves, whatever the type mapping gives -------------------------------------

@pytest.mark.parametrize("given", [
    np.dtype([("a", "O"), ("b", "<i8")]),                                        # objects
    np.dtype([("b", "<i8"), ("a", "<i8")]),                                      # members swapped
    np.dtype({"names": ["a", "b"], "formats": ["<i8", "<i4"], "offsets": [0, 8], "itemsize": 16}),  # narrower
], ids=["objects", "swapped", "narrower"])
def test_attribute_is_never_read_into_another_layout(h5path, monkeypatch, given):
    from arborix import nodecore
    with File(str(h5path), "w") as f:
        attrs = f.root._v_attrs
        attrs["rec"] = np.array([(1, 2), (3, 4)], [("a", "<i8"), ("b", "<i8")])
        monkeypatch.setattr(nodecore, "hdf5_to_np_ext_type", lambda *a, **k: (given, ()))
        with pytest.warns(DataTypeWarning, match="^Unsupported type for attribute 'rec'"):
            assert attrs["rec"] is None


def made_by_us(path):
    with File(str(path), "w") as f:
        Table(f.root, "t", np.dtype([("a", "<i8")]), obj=np.zeros(2, [("a", "<i8")])).close()
        EArray(f.root, "e", IntAtom(8), (0,)).append(np.arange(3))
        VLArray(f.root, "v", IntAtom(8)).append(np.arange(3))


# class, node, the module whose mapping is replaced, the atom it gives, what is said
OPENINGS = [
    (Table, "t", "rowengine", ReferenceAtom,
     "table ``t``, column ``a``: its column holds Python objects, which HDF5 does not read"),
    (Table, "t", "rowengine", lambda: IntAtom(4),
     "table ``t``, column ``a``: its type in memory takes 8 bytes, its column's values 4"),
    # the reference loader reads only references
    (EArray, "e", "nodecore", ReferenceAtom, "the atom of ``e`` holds Python objects, which HDF5 does not read"),
    (EArray, "e", "nodecore", lambda: IntAtom(4), "the elements of ``e`` take 8 bytes in memory, its atom's values 4"),
    (VLArray, "v", "nodecore", ReferenceAtom, "the atom of ``v`` holds Python objects, which HDF5 does not read"),
    (VLArray, "v", "nodecore", lambda: IntAtom(2, shape=(2,)),
     "the elements of ``v`` take 8 bytes in memory, its atom's values 4"),
]


@pytest.mark.parametrize("cls,name,module,atom,said", OPENINGS,
                         ids=[f"{c[0].__name__}-{'objects' if c[3] is ReferenceAtom else 'size'}" for c in OPENINGS])
def test_opening_never_maps_elements_to_an_atom_that_cannot_hold_them(h5path, monkeypatch, cls, name, module, atom,
                                                                     said):
    made_by_us(h5path)
    monkeypatch.setattr(importlib.import_module("arborix." + module), "atom_from_hdf5_type", lambda *a, **k: atom())
    with File(str(h5path)) as f:
        with pytest.raises(TypeError) as e:
            cls(f.root, name)
        assert str(e.value) == said
        assert f._v_opened == [f.root]


# --- a netCDF-4 file, walked whole -------------------------------------------------------------

NETCDF_FILE = """
import h5py, netCDF4, numpy as np
with netCDF4.Dataset(args["path"], "w") as d:
    d.title = "a title"
    d.setncattr_string("tags", ["a", "bé"])
    d.nums = np.array([1.5, 2.5])
    d.createDimension("x", 3)
    d.createDimension("y", 2)
    d.createDimension("t", None)
    d.createDimension("lonely", 4)
    x = d.createVariable("x", "f8", ("x",))
    x[:] = [0.5, 1.5, 2.5]
    x.units = "m"
    v = d.createVariable("v", "f4", ("t", "y", "x"), fill_value=-9.0)
    v[0:2] = np.arange(12, dtype="f4").reshape(2, 2, 3)
    v.scale_factor = 2.0
    v.valid_range = np.array([0, 100], "f4")
    v.long_name = "véé"
    s = d.createVariable("s", str, ("y",))
    s[0], s[1] = "abc", "de"
    vv = d.createVariable("vv", d.createVLType(np.int32, "vl_t"), ("y",))
    vv[0], vv[1] = np.arange(3, dtype="i4"), np.arange(1, dtype="i4")
    rec = np.dtype([("a", "i4"), ("b", "f8")])
    cv = d.createVariable("cv", d.createCompoundType(rec, "rec_t"), ("x",))
    cv[:] = np.array([(1, 0.5), (2, 1.5), (3, 2.5)], rec)
    ev = d.createVariable("ev", d.createEnumType(np.uint8, "e_t", {"lo": 0, "hi": 1}), ("y",))
    ev[:] = np.array([0, 1], "u1")
    g = d.createGroup("grp")
    g.createDimension("z", 2)
    gz = g.createVariable("gz", "i8", ("z", "x"))
    gz[:] = np.arange(6).reshape(2, 3)
    g.note = "inner"

def plain(v):
    # what h5py gives, without its reference objects (which do not cross the pipe)
    if isinstance(v, np.ndarray) and v.dtype.hasobject and v.dtype.kind == "V":
        return "references"
    if isinstance(v, np.ndarray) and v.dtype == object and any(isinstance(e, np.ndarray) for e in v.flat):
        return "references" if any(e.dtype == object for e in v.flat) else list(v)
    return v

result = {}
with h5py.File(args["path"], "r") as f:
    def visit(name, obj):
        entry = {"attrs": {k: plain(obj.attrs[k]) for k in obj.attrs}}
        if isinstance(obj, h5py.Dataset):
            entry["data"] = plain(obj[...])
        result["/" + name if name else "/"] = entry
    visit("", f)
    f.visititems(lambda n, o: visit(n, o) if not isinstance(o, h5py.Datatype) else None)
"""

# What the walk may not read, and why.
NETCDF_REFUSED = {
    "REFERENCE_LIST": "attribute",  # a record holding an object reference
    "DIMENSION_LIST": "attribute",  # sequences of object references
    "/s": "variable length strings are not supported yet",
}


def same(ours, theirs):
    if isinstance(theirs, list):
        return len(ours) == len(theirs) and all(np.array_equal(a, b) for a, b in zip(ours, theirs))
    if isinstance(theirs, np.ndarray) and theirs.dtype == object:
        return np.asarray(ours).tolist() == theirs.tolist()
    if isinstance(theirs, np.ndarray) and theirs.dtype.names:
        return np.asarray(ours).tolist() == theirs.tolist()
    return np.array_equal(np.asarray(ours), np.asarray(theirs)) and np.asarray(ours).shape == np.shape(theirs)


def read_leaf(group, name):
    kind = which_class(group._v_objectid, name)
    if kind in ("ARRAY", "CARRAY", "EARRAY"):
        node = EArray(group, name)
        return node, node.read()
    if kind == "TABLE":
        node = Table(group, name)
        return node, node.read()
    if kind == "VLARRAY":
        node = VLArray(group, name)
        return node, node.read()
    return UnImplemented(group, name), None


def test_netcdf4_file_reads_as_h5py_or_is_refused(tmp_path):
    path = str(tmp_path / "walk.nc")
    seen = run_peer(NETCDF_FILE, path=path)
    reached, refused = set(), set()

    def check_attrs(node, at):
        attrs = node._v_attrs
        for name in attrs._f_list():
            with warnings.catch_warnings(record=True) as w:
                warnings.simplefilter("always")
                value = attrs[name]
            if value is None:
                assert [x.category for x in w] == [DataTypeWarning] and name in attrs._v_unimplemented
                assert NETCDF_REFUSED.get(name) == "attribute", (at, name)
                refused.add((at, name))
            else:
                assert same(value, seen[at]["attrs"][name]), (at, name, value)
        assert set(attrs._f_list()) == set(seen[at]["attrs"]), at

    def walk(group, at):
        reached.add(at)
        check_attrs(group, at)
        groups, leaves, _, _ = group.list_children()
        for name in leaves:
            where = f"{at.rstrip('/')}/{name}"
            reached.add(where)
            try:
                node, data = read_leaf(group, name)
            except TypeError as e:
                assert str(e) == NETCDF_REFUSED.get(where), where
                refused.add(where)
                node, data = UnImplemented(group, name), None
            check_attrs(node, where)
            if data is not None:
                assert same(data, seen[where]["data"]), (where, data)
            node.close()
        for name in groups:
            walk(group.open_group(name), f"{at.rstrip('/')}/{name}")

    with File(path) as f:
        walk(f.root, "/")
    assert reached == set(seen)
    assert {r if isinstance(r, str) else r[1] for r in refused} == set(NETCDF_REFUSED)
