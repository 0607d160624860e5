"""Type mapping of arborix.toolbelt: HDF5 types to type strings, atoms and nested
descriptions, and atoms and descriptions back to HDF5 types, checked on real HDF5 types
and against h5py reading and writing the same types."""
import ctypes
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import arborix.toolbelt as tb
import h5types as ht
from arborix.array import Array
from arborix.atom import Atom, ComplexAtom, EnumAtom, FloatAtom, IntAtom, ReferenceAtom
from arborix.description import Col, Description, descr_from_dtype
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
from h5lib import H5F_ACC_RDONLY, H5F_ACC_TRUNC, H5P_DEFAULT, H5S_ALL, dataset, dims, h5file
from h5types import call, closing, copy, lib
from peers import run_peer

NATIVE = ht.NATIVE_ORDER
SFX = "LE" if sys.byteorder == "little" else "BE"


def unsupported(name):
    return TypeError, f"the HDF5 class ``{name}`` is not supported yet"


def cplx(names=("r", "i"), base="H5T_IEEE_F64LE"):
    f = copy(base)
    size = lib.H5Tget_size(f)
    t = ht.compound(2 * size, [(names[0], 0, f), (names[1], size, f)])
    lib.H5Tclose(f)
    return t


def padded(size, members):
    """A compound of `size` bytes of (name, offset, predefined type name or builder)."""
    built = [(n, o, copy(m) if isinstance(m, str) else m()) for n, o, m in members]
    t = ht.compound(size, built)
    for _, _, m in built:
        lib.H5Tclose(m)
    return t


def record():
    """{a: int32 at 0, b: big-endian float64 at 8} in 16 bytes."""
    a, b = copy("H5T_STD_I32LE"), copy("H5T_IEEE_F64BE")
    t = ht.compound(16, [("a", 0, a), ("b", 8, b)])
    lib.H5Tclose(a)
    lib.H5Tclose(b)
    return t


# --- the lookup tables ------------------------------------------------------------------------

def test_lookup_tables_and_their_aliases():
    expected = [("int8", "H5T_STD_I8"), ("uint8", "H5T_STD_U8"), ("int16", "H5T_STD_I16"),
                ("uint16", "H5T_STD_U16"), ("int32", "H5T_STD_I32"), ("uint32", "H5T_STD_U32"),
                ("int64", "H5T_STD_I64"), ("uint64", "H5T_STD_U64"), ("float32", "H5T_IEEE_F32"),
                ("float64", "H5T_IEEE_F64"), ("float96", None), ("float128", None),
                ("time32", "H5T_UNIX_D32"), ("time64", "H5T_UNIX_D64")]
    assert list(tb.axtype_to_hdf5) == [name for name, _ in expected]
    for name, h5 in expected:
        want = ht.predefined(h5 + SFX) if h5 else ht.predefined("H5T_NATIVE_LDOUBLE")
        assert tb.axtype_to_hdf5[name] == want, name
        if h5:
            assert getattr(tb, h5) == want
    assert tb.ax_special_kinds == ["complex", "string", "enum", "bool"]
    assert list(tb.npext_prefixes_to_axkinds.items()) == [
        ("S", "string"), ("b", "bool"), ("i", "int"), ("u", "uint"), ("f", "float"),
        ("c", "complex"), ("t", "time"), ("e", "enum")]
    assert tb.hdf5_class_to_string == {
        -1: "H5T_NO_CLASS", 0: "H5T_INTEGER", 1: "H5T_FLOAT", 2: "H5T_TIME", 3: "H5T_STRING",
        4: "H5T_BITFIELD", 5: "H5T_OPAQUE", 6: "H5T_COMPOUND", 7: "H5T_REFERENCE", 8: "H5T_ENUM",
        9: "H5T_VLEN", 10: "H5T_ARRAY"}
    assert tb.AXTypeToHDF5 is tb.axtype_to_hdf5
    assert tb.AXSpecialKinds is tb.ax_special_kinds
    assert tb.NPExtPrefixesToAXKinds is tb.npext_prefixes_to_axkinds
    assert tb.HDF5ClassToString is tb.hdf5_class_to_string
    assert tb.H5T_STD_B8 == ht.predefined("H5T_STD_B8" + SFX)
    assert tb.platform_byteorder == (0 if sys.byteorder == "little" else 1)


# --- HDF5 types to type strings -------------------------------------------------------------

ATTR = dict(pure_numpy_types=True, atom=False)
ATOM = dict(pure_numpy_types=False, atom=True)
PURE_ATOM = dict(pure_numpy_types=True, atom=True)
RECORD_DTYPE = np.dtype({"names": ["a", "b"], "formats": ["<i4", "<f8"], "offsets": [0, 8]})

