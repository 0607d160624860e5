"""Enumerated types: HDF5 enum types to and from enumerations and enum atoms."""
from types import SimpleNamespace

import numpy as np
import pytest

import arborix.toolbelt as tb
import h5types as ht
from arborix.atom import Atom, EnumAtom
from arborix.exceptions import HDF5ExtError
from arborix.misc.enum import Enum
from h5lib import H5F_ACC_TRUNC, H5P_DEFAULT, H5S_ALL, lib
from h5types import call, closing, copy, rgb
from peers import run_peer

NATIVE = ht.NATIVE_ORDER
ORDERS = {"big": ht.BE, "little": ht.LE, "irrelevant": NATIVE}


def abc(base=np.int32, shape=()):
    return EnumAtom({"a": 1, "b": 2, "c": 3}, "b", base, shape=shape)


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("base", [np.int8, np.uint16, np.int32, np.int64])
def test_enum_to_hdf5_members_in_the_requested_order(order, base):
    with closing(tb.enum_to_hdf5(abc(base), order)) as t:
        d = ht.describe(t)
    assert d["class"] == ht.ENUM
    # the default member first, then the others in name order, values in the base's order
    assert d["members"] == [("b", 2), ("a", 1), ("c", 3)]
    size = np.dtype(base).itemsize
    assert d["base"] == {"class": ht.INTEGER, "size": size, "order": ORDERS[order],
                         "signed": np.dtype(base).kind == "i"}


def test_enum_atom_through_atom_to_hdf5_type_keeps_its_shape():
    with closing(tb.atom_to_hdf5_type(abc(np.int16, shape=(2, 2)), "big")) as t:
        d = ht.describe(t)
    assert d["class"] == ht.ARRAY and d["dims"] == (2, 2)
    assert d["base"]["members"] == [("b", 2), ("a", 1), ("c", 3)]
    assert d["base"]["base"]["order"] == ht.BE


def test_get_type_enum_finds_the_enum_through_array_and_vlen_levels():
    e = rgb("H5T_STD_I16BE")
    v = lib.H5Tvlen_create(e)
    a = ht.array_of(v, (3,))
    with closing(e, v, a):
        with closing(tb.get_type_enum(a)) as found:
            d = ht.describe(found)
            assert d["base"]["order"] == NATIVE  # the native form
            assert d["members"] == [("red", 0), ("green", 1), ("blue", 2)]
    with closing(copy("H5T_STD_I32LE")) as t:
        assert call(tb.get_type_enum, t) == (
            TypeError, "enumerated values can not be stored using the given type")


@pytest.mark.parametrize("base", ["H5T_STD_I16LE", "H5T_STD_I16BE", "H5T_STD_U8LE"])
def test_enum_from_hdf5_gives_members_in_index_order(base):
    with closing(rgb(base)) as t:
        enum, dtype = tb.enum_from_hdf5(t, "irrelevant")
    assert list(enum) == [("red", 0), ("green", 1), ("blue", 2)]
    want = np.dtype("u1" if "U8" in base else "i2")
    assert dtype == want
    assert all(type(v) is want.type for _, v in enum)


def test_enum_from_hdf5_byteorder_argument():
    with closing(rgb()) as t:
        assert tb.enum_from_hdf5(t, None)[1] == np.int16
        assert call(tb.enum_from_hdf5, t, 1)[0] is TypeError


def test_enum_from_hdf5_refuses_non_integer_bases(monkeypatch):
    monkeypatch.setattr(tb, "atom_from_hdf5_type", lambda tid: Atom.from_kind("float", 4))
    with closing(rgb()) as t:
        assert call(tb.enum_from_hdf5, t, "little") == (
            NotImplementedError, "sorry, only integer concrete values are supported at this moment")


def test_enum_without_members_reaches_enum_with_an_empty_dict(monkeypatch):
    seen = []
    monkeypatch.setattr(tb, "Enum", lambda d: seen.append(d) or "enum")
    with closing(lib.H5Tenum_create(copy("H5T_STD_I8LE"))) as t:
        assert tb.enum_from_hdf5(t, "little") == ("enum", np.dtype(np.int8))
    assert seen == [{}]


def test_load_enum_matches_enum_from_hdf5_and_closes_what_it_opened():
    e = rgb("H5T_STD_I16BE")
    a = ht.array_of(e, (2,))
    with closing(e, a):
        with ht.no_type_left_open():
            enum, dtype = tb.load_enum(a)
        with closing(tb.get_type_enum(a)) as found:
            assert tb.enum_from_hdf5(found, "big") == (enum, dtype)
        with closing(copy("H5T_IEEE_F32LE")) as f, ht.no_type_left_open():
            assert call(tb.load_enum, f) == (
                TypeError, "enumerated values can not be stored using the given type")


def bad_atom(**override):
    atom = abc()
    fields = dict(dtype=atom.dtype, _names=list(atom._names), _values=atom._values,
                  _defname=atom._defname)
    fields.update(override)
    return SimpleNamespace(**fields)


BAD_ENUM_ATOMS = [
    ("values-not-an-array", bad_atom(_values=[1, 2, 3]), TypeError,
     "Argument '_values' has incorrect type (expected numpy.ndarray, got list)"),
    ("values-none", bad_atom(_values=None), TypeError,
     "Argument '_values' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ("values-2d", bad_atom(_values=np.array([[1, 2, 3]], np.int32)), ValueError,
     "the concrete values of an enumerated atom must be one-dimensional, not of 2 dimensions"),
    ("values-short", bad_atom(_values=np.array([1, 2], np.int32)), ValueError,
     "an enumerated atom has 3 names but only 2 concrete values"),
    ("values-float", bad_atom(_values=np.array([1, 2, 3], np.float32)), TypeError,
     "the concrete values of an enumerated atom are of dtype float32, not of its base dtype int32"),
    ("values-narrower", bad_atom(_values=np.array([1, 2, 3], np.int16)), TypeError,
     "the concrete values of an enumerated atom are of dtype int16, not of its base dtype int32"),
    ("default-not-a-name", bad_atom(_defname="z"), ValueError, "'z' is not in list"),
    ("duplicate-values", bad_atom(_values=np.array([1, 1, 3], np.int32)), HDF5ExtError,
     "failed to insert value into HDF5 enumerated type"),
    ("duplicate-names", bad_atom(_names=["a", "b", "a"]), HDF5ExtError,
     "failed to insert value into HDF5 enumerated type"),
]


@pytest.mark.parametrize("atom,exc,message", [c[1:] for c in BAD_ENUM_ATOMS],
                         ids=[c[0] for c in BAD_ENUM_ATOMS])
def test_bad_enum_atoms_are_refused_without_leaving_a_type_open(atom, exc, message):
    with ht.no_type_left_open() as probe:
        assert call(tb.enum_to_hdf5, atom, "big") == (exc, message)
    if exc is not HDF5ExtError:
        assert probe.created == 0  # refused before any type was made


def test_enum_to_hdf5_argument_checks():
    assert call(tb.enum_to_hdf5, abc(), None)[0] is TypeError
    # values held in another byte order than the base are still stored by value
    swapped = bad_atom(_values=np.array([1, 2, 3], ">i4"))
    with closing(tb.enum_to_hdf5(swapped, "little")) as t:
        assert ht.enum_members(t) == [("b", 2), ("a", 1), ("c", 3)]
    # extra values beyond the names are ignored
    longer = bad_atom(_values=np.array([1, 2, 3, 4], np.int32))
    with closing(tb.enum_to_hdf5(longer, "big")) as t:
        assert ht.enum_members(t) == [("b", 2), ("a", 1), ("c", 3)]


def test_round_trip_through_hdf5():
    atom = EnumAtom({"off": 0, "low": 10, "high": 300}, "low", np.uint16)
    with closing(tb.atom_to_hdf5_type(atom, "big")) as t:
        back = tb.atom_from_hdf5_type(t)
    assert back._defname == "low" and list(back.enum) == [("low", 10), ("off", 0), ("high", 300)]
    assert back.dtype == np.uint16