EXT_CASES = [
    ("u1", lambda: copy("H5T_STD_U8LE"), ATTR, ("u1", ())),
    ("i4-big", lambda: copy("H5T_STD_I32BE"), ATTR, ("i4", ())),
    ("u8-big", lambda: copy("H5T_STD_U64BE"), ATTR, ("u8", ())),
    ("half", ht.half, ATTR, ("f2", ())),
    ("f8-big", lambda: copy("H5T_IEEE_F64BE"), ATTR, ("f8", ())),
    ("long-double", lambda: copy("H5T_NATIVE_LDOUBLE"), ATTR, ("f16", ())),
    ("bitfield-2-bytes", lambda: copy("H5T_STD_B16LE"), ATTR, ("b1", ())),
    ("time-pure", lambda: copy("H5T_UNIX_D64LE"), ATTR, unsupported("H5T_TIME")),
    ("time64", lambda: copy("H5T_UNIX_D64LE"), ATOM, ("t8", ())),
    ("time32-big", lambda: copy("H5T_UNIX_D32BE"), ATOM, ("t4", ())),
    ("string", lambda: ht.string(10), ATTR, ("S10", ())),
    ("vlen-string", lambda: ht.string(0, variable=True), ATOM,
     (TypeError, "variable length strings are not supported yet")),
    ("complex64-big", lambda: cplx(base="H5T_IEEE_F32BE"), ATTR, ("c8", ())),
    ("complex128", cplx, ATOM, ("c16", ())),
    ("real-imag-atom", lambda: cplx(("real", "imag")), ATOM, unsupported("H5T_COMPOUND")),
    ("i-r-atom", lambda: cplx(("i", "r")), ATOM, unsupported("H5T_COMPOUND")),
    ("record-attribute", record, ATTR, (RECORD_DTYPE, ())),
    # bytes after the last member belong to each record too (C structs, aligned dtypes)
    ("padded-record", lambda: padded(24, [("a", 0, "H5T_STD_I32LE"), ("b", 8, "H5T_IEEE_F64BE")]),
     ATTR, (np.dtype({"names": ["a", "b"], "formats": ["<i4", "<f8"], "offsets": [0, 8],
                      "itemsize": 24}), ())),
    ("padded-nested-record", lambda: padded(40, [
        ("a", 0, "H5T_STD_U8LE"),
        ("n", 8, lambda: padded(24, [("x", 4, "H5T_IEEE_F64LE")]))]),
     ATTR, (np.dtype({"names": ["a", "n"], "offsets": [0, 8], "itemsize": 40, "formats": [
         "u1", np.dtype({"names": ["x"], "formats": ["<f8"], "offsets": [4], "itemsize": 24})]}),
         ())),
    ("array-of-padded-records", lambda: ht.array_of(padded(12, [("a", 0, "H5T_STD_I16LE")]), (2,)),
     ATTR, (np.dtype({"names": ["a"], "formats": ["<i2"], "offsets": [0], "itemsize": 12}), (2,))),
    ("record-atom", record, ATOM, unsupported("H5T_COMPOUND")),
    # a record dtype would hold each reference as a Python object, read as raw bytes
    ("record-of-ref", lambda: padded(12, [("r", 0, "H5T_STD_REF_OBJ"), ("n", 8, "H5T_STD_I32LE")]), ATTR,
     unsupported("H5T_REFERENCE")),
    ("record-of-record-of-ref", lambda: padded(16, [
        ("k", 0, "H5T_STD_I16LE"), ("s", 4, lambda: padded(12, [("r", 0, "H5T_STD_REF_OBJ")]))]),
     ATTR, unsupported("H5T_REFERENCE")),
    ("record-of-array-of-record-of-ref", lambda: padded(24, [
        ("a", 0, lambda: ht.array_of(padded(8, [("r", 0, "H5T_STD_REF_OBJ")]), (2,)))]),
     ATTR, unsupported("H5T_REFERENCE")),
    ("array-of-record-of-ref", lambda: ht.array_of(padded(8, [("r", 0, "H5T_STD_REF_OBJ")]), (2,)), ATOM,
     unsupported("H5T_REFERENCE")),
    ("array-of-record", lambda: ht.array_of(record(), (2,)), ATOM, (RECORD_DTYPE, (2,))),
    ("array", lambda: ht.array_of(copy("H5T_STD_I16LE"), (2, 3)), ATTR, ("i2", (2, 3))),
    # an array of arrays holds the inner array in each element: both shapes, outer first
    ("array-of-array", lambda: ht.array_of(ht.array_of(copy("H5T_STD_I32BE"), (3,)), (2,)), ATTR,
     ("i4", (2, 3))),
    ("array-of-array-of-array",
     lambda: ht.array_of(ht.array_of(ht.array_of(copy("H5T_IEEE_F32LE"), (4,)), (1, 3)), (2,)),
     ATOM, ("f4", (2, 1, 3, 4))),
    ("vlen-array", lambda: lib.H5Tvlen_create(ht.array_of(copy("H5T_STD_I16LE"), (2, 3))),
     ATOM, ("i2", (2, 3))),
    ("vlen-array-pure", lambda: lib.H5Tvlen_create(ht.array_of(copy("H5T_STD_I16LE"), (2, 3))),
     PURE_ATOM, unsupported("H5T_VLEN")),
    # a sequence inside the elements would come as HDF5's descriptors, not as numbers
    ("vlen-of-vlen", lambda: lib.H5Tvlen_create(lib.H5Tvlen_create(copy("H5T_STD_I32LE"))), ATOM,
     unsupported("H5T_VLEN")),
    ("array-of-vlen", lambda: ht.array_of(lib.H5Tvlen_create(copy("H5T_STD_I32LE")), (2,)), ATOM,
     unsupported("H5T_VLEN")),
    ("vlen-of-array-of-vlen",
     lambda: lib.H5Tvlen_create(ht.array_of(lib.H5Tvlen_create(copy("H5T_IEEE_F64LE")), (2,))), ATOM,
     unsupported("H5T_VLEN")),
    ("vlen-of-record-of-vlen",
     lambda: lib.H5Tvlen_create(padded(16, [("v", 0, lambda: lib.H5Tvlen_create(copy("H5T_STD_I32LE")))])),
     ATOM, unsupported("H5T_VLEN")),
    ("array-of-complex", lambda: ht.array_of(cplx(), (3,)), PURE_ATOM, ("c16", (3,))),
    ("enum", ht.rgb, ATOM, ("e", ())),
    ("enum-pure", ht.rgb, ATTR, unsupported("H5T_ENUM")),
    ("array-of-enum", lambda: ht.array_of(ht.rgb(), (4,)), ATOM, ("e", (4,))),
    ("array-of-enum-pure", lambda: ht.array_of(ht.rgb(), (4,)), PURE_ATOM,
     unsupported("H5T_ENUM")),
    ("object-ref", lambda: copy("H5T_STD_REF_OBJ"), PURE_ATOM, ("_ref_", ())),
    ("object-ref-attribute", lambda: copy("H5T_STD_REF_OBJ"), ATTR, unsupported("H5T_REFERENCE")),
    ("region-ref", lambda: copy("H5T_STD_REF_DSETREG"), PURE_ATOM, unsupported("H5T_REFERENCE")),
    ("array-of-refs", lambda: ht.array_of(copy("H5T_STD_REF_OBJ"), (2,)), PURE_ATOM,
     unsupported("H5T_REFERENCE")),
    ("opaque", lambda: lib.H5Tcreate(ht.OPAQUE, 4), ATOM, unsupported("H5T_OPAQUE")),
    ("dims-above-32-bits", lambda: ht.array_of(copy("H5T_STD_U8LE"), (2**32 + 1,)), ATOM,
     ("u1", (2**32 + 1,))),
    ("dims-above-31-bits", lambda: ht.array_of(copy("H5T_STD_U8LE"), (2**31 + 1, 3)), ATOM,
     ("u1", (2**31 + 1, 3))),
]


@pytest.mark.parametrize("build,kw,expected", [c[1:] for c in EXT_CASES],
                         ids=[c[0] for c in EXT_CASES])