@pytest.mark.parametrize("order", ["big", "little"])
def test_enums_written_by_us_read_by_h5py(tmp_path, order):
    path = tmp_path / "enum.h5"
    atom = EnumAtom({"a": 1, "b": 2, "c": 300}, "b", np.int32)
    # data in the stored type's own order, written without conversion
    data = np.array([2, 1, 300, 2], ">i4" if order == "big" else "<i4")
    f = lib.H5Fcreate(str(path).encode(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
    try:
        with closing(tb.enum_to_hdf5(atom, order)) as t:
            space = lib.H5Screate_simple(1, ht.dims([4]), None)
            d = lib.H5Dcreate2(f, b"colours", t, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)
            assert lib.H5Dwrite(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.ctypes.data) >= 0
            lib.H5Dclose(d)
            lib.H5Sclose(space)
    finally:
        lib.H5Fclose(f)
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["colours"]
            tid = d.id.get_type()
            mapping = h5py.check_enum_dtype(d.dtype)
            names = {v: k for k, v in mapping.items()}
            result = ([tid.get_member_name(i).decode() for i in range(tid.get_nmembers())],
                      mapping, [names[int(v)] for v in d[:]], d.dtype.str)
    """, path=str(path))
    assert seen == (["b", "a", "c"], {"a": 1, "b": 2, "c": 300}, ["b", "a", "c", "b"],
                    ">i4" if order == "big" else "<i4")


def test_enum_written_by_h5py_read_by_load_enum(tmp_path):
    path = tmp_path / "peer-enum.h5"
    order = run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            dt = h5py.enum_dtype({"cold": -5, "warm": 20, "hot": 70000}, basetype=">i8")
            f.create_dataset("t", shape=(2, 2), dtype=np.dtype((dt, (3,))))
            tid = f["t"].id.get_type().get_super()
            result = [(tid.get_member_name(i).decode(), tid.get_member_value(i))
                      for i in range(tid.get_nmembers())]
    """, path=str(path))
    from test_typemap import open_type
    with closing(open_type(path, "t")) as t:
        enum, dtype = tb.load_enum(t)
        atom = tb.atom_from_hdf5_type(t)
    assert list(enum) == order and sorted(v for _, v in order) == [-5, 20, 70000]
    assert dtype == np.int64
    assert isinstance(atom, EnumAtom) and atom.shape == (3,) and atom._defname == order[0][0]
    assert isinstance(enum, Enum)


@pytest.mark.parametrize("order", ["big", "little"])
@pytest.mark.parametrize("base", [np.int8, np.uint16, np.int64])
def test_enum_arrays_made_by_the_package_read_by_h5py(tmp_path, order, base):
    """Chunked, growing and ragged arrays of an enum atom: h5py sees the members, the values
    and the default member as the fill value."""
    from arborix.array import CArray, EArray
    from arborix.node import File
    from arborix.vlarray import VLArray
    path = tmp_path / "enum-arrays.h5"
    atom = EnumAtom({"off": 0, "on": 1, "broken": 99}, "broken", base)
    values = np.array([1, 0, 99, 1], base)
    with File(str(path), "w") as f:
        c = CArray(f.root, "c", atom, (6,), chunkshape=(2,), byteorder=order)
        c[:4] = values
        e = EArray(f.root, "e", atom, (0,), chunkshape=(2,), byteorder=order)
        e.append(values)
        v = VLArray(f.root, "v", atom, byteorder=order)
        v.append(values)
        assert c.atom.dflt == 99 and c[...].tolist() == values.tolist() + [99, 99]
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = {}
            for name in ("c", "e"):
                d = f[name]
                result[name] = (h5py.check_enum_dtype(d.dtype), d[...].tolist(), d.dtype.str)
    """, path=str(path))
    mapping = {"off": 0, "on": 1, "broken": 99}
    stored = np.dtype(base).newbyteorder(">" if order == "big" else "<").str
    assert seen == {"c": (mapping, values.tolist() + [99, 99], stored),
                    "e": (mapping, values.tolist(), stored)}
    with File(str(path)) as f:
        for name in "ce":
            a = CArray(f.root, name)
            assert a.atom == atom and a.atom.dflt == 99
        assert VLArray(f.root, "v").read()[0].tolist() == values.tolist()