def test_hdf5_to_np_ext_type(build, kw, expected):
    with closing(build()) as t:
        assert call(tb.hdf5_to_np_ext_type, t, **kw) == expected


def test_ext_type_defaults_and_failed_class_query():
    with closing(copy("H5T_UNIX_D32LE")) as t:
        # pure_numpy_types defaults to true, atom to false
        assert call(tb.hdf5_to_np_ext_type, t) == unsupported("H5T_TIME")
    ht.lib.H5Eset_auto2(0, None, None)
    assert call(tb.hdf5_to_np_ext_type, -1) == unsupported("H5T_NO_CLASS")
    assert call(tb.hdf5_to_np_ext_type, "1")[0] is TypeError


# --- HDF5 types to atoms ------------------------------------------------------------------------

ATOM_CASES = [
    ("half", ht.half, Atom, ("float16", "float", 2, ())),
    ("long-double", lambda: copy("H5T_NATIVE_LDOUBLE"), Atom, ("float128", "float", 16, ())),
    ("complex128-big", lambda: cplx(base="H5T_IEEE_F64BE"), Atom, ("complex128", "complex", 16, ())),
    ("bitfield-2-bytes", lambda: copy("H5T_STD_B16BE"), Atom, ("bool", "bool", 1, ())),
    ("string", lambda: ht.string(10), Atom, ("string", "string", 10, ())),
    ("time64", lambda: copy("H5T_UNIX_D64LE"), Atom, ("time64", "time", 8, ())),
    ("time32", lambda: copy("H5T_UNIX_D32BE"), Atom, ("time32", "time", 4, ())),
    ("uint16-array", lambda: ht.array_of(copy("H5T_STD_U16BE"), (2, 3)), Atom,
     ("uint16", "uint", 2, (2, 3))),
    ("array-of-array", lambda: ht.array_of(ht.array_of(copy("H5T_STD_U16BE"), (3,)), (2,)), Atom,
     ("uint16", "uint", 2, (2, 3))),
    ("array-of-array-of-complex", lambda: ht.array_of(ht.array_of(cplx(), (3,)), (2,)), Atom,
     ("complex128", "complex", 16, (2, 3))),
    ("vlen-float32", lambda: lib.H5Tvlen_create(copy("H5T_IEEE_F32LE")), Atom,
     ("float32", "float", 4, ())),
    ("vlen-of-vlen", lambda: lib.H5Tvlen_create(lib.H5Tvlen_create(copy("H5T_IEEE_F32LE"))), None,
     unsupported("H5T_VLEN")),
    ("object-ref", lambda: copy("H5T_STD_REF_OBJ"), ReferenceAtom, ("object", "reference", 8, ())),
    ("array-of-refs", lambda: ht.array_of(copy("H5T_STD_REF_OBJ"), (2,)), None,
     unsupported("H5T_REFERENCE")),
    ("enum-array", lambda: ht.array_of(ht.rgb(), (4,)), EnumAtom, ("enum", "enum", 2, (4,))),
    ("array-of-record", lambda: ht.array_of(record(), (2,)), None, unsupported("H5T_COMPOUND")),
    ("vlen-string", lambda: ht.string(0, variable=True), None,
     (TypeError, "variable length strings are not supported yet")),
]


@pytest.mark.parametrize("build,cls,expected", [c[1:] for c in ATOM_CASES],
                         ids=[c[0] for c in ATOM_CASES])
def test_atom_from_hdf5_type(build, cls, expected):
    with closing(build()) as t:
        atom = call(tb.atom_from_hdf5_type, t)
    if cls is None:
        assert atom == expected
        return
    assert isinstance(atom, cls)
    assert (atom.type, atom.kind, atom.itemsize, atom.shape) == expected


def test_enum_atom_takes_the_first_member_as_default():
    with closing(ht.enum(copy("H5T_STD_U8BE"), [("off", 7), ("on", 9)])) as t:
        atom = tb.atom_from_hdf5_type(t)
    assert atom._defname == "off" and atom._names == ["off", "on"]
    assert atom._values.tolist() == [7, 9] and atom.dtype == np.uint8
    with closing(ht.rgb()) as t:
        assert call(tb.atom_from_hdf5_type, t, pure_numpy_types=True) == unsupported("H5T_ENUM")


def test_atom_factories_and_enum_loader_are_looked_up_at_each_call(monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def from_kind(kind, itemsize, shape):
            calls.append((kind, itemsize, shape))
            return "atom"

    monkeypatch.setattr(tb, "Atom", Recorder)
    with closing(ht.half()) as t:
        assert tb.atom_from_hdf5_type(t) == "atom"
    assert calls == [("float", 2, ())]
    monkeypatch.undo()

    def fake_load_enum(type_id):
        from arborix.misc.enum import Enum
        return Enum({"only": np.int8(5)}), np.dtype(np.int8)

    monkeypatch.setattr(tb, "load_enum", fake_load_enum)
    with closing(ht.rgb()) as t:
        atom = tb.atom_from_hdf5_type(t)
    assert atom._names == ["only"] and atom.dtype == np.int8


@pytest.mark.parametrize("result, exc", [
    (lambda e, d: [e, d], None),                        # any pair unpacks
    (lambda e, d: (e, d, d), "too many values to unpack"),
    (lambda e, d: (e,), "not enough values to unpack"),
])
def test_enum_loader_result_is_unpacked_as_a_pair(monkeypatch, result, exc):
    from arborix.misc.enum import Enum
    monkeypatch.setattr(tb, "load_enum", lambda type_id: result(Enum({"only": np.int8(5)}), np.dtype(np.int8)))
    with closing(ht.rgb()) as t:
        if exc is None:
            assert tb.atom_from_hdf5_type(t)._names == ["only"]
        else:
            with pytest.raises(ValueError, match=exc):
                tb.atom_from_hdf5_type(t)


# --- compound types to nested descriptions ------------------------------------------------------

def test_nested_description_of_a_compound():
    a, x = copy("H5T_STD_I32LE"), copy("H5T_IEEE_F64LE")
    inner = ht.compound(8, [("x", 0, x)])
    outer = ht.compound(12, [("a", 0, a), ("b", 4, inner)])
    with closing(a, x, inner, outer):
        d = tb.hdf5_to_np_nested_type(outer)
        assert list(d) == ["a", "b"] and list(d["b"]) == ["x", "_v_pos", "_v_offset"]
        assert isinstance(d["a"], Col) and (d["a"]._v_pos, d["a"]._offset) == (0, 0)
        assert (d["a"].type, d["b"]["x"].type) == ("int32", "float64")
        assert (d["b"]["x"]._v_pos, d["b"]["x"]._offset) == (0, 0)
        assert (d["b"]["_v_pos"], d["b"]["_v_offset"]) == (1, 4)
        # attribute mode gives the record dtype with the stored offsets
        stype, shape = tb.hdf5_to_np_ext_type(outer, atom=False)
        assert stype == np.dtype({"names": ["a", "b"], "offsets": [0, 4],
                                  "formats": ["<i4", np.dtype([("x", "<f8")])]})


def test_record_attributes_hand_the_file_parameters_to_description(monkeypatch):
    seen = []

    def recorder(nested, axparams):
        seen.append((list(nested), axparams))
        return SimpleNamespace(_v_dtype="record dtype")

    monkeypatch.setattr(tb, "Description", recorder)
    with closing(record()) as t:
        assert tb.hdf5_to_np_ext_type(t, axparams={"K": 1}) == ("record dtype", ())
    assert seen == [(["a", "b"], {"K": 1})]


def test_nested_description_edge_cases():
    empty = lib.H5Tcreate(ht.COMPOUND, 8)
    c = cplx()
    t = copy("H5T_UNIX_D64LE")
    with closing(empty, c, t):
        assert tb.hdf5_to_np_nested_type(empty) == {}
        # a complex member is a column, not a nested record
        with closing(ht.compound(16, [("z", 0, c)])) as holder:
            z = tb.hdf5_to_np_nested_type(holder)["z"]
            assert isinstance(z, Col) and z.type == "complex128"
        # members are converted with pure NumPy types: a time member is refused
        with closing(ht.compound(8, [("when", 0, t)])) as holder:
            assert call(tb.hdf5_to_np_nested_type, holder) == unsupported("H5T_TIME")


# --- atoms to HDF5 types ------------------------------------------------------------------------

class Duck:
    """An atom as the mapping reads it, for type names and shapes the Python layer refuses."""

    def __init__(self, type, kind, shape=(), itemsize=None):
        self.type, self.kind, self.shape, self.itemsize = type, kind, shape, itemsize

    def __str__(self):
        return f"Duck({self.type})"


FLT = ht.FLOAT
LD_ORDER = NATIVE
TO_CASES = [
    ("int32-big", Atom.from_kind("int", 4), "big",
     {"class": ht.INTEGER, "size": 4, "order": ht.BE, "signed": True}),
    ("int32-little", Atom.from_kind("int", 4), "little",
     {"class": ht.INTEGER, "size": 4, "order": ht.LE, "signed": True}),
    ("int32-irrelevant", Atom.from_kind("int", 4), "irrelevant",
     {"class": ht.INTEGER, "size": 4, "order": NATIVE, "signed": True}),
    ("uint64-big", Atom.from_kind("uint", 8), "big",
     {"class": ht.INTEGER, "size": 8, "order": ht.BE, "signed": False}),
    ("float64-big", Atom.from_kind("float", 8), "big",
     {"class": FLT, "size": 8, "order": ht.BE, "precision": 64}),
    ("time64-big", Atom.from_kind("time", 8), "big", {"class": ht.TIME, "size": 8, "order": NATIVE}),
    ("time32-big", Atom.from_kind("time", 4), "big", {"class": ht.TIME, "size": 4, "order": NATIVE}),
    ("float96-big", Duck("float96", "float"), "big",
     {"class": FLT, "size": 16, "order": ht.BE, "precision": 80}),
    ("float128-little", Atom.from_kind("float", 16), "little",
     {"class": FLT, "size": 16, "order": ht.LE, "precision": 80}),
    ("float16-irrelevant", Atom.from_kind("float", 2), "irrelevant",
     {"class": FLT, "size": 2, "order": ht.BE, "precision": 16}),
    ("float16-little", Atom.from_kind("float", 2), "little",
     {"class": FLT, "size": 2, "order": ht.LE, "precision": 16}),
    ("string", Atom.from_kind("string", 10), "big", {"class": ht.STRING, "size": 10}),
    ("bool-big", Atom.from_kind("bool"), "big", {"class": ht.BITFIELD, "size": 1, "order": NATIVE}),
    ("complex64-big", Atom.from_kind("complex", 8), "big",
     {"class": ht.COMPOUND, "size": 8, "members": [
         ("r", 0, {"class": FLT, "size": 4, "order": ht.BE, "precision": 32}),
         ("i", 4, {"class": FLT, "size": 4, "order": ht.BE, "precision": 32})]}),
    ("complex128-little", Atom.from_kind("complex", 16), "little",
     {"class": ht.COMPOUND, "size": 16, "members": [
         ("r", 0, {"class": FLT, "size": 8, "order": ht.LE, "precision": 64}),
         ("i", 8, {"class": FLT, "size": 8, "order": ht.LE, "precision": 64})]}),
    ("complex256-irrelevant", Atom.from_kind("complex", 32), "irrelevant",
     {"class": ht.COMPOUND, "size": 32, "members": [
         ("r", 0, {"class": FLT, "size": 16, "order": LD_ORDER, "precision": 80}),
         ("i", 16, {"class": FLT, "size": 16, "order": LD_ORDER, "precision": 80})]}),
    ("int16-shaped", Atom.from_kind("int", 2, shape=(2, 3)), "big",
     {"class": ht.ARRAY, "size": 12, "dims": (2, 3),
      "base": {"class": ht.INTEGER, "size": 2, "order": ht.BE, "signed": True}}),
]


@pytest.mark.parametrize("atom,byteorder,expected", [c[1:] for c in TO_CASES],
                         ids=[c[0] for c in TO_CASES])
def test_atom_to_hdf5_type(atom, byteorder, expected):
    with closing(tb.atom_to_hdf5_type(atom, byteorder)) as t:
        assert ht.describe(t) == expected


def test_complex192_is_a_complex_compound():
    with closing(tb.atom_to_hdf5_type(Duck("complex192", "complex"), "little")) as t:
        assert ht.member_names(t) == ["r", "i"]
        assert tb.hdf5_to_np_ext_type(t, atom=True)[0] == f"c{lib.H5Tget_size(t)}"


def test_atom_round_trip_through_hdf5():
    for atom in [Atom.from_kind("int", 8, shape=(4,)), Atom.from_kind("complex", 8),
                 Atom.from_kind("string", 3, shape=(2, 2)), Atom.from_kind("float", 2),
                 Atom.from_kind("bool", shape=5), Atom.from_kind("time", 4)]:
        with closing(tb.atom_to_hdf5_type(atom, "big")) as t:
            assert tb.atom_from_hdf5_type(t) == atom


BAD_ATOMS = [
    ("negative-dim", Duck("int32", "int", shape=(2, -1)),
     (OverflowError, "can't convert negative value to hsize_t")),
    ("dim-above-64-bits", Duck("int32", "int", shape=(2**64,)),
     (OverflowError, "value too large to convert to hsize_t")),
    ("non-integer-dim", Duck("int32", "int", shape=(2.0,)), (TypeError, "an integer is required")),
    ("bytes-above-64-bits", Duck("int64", "int", shape=(2**40, 2**40)),
     (OverflowError, "the shape (1099511627776, 1099511627776) of the atom is too large: its size "
                     "in bytes does not fit in size_t")),
    ("unknown-type", Duck("float80", "float"), (TypeError, "Invalid type for atom Duck(float80)")),
    ("reference", ReferenceAtom(), (TypeError, "Invalid type for atom ReferenceAtom(shape=())")),
]


@pytest.mark.parametrize("atom,expected", [c[1:] for c in BAD_ATOMS], ids=[c[0] for c in BAD_ATOMS])
def test_bad_atoms_raise_and_leave_no_type_open(atom, expected):
    with ht.no_type_left_open():
        assert call(tb.atom_to_hdf5_type, atom, "little") == expected


def test_refused_atoms_give_a_negative_identifier():
    with ht.no_type_left_open():
        # a complex kind whose type no builder knows
        assert tb.atom_to_hdf5_type(Duck("complex48", "complex"), "little") == -1
        # more dimensions than HDF5 allows
        assert tb.atom_to_hdf5_type(Duck("int64", "int", shape=(1,) * 33), "little") < 0


def test_byteorder_must_be_text():
    atom = Atom.from_kind("int", 4)
    assert call(tb.atom_to_hdf5_type, atom, 1)[0] is TypeError
    assert call(tb.atom_to_hdf5_type, atom, None)[0] is AttributeError


# --- descriptions to compound types -------------------------------------------------------------

def cols(**members):
    return {name: Col.from_atom(Atom.from_kind(*member[:2]), pos=i,
                                _offset=member[2] if len(member) > 2 else None)
            for i, (name, member) in enumerate(members.items())}


I4 = {"class": ht.INTEGER, "size": 4, "signed": True}
F8 = {"class": ht.FLOAT, "size": 8, "precision": 64}


def with_order(d, order):
    return {**d, "order": order}


def test_packed_and_offset_compounds():
    packed = Description(cols(a=("int", 4), b=("float", 8)))
    assert packed._v_offsets == [] and packed._v_itemsize == 12
    with closing(tb.create_nested_type(packed, "big")) as t:
        assert ht.describe(t) == {"class": ht.COMPOUND, "size": 12, "members": [
            ("a", 0, with_order(I4, ht.BE)), ("b", 4, with_order(F8, ht.BE))]}
    spaced = Description(cols(a=("int", 4, 0), b=("float", 8, 8)))
    assert spaced._v_offsets == [0, 8] and spaced._v_itemsize == 16
    with closing(tb.create_nested_type(spaced, "little")) as t:
        assert ht.describe(t) == {"class": ht.COMPOUND, "size": 16, "members": [
            ("a", 0, with_order(I4, ht.LE)), ("b", 8, with_order(F8, ht.LE))]}


def test_nested_compound_round_trip():
    dtype = np.dtype([("a", "<i4"), ("b", [("x", "<f8"), ("y", "S3", (2,))]), ("c", "<c8")])
    desc, order = descr_from_dtype(dtype)
    assert order == "<"
    with closing(tb.create_nested_type(desc, "big")) as t:
        d = ht.describe(t)
        assert [(n, o) for n, o, _ in d["members"]] == [("a", 0), ("b", 4), ("c", 18)]
        b = d["members"][1][2]
        assert b["class"] == ht.COMPOUND and [(n, o) for n, o, _ in b["members"]] == [("x", 0), ("y", 8)]
        assert b["members"][1][2]["dims"] == (2,)
        back = Description(tb.hdf5_to_np_nested_type(t))
        assert back._v_dtype == dtype
        assert tb.hdf5_to_np_ext_type(t, atom=False)[0] == dtype


def desc(names, itemsize, offsets, colobjects, dtype=None):
    return SimpleNamespace(_v_names=names, _v_itemsize=itemsize, _v_offsets=offsets,
                           _v_colobjects=colobjects, _v_dtype=dtype)


I32 = Atom.from_kind("int", 4)
BAD_DESCRIPTIONS = [
    ("member-outside-the-record",
     desc(["a", "b"], 4, [], {"a": I32, "b": I32}, np.dtype([("a", "i4"), ("b", "i4")])),
     (HDF5ExtError, "failed to insert member ``b`` into HDF5 compound type")),
    ("member-without-a-type",
     desc(["a", "c"], 8, [0, 4], {"a": I32, "c": Duck("complex48", "complex")}),
     (HDF5ExtError, "failed to build the HDF5 type of compound member ``c``")),
    ("duplicate-name", desc(["a", "a"], 8, [0, 4], {"a": I32}),
     (HDF5ExtError, "failed to insert member ``a`` into HDF5 compound type")),
    ("bad-member-atom", desc(["a"], 8, [], {"a": Duck("float80", "float")}),
     (TypeError, "Invalid type for atom Duck(float80)")),
    ("bad-nested-member", desc(["n"], 8, [0], {"n": Description({"x": Col.from_atom(
        Atom.from_kind("string", 20), _offset=0)})}),
     (HDF5ExtError, "failed to insert member ``n`` into HDF5 compound type")),
]


@pytest.mark.parametrize("d,expected", [c[1:] for c in BAD_DESCRIPTIONS],
                         ids=[c[0] for c in BAD_DESCRIPTIONS])
def test_a_member_that_cannot_be_placed_fails_the_compound(d, expected):
    with ht.no_type_left_open():
        assert call(tb.create_nested_type, d, "little") == expected


def test_a_compound_hdf5_cannot_create_is_minus_one():
    assert tb.create_nested_type(desc([], 0, [], {}), "little") == -1


# --- against h5py ---------------------------------------------------------------------------

def open_type(path, name):
    """The stored type of a dataset, or a named type, of a file opened in this process."""
    f = lib.H5Fopen(str(path).encode(), H5F_ACC_RDONLY, H5P_DEFAULT)
    assert f >= 0
    d = lib.H5Dopen2(f, name.encode(), H5P_DEFAULT)
    t = lib.H5Dget_type(d)
    lib.H5Dclose(d)
    lib.H5Fclose(f)
    return t


H5PY_CASES = [
    # name, h5py dtype expression, (type string, shape) in atom mode, (atom type, itemsize, shape)
    ("u1", "np.uint8", ("u1", ()), ("uint8", 1, ())),
    ("i4be", "np.dtype('>i4')", ("i4", ()), ("int32", 4, ())),
    ("f2", "np.float16", ("f2", ()), ("float16", 2, ())),
    ("f8be", "np.dtype('>f8')", ("f8", ()), ("float64", 8, ())),
    ("ld", "np.longdouble", ("f16", ()), ("float128", 16, ())),
    ("c8", "np.complex64", ("c8", ()), ("complex64", 8, ())),
    ("c16be", "np.dtype('>c16')", ("c16", ()), ("complex128", 16, ())),
    ("s10", "np.dtype('S10')", ("S10", ()), ("string", 10, ())),
    ("arr", "np.dtype(('<i2', (2, 3)))", ("i2", (2, 3)), ("int16", 2, (2, 3))),
    ("vlen", "h5py.vlen_dtype(np.float32)", ("f4", ()), ("float32", 4, ())),
    ("enum", "h5py.enum_dtype({'red': 0, 'green': 1, 'blue': 2}, basetype='>i2')",
     ("e", ()), ("enum", 2, ())),
    ("bool", "np.bool_", ("e", ()), ("enum", 1, ())),
    ("ref", "h5py.ref_dtype", ("_ref_", ()), ("object", 8, ())),
]


def test_h5py_written_types_read_through_the_mapping(tmp_path):
    path = tmp_path / "peer.h5"
    enum_members = run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            for name, expr in args["cases"]:
                f.create_dataset(name, shape=(2,), dtype=eval(expr))
            f.create_dataset("vstr", shape=(1,), dtype=h5py.string_dtype())
            f.create_dataset("regref", shape=(1,), dtype=h5py.regionref_dtype)
            rec = np.dtype({"names": ["a", "b"], "offsets": [0, 8], "itemsize": 32,
                            "formats": ["<i4", np.dtype([("x", ">f8"), ("y", "<c16")])]})
            f.create_dataset("rec", shape=(1,), dtype=rec)
            tid = f["enum"].id.get_type()
            result = [(tid.get_member_name(i).decode(), tid.get_member_value(i))
                      for i in range(tid.get_nmembers())]
    """, path=str(path), cases=[(c[0], c[1]) for c in H5PY_CASES])
    for name, _, ext, (atype, itemsize, shape) in H5PY_CASES:
        with closing(open_type(path, name)) as t:
            assert tb.hdf5_to_np_ext_type(t, **ATOM) == ext, name
            atom = tb.atom_from_hdf5_type(t)
            assert (atom.type, atom.itemsize, atom.shape) == (atype, itemsize, shape), name
    with closing(open_type(path, "enum")) as t:
        atom = tb.atom_from_hdf5_type(t)
        # HDF5's member order, with the values h5py stored
        assert list(atom.enum) == enum_members
        assert sorted(enum_members) == [("blue", 2), ("green", 1), ("red", 0)]
    with closing(open_type(path, "vstr")) as t:
        assert call(tb.atom_from_hdf5_type, t) == (TypeError, "variable length strings are not supported yet")
    with closing(open_type(path, "regref")) as t:
        assert call(tb.atom_from_hdf5_type, t) == unsupported("H5T_REFERENCE")
    with closing(open_type(path, "rec")) as t:
        d = tb.hdf5_to_np_nested_type(t)
        assert (d["a"]._offset, d["b"]["_v_offset"], d["b"]["y"]._offset) == (0, 8, 8)
        assert (d["b"]["x"].type, d["b"]["y"].type) == ("float64", "complex128")
        assert tb.hdf5_to_np_ext_type(t, atom=False)[0] == np.dtype(
            {"names": ["a", "b"], "offsets": [0, 8],
             "formats": ["<i4", np.dtype([("x", "<f8"), ("y", "<c16")])]})


def test_our_types_read_by_h5py(tmp_path):
    path = tmp_path / "ours.h5"
    named = {
        "int32_big": (Atom.from_kind("int", 4), "big"),
        "uint16_little": (Atom.from_kind("uint", 2), "little"),
        "float16_big": (Atom.from_kind("float", 2), "big"),
        "float128_big": (Atom.from_kind("float", 16), "big"),
        "complex64_big": (Atom.from_kind("complex", 8), "big"),
        "complex256_little": (Atom.from_kind("complex", 32), "little"),
        "string": (Atom.from_kind("string", 7), "big"),
        "bool": (Atom.from_kind("bool"), "big"),
        "shaped": (Atom.from_kind("float", 4, shape=(3, 2)), "big"),
    }
    nested, _ = descr_from_dtype(np.dtype([("a", "<i2"), ("b", [("x", "<f4"), ("z", "<c16")]),
                                           ("s", "S2", (3,))]))
    spaced = Description(cols(a=("int", 1, 0), b=("float", 8, 8)))
    f = lib.H5Fcreate(str(path).encode(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
    try:
        for name, (atom, order) in named.items():
            with closing(tb.atom_to_hdf5_type(atom, order)) as t:
                assert lib.H5Tcommit2(f, name.encode(), t, 0, 0, 0) >= 0
        for name, desc in [("nested", nested), ("spaced", spaced)]:
            with closing(tb.create_nested_type(desc, "big")) as t:
                assert lib.H5Tcommit2(f, name.encode(), t, 0, 0, 0) >= 0
    finally:
        lib.H5Fclose(f)
    seen = run_peer("""
        import h5py

        def plain(dt):
            if dt.names:
                return ([(n, plain(dt.fields[n][0]), dt.fields[n][1]) for n in dt.names],
                        dt.itemsize)
            if dt.subdtype:
                return plain(dt.base), dt.shape
            return dt.str

        with h5py.File(args["path"], "r") as f:
            result = {k: plain(f[k].dtype) for k in f}
    """, path=str(path))
    assert seen == {
        "int32_big": ">i4", "uint16_little": "<u2", "float16_big": ">f2",
        "float128_big": ">f16", "complex64_big": ">c8", "complex256_little": "<c32",
        "string": "|S7", "bool": "|u1", "shaped": (">f4", (3, 2)),
        "nested": ([("a", ">i2", 0), ("b", ([("x", ">f4", 0), ("z", ">c16", 4)], 20), 2),
                    ("s", ("|S2", (3,)), 22)], 28),
        "spaced": ([("a", "|i1", 0), ("b", ">f8", 8)], 16),
    }


# --- stored through the package, read as stored -----------------------------------------------

class _Hvl(ctypes.Structure):
    _fields_ = [("len", ctypes.c_size_t), ("p", ctypes.c_void_p)]


def stored_rows(path, name, nrows):
    """The rows of a variable-length dataset as HDF5 reads them in the stored type itself:
    each row's bytes exactly as the file holds them."""
    with h5file(path) as f, dataset(f, name) as d, closing(lib.H5Dget_type(d)) as t, \
            closing(lib.H5Tget_super(t)) as base:
        size = lib.H5Tget_size(base)
        buf = (_Hvl * nrows)()
        assert lib.H5Dread(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, ctypes.addressof(buf)) >= 0
        rows = [ctypes.string_at(r.p, r.len * size) for r in buf]
        space = lib.H5Screate_simple(1, dims([nrows]), None)
        lib.H5Dvlen_reclaim(t, space, H5P_DEFAULT, ctypes.addressof(buf))
        lib.H5Sclose(space)
    return rows


@pytest.mark.parametrize("atom", [
    FloatAtom(8, shape=(2,)), ComplexAtom(16), ComplexAtom(8, shape=(2,)), IntAtom(4, shape=(3,)),
    FloatAtom(2, shape=(2,)), IntAtom(2),
], ids=repr)
@pytest.mark.parametrize("byteorder", ["big", "little"])
def test_rows_of_every_atom_are_stored_in_the_order_asked(h5path, atom, byteorder):
    """The memory type of a sequence carries the host's form at every level, so HDF5
    converts the rows into the stored order (a copy of the stored type would store the
    host's bytes under a big-endian label)."""
    base = atom.dtype.base
    rows = [(np.arange(3 * int(np.prod(atom.shape)), dtype=base) - 2).reshape((3,) + atom.shape),
            np.array([7], dtype=base).repeat(int(np.prod(atom.shape))).reshape((1,) + atom.shape)]
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", atom, byteorder=byteorder)
        for r in rows:
            v.append(r)
        assert [np.array_equal(a, b) for a, b in zip(v.read(), rows)] == [True, True]
    stored = base.newbyteorder(">" if byteorder == "big" else "<")
    assert stored_rows(h5path, "v", 2) == [r.astype(stored).tobytes() for r in rows]


def test_arrays_of_arrays_written_by_h5py_read_as_h5py_reads_them(tmp_path):
    path = tmp_path / "nested.h5"
    want = run_peer("""
        import h5py, numpy as np
        h5t = h5py.h5t
        cases = {  # scalar type, inner shape, outer shape, values, element shape
            "be_ints": (h5t.STD_I32BE, (3,), (2,), (np.arange(12) - 5).astype(">i4"), (2, 3)),
            "le_doubles": (h5t.IEEE_F64LE, (2, 2), (3,), np.linspace(-1, 1, 24), (3, 2, 2)),
            "be_shorts_3_levels": (h5t.array_create(h5t.STD_I16BE, (2,)), (1, 3), (2,),
                                   np.arange(24, dtype=">i2"), (2, 1, 3, 2)),
        }
        result = {}
        with h5py.File(args["path"], "w") as f:
            for name, (scalar, inner, outer, flat, shape) in cases.items():
                t = h5t.array_create(h5t.array_create(scalar, inner), outer)
                data = np.ascontiguousarray(flat.reshape((2,) + shape))
                ds = h5py.h5d.create(f.id, name.encode(), t, h5py.h5s.create_simple((2,)))
                ds.write(h5py.h5s.ALL, h5py.h5s.ALL, data, mtype=t)
                h5py.h5a.create(f.id, name.encode(), t, h5py.h5s.create_simple((2,))).write(data, mtype=t)
                result[name] = (f[name][...].tolist(), shape)
    """, path=str(path))
    with File(str(path)) as f:
        for name, (values, shape) in want.items():
            a = Array(f.root, name)
            assert a.atom.shape == shape and a.shape == (2,), name
            got = a.read()
            assert got.shape == (2,) + shape and got.tolist() == values, name
            assert f.root._v_attrs[name].tolist() == values, name


def test_record_attributes_with_padding_written_by_h5py(tmp_path):
    """Aligned records (as C code lays them out) keep their padding as stored, so they read
    like any other record attribute."""
    path = tmp_path / "padded.h5"
    want = run_peer("""
        import h5py, numpy as np
        inner = np.dtype({"names": ["x", "y"], "formats": [">f8", ("<i2", (2, 3))],
                          "offsets": [1, 11], "itemsize": 25})
        dtypes = {
            "aligned": np.dtype([("a", "u1"), ("b", "<f8"), ("c", "u1")], align=True),
            "nested": np.dtype({"names": ["a", "b", "z"], "formats": ["u1", inner, "<c8"],
                                "offsets": [0, 3, 29], "itemsize": 47}),
        }
        result = {}
        with h5py.File(args["path"], "w") as f:
            for name, dt in dtypes.items():
                v = np.zeros(3, dt)
                for field in dt.names:
                    if dt[field].names:
                        for sub in dt[field].names:
                            v[field][sub] = np.arange(v[field][sub].size).reshape(v[field][sub].shape) + 1
                    else:
                        v[field] = np.arange(3) + 5
                f.attrs[name] = v
                f.attrs["scalar_" + name] = v[1]
                result[name] = v
    """, path=str(path))

    def leaves(a):
        """(path, values) of every leaf field."""
        if a.dtype.names is None:
            return [("", a.tolist())]
        return [(f"{n}/{p}", v) for n in a.dtype.names for p, v in leaves(a[n])]

    def layout(dt):
        """Offsets and sizes of every field, at every level, and the record size."""
        return dt.itemsize, [(n, dt.fields[n][1], layout(dt.fields[n][0])) for n in dt.names or ()]

    with File(str(path)) as f:
        for name, values in want.items():
            got = f.root._v_attrs[name]
            assert layout(got.dtype) == layout(values.dtype) and leaves(got) == leaves(values), name
            scalar = f.root._v_attrs["scalar_" + name]
            assert leaves(np.asarray(scalar)) == leaves(values[1]), name


def test_integers_of_any_precision_and_offset_read_as_h5py_reads_them(tmp_path):
    """Integers with fewer significant bits than their size (12-bit samples in 16 bits, a
    24-bit field at bit 8 of a word) come back as their values, in datasets and attributes."""
    path = tmp_path / "bits.h5"
    want = run_peer("""
        import h5py, numpy as np
        h5t = h5py.h5t
        cases = {  # stored type, precision, offset, values
            "s12": (h5t.STD_I16LE, 12, 0, np.array([1, -2, 2047, -2048], "<i2")),
            "u24_at_8": (h5t.STD_U32BE, 24, 8, np.array([1, 2, 0xFFFFFF, 0], "<u4")),
            "s20_at_4": (h5t.STD_I32LE, 20, 4, np.array([-1, 5, -(2**19), 2**19 - 1], "<i4")),
        }
        result = {}
        with h5py.File(args["path"], "w") as f:
            for name, (base, precision, offset, values) in cases.items():
                t = base.copy()
                t.set_precision(precision)
                t.set_offset(offset)
                space = h5py.h5s.create_simple(values.shape)
                # written from the host's integers: HDF5 converts them into the stored bits
                h5py.h5d.create(f.id, name.encode(), t, space).write(h5py.h5s.ALL, h5py.h5s.ALL, values)
                h5py.h5a.create(f.id, name.encode(), t, space).write(values)
                result[name] = (f[name][...].tolist(), f.attrs[name].tolist())
    """, path=str(path))
    with File(str(path)) as f:
        for name, (values, attr_values) in want.items():
            assert values == attr_values, name
            assert Array(f.root, name).read().tolist() == values, name
            assert f.root._v_attrs[name].tolist() == values, name


def test_floats_of_other_formats_read_as_their_values(tmp_path):
    """Floats stored in another format of the same size (bfloat16's 8-bit exponent, IEEE
    quad precision, a half float in the other byte order) are converted into the NumPy
    float of that size, in datasets and attributes."""
    path = tmp_path / "floats.h5"
    values = [1.5, -2.25, 3.0, 0.0078125]
    run_peer("""
        import h5py, numpy as np
        h5t = h5py.h5t

        def fmt(base, size, fields, ebias, precision=None):
            t = base.copy()
            if size > t.get_size():
                t.set_size(size)
                t.set_precision(precision)
            t.set_fields(*fields)
            t.set_size(size)
            t.set_ebias(ebias)
            return t

        types = {
            "bfloat16": fmt(h5t.IEEE_F32LE, 2, (15, 7, 8, 0, 7), 127),
            "half_be": fmt(h5t.IEEE_F32BE, 2, (15, 10, 5, 0, 10), 15),
            "quad": fmt(h5t.IEEE_F64LE, 16, (127, 112, 15, 0, 112), 16383, precision=128),
        }
        v = np.array(args["values"], "f8")
        with h5py.File(args["path"], "w") as f:
            for name, t in types.items():
                space = h5py.h5s.create_simple(v.shape)
                h5py.h5d.create(f.id, name.encode(), t, space).write(h5py.h5s.ALL, h5py.h5s.ALL, v)
                h5py.h5a.create(f.id, name.encode(), t, space).write(v)
    """, path=str(path), values=values)
    with File(str(path)) as f:
        for name in ("bfloat16", "half_be", "quad"):
            assert Array(f.root, name).read().tolist() == values, name
            assert f.root._v_attrs[name].tolist() == values, name


@pytest.mark.parametrize("order", [">", "<"])
def test_table_columns_of_arrays_of_complex_numbers_read_as_h5py_reads_them(tmp_path, order):
    from arborix.table import Table
    path = tmp_path / "table.h5"
    want = run_peer("""
        import h5py, numpy as np
        o = args["order"]
        dt = np.dtype([("x", o + "f8"), ("z", o + "c8", (2,)), ("w", o + "c16", (2, 2))])
        v = np.zeros(3, dt)
        v["x"] = [1, 2, 3]
        v["z"] = [[1j, 2], [3, 4j], [-5, 6 + 1j]]
        v["w"] = np.arange(12).reshape(3, 2, 2) * (1 - 2j)
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("t", data=v, chunks=(2,), maxshape=(None,))
            result = {n: f["t"][n].tolist() for n in dt.names}
    """, path=str(path), order=order)
    with File(str(path)) as f:
        got = Table(f.root, "t").read()
        assert {n: got[n].tolist() for n in want} == want


def test_table_columns_of_arrays_of_arrays_read_as_h5py_reads_them(tmp_path):
    from arborix.table import Table
    path = tmp_path / "table.h5"
    want = run_peer("""
        import h5py, numpy as np
        h5t = h5py.h5t
        aa = h5t.array_create(h5t.array_create(h5t.STD_I16BE, (3,)), (2,))
        stored = h5t.create(h5t.COMPOUND, 16)
        stored.insert(b"a", 0, h5t.STD_I32LE)
        stored.insert(b"m", 4, aa)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((2,))
        v = np.zeros(3, [("a", "<i4"), ("m", ">i2", (2, 3))])
        v["a"] = [1, 2, 3]
        v["m"] = (np.arange(18).reshape(3, 2, 3) - 9).astype(">i2")
        with h5py.File(args["path"], "w") as f:
            space = h5py.h5s.create_simple((3,), (h5py.h5s.UNLIMITED,))
            h5py.h5d.create(f.id, b"t", stored, space, dcpl=dcpl).write(h5py.h5s.ALL, h5py.h5s.ALL, v, mtype=stored)
            result = {n: f["t"][n].tolist() for n in ("a", "m")}
    """, path=str(path))
    with File(str(path)) as f:
        t = Table(f.root, "t")
        assert t.description._v_colobjects["m"].shape == (2, 3)
        got = t.read()
        assert {n: got[n].tolist() for n in want} == want
