"""toolbelt's table of native functions: publication, binding from another module, and the
four functions called through the published pointers."""
import ctypes

import numpy as np
import pytest

import arborix.toolbelt as tb
import h5types as ht
from h5lib import H5F_ACC_RDONLY, H5P_DEFAULT, H5S_ALL, lib
from fresh import run_fresh
from h5types import closing, copy
from peers import run_peer

SIGNATURES = {
    "cstr_to_pystr": "PyObject *(char const *)",
    "get_native_type": "hid_t (hid_t)",
    "malloc_dims": "hsize_t *(PyObject *)",
    "load_reference": "int (hid_t, hobj_ref_t *, size_t, PyArrayObject *)",
}
TABLE = "__ax_natives__"

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]


def native(name, restype, *argtypes, gil=True):
    """The published function as a ctypes callable (PYFUNCTYPE keeps the interpreter lock
    and raises the exception the function leaves set)."""
    ptr = _get_pointer(getattr(tb, TABLE)[name], SIGNATURES[name].encode())
    proto = ctypes.PYFUNCTYPE if gil else ctypes.CFUNCTYPE
    return proto(restype, *argtypes)(ptr)


cstr_to_pystr = native("cstr_to_pystr", ctypes.py_object, ctypes.c_char_p)
_malloc_dims = native("malloc_dims", ctypes.c_void_p, ctypes.py_object)
# may run without the interpreter lock
get_native_type = native("get_native_type", ctypes.c_int64, ctypes.c_int64, gil=False)
load_reference = native("load_reference", ctypes.c_int, ctypes.c_int64, ctypes.c_void_p,
                        ctypes.c_size_t, ctypes.py_object)


def malloc_dims(seq, n):
    p = _malloc_dims(seq)
    if not p:
        return None
    try:
        return tuple((ctypes.c_uint64 * n).from_address(p))
    finally:
        _libc.free(p)


def test_the_table_holds_the_four_functions_under_their_signatures():
    table = getattr(tb, TABLE)
    assert sorted(table) == sorted(SIGNATURES)
    for name, sig in SIGNATURES.items():
        assert _get_pointer(table[name], sig.encode())


# --- binding from a second module -----------------------------------------------------------

@pytest.fixture(scope="module")
def probe():
    return pytest.importorskip("_natives_probe")


def test_binding_from_another_module(probe):
    for name, sig in SIGNATURES.items():
        assert probe.bind("toolbelt", name, sig) is True
    assert probe.cstr_to_pystr("naïve".encode()) == "naïve"
    assert probe.malloc_dims((3, 4)) == (3, 4)


def test_binding_failures_name_the_module_and_function(probe):
    with pytest.raises(ImportError) as e:
        probe.bind("toolbelt", "no_such_function", "int (void)")
    assert "arborix.toolbelt" in str(e.value) and "no_such_function" in str(e.value)
    with pytest.raises(TypeError) as e:
        probe.bind("toolbelt", "get_native_type", "hid_t (hid_t, int)")
    text = str(e.value)
    assert "arborix.toolbelt" in text and "get_native_type" in text
    assert "hid_t (hid_t, int)" in text and "hid_t (hid_t)" in text
    with pytest.raises(AttributeError):
        probe.bind("_codec_blocksort", "cstr_to_pystr", SIGNATURES["cstr_to_pystr"])


# --- cstr_to_pystr and malloc_dims ----------------------------------------------------------

def test_cstr_to_pystr():
    assert cstr_to_pystr(b"") == ""
    assert cstr_to_pystr("température".encode()) == "température"
    with pytest.raises(UnicodeDecodeError):
        cstr_to_pystr(b"\xff\xfe")


@pytest.mark.parametrize("seq,expected", [
    ([], None),
    ((3, 4), (3, 4)),
    ([np.int64(7), 2**64 - 1], (7, 2**64 - 1)),
    ([2, -1], (OverflowError, "can't convert negative value to hsize_t")),
    ([2**64], (OverflowError, "value too large to convert to hsize_t")),
    (["3"], (TypeError, "an integer is required")),
    (5, (TypeError, "object of type 'int' has no len()")),
])
def test_malloc_dims(seq, expected):
    try:
        got = malloc_dims(seq, len(seq) if hasattr(seq, "__len__") else 0)
    except Exception as e:  # noqa: BLE001
        got = type(e), str(e)
    assert got == expected


# --- get_native_type ------------------------------------------------------------------------

def native_cases():
    def half_le():
        return ht.half("H5T_IEEE_F32LE")

    def array_be():
        return ht.array_of(copy("H5T_IEEE_F64BE"), (3, 2))

    def vlen_be_float():
        return lib.H5Tvlen_create(copy("H5T_IEEE_F32BE"))

    def vlen_be_short():
        return lib.H5Tvlen_create(copy("H5T_STD_I16BE"))

    def rec():
        return ht.compound(12, [("a", 0, copy("H5T_STD_I32BE")), ("b", 4, copy("H5T_IEEE_F64BE"))])

    def cplx_be():
        f = copy("H5T_IEEE_F64BE")
        return ht.compound(16, [("r", 0, f), ("i", 8, f)])

    native_int = ht.describe(ht.predefined("H5T_NATIVE_INT"))
    native_double = ht.describe(ht.predefined("H5T_NATIVE_DOUBLE"))
    native_half = {"class": ht.FLOAT, "size": 2, "order": ht.NATIVE_ORDER, "precision": 16}
    native_complex = {"class": ht.COMPOUND, "size": 16, "members": [
        ("r", 0, native_double), ("i", 8, native_double)]}
    return [
        ("int32-big", lambda: copy("H5T_STD_I32BE"), native_int),
        ("half-little", half_le, {"class": ht.FLOAT, "size": 2, "order": ht.NATIVE_ORDER,
                                  "precision": 16}),
        ("array-of-big-doubles", array_be, {"class": ht.ARRAY, "size": 48, "dims": (3, 2),
                                            "base": native_double}),
        ("vlen-of-big-floats", vlen_be_float, {"class": ht.VLEN, "size": 16,
                                               "base": ht.describe(ht.predefined("H5T_NATIVE_FLOAT"))}),
        ("vlen-of-big-shorts", vlen_be_short, {"class": ht.VLEN, "size": 16,
                                               "base": ht.describe(ht.predefined("H5T_NATIVE_SHORT"))}),
        ("record", rec, {"class": ht.COMPOUND, "size": 16, "members": [
            ("a", 0, native_int), ("b", 8, native_double)]}),
        ("string", lambda: ht.string(10), {"class": ht.STRING, "size": 10}),
        ("time-kept", lambda: copy("H5T_UNIX_D64BE"), {"class": ht.TIME, "size": 8, "order": ht.BE}),
        ("bitfield-kept", lambda: copy("H5T_STD_B16BE"), {"class": ht.BITFIELD, "size": 2,
                                                          "order": ht.BE}),
        ("reference-kept", lambda: copy("H5T_STD_REF_OBJ"), {"class": ht.REFERENCE, "size": 8}),
        # Sequences and arrays of anything that has a native form get it at every level: a
        # copy of the stored type would move the host's bytes as if they were in its order.
        ("vlen-of-array-of-big-doubles", lambda: lib.H5Tvlen_create(array_be()),
         {"class": ht.VLEN, "size": 16, "base": {"class": ht.ARRAY, "size": 48, "dims": (3, 2),
                                                  "base": native_double}}),
        ("array-of-array-of-big-ints",
         lambda: ht.array_of(ht.array_of(copy("H5T_STD_I32BE"), (3,)), (2,)),
         {"class": ht.ARRAY, "size": 24, "dims": (2,),
          "base": {"class": ht.ARRAY, "size": 12, "dims": (3,), "base": native_int}}),
        ("vlen-of-big-complex", lambda: lib.H5Tvlen_create(cplx_be()),
         {"class": ht.VLEN, "size": 16, "base": native_complex}),
        ("array-of-big-complex", lambda: ht.array_of(cplx_be(), (2,)),
         {"class": ht.ARRAY, "size": 32, "dims": (2,), "base": native_complex}),
        ("vlen-of-array-of-halves", lambda: lib.H5Tvlen_create(ht.array_of(ht.half("H5T_IEEE_F32BE"), (2,))),
         {"class": ht.VLEN, "size": 16, "base": {"class": ht.ARRAY, "size": 4, "dims": (2,),
                                                  "base": native_half}}),
        ("vlen-of-strings-kept", lambda: lib.H5Tvlen_create(ht.string(3)),
         {"class": ht.VLEN, "size": 16, "base": {"class": ht.STRING, "size": 3}}),
    ]


@pytest.mark.parametrize("build,expected", [c[1:] for c in native_cases()],
                         ids=[c[0] for c in native_cases()])
def test_get_native_type(build, expected):
    with closing(build()) as t, closing(get_native_type(t)) as n:
        assert n != t and ht.describe(n) == expected


def test_get_native_type_of_an_enum_keeps_members():
    with closing(ht.enum(copy("H5T_STD_I16BE"), [("x", 1), ("y", -300)])) as e:
        with closing(get_native_type(e)) as n:
            d = ht.describe(n)
    assert d["members"] == [("x", 1), ("y", -300)] and d["base"]["order"] == ht.NATIVE_ORDER


# --- load_reference -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def reffile(tmp_path_factory):
    path = tmp_path_factory.mktemp("refs") / "refs.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            a = f.create_dataset("a", data=np.arange(15, dtype="<i4").reshape(5, 3),
                                 maxshape=(None, 3), chunks=(2, 3))
            b = f.create_dataset("b", data=np.arange(15, dtype=">f8").reshape(5, 3) / 2)
            s = f.create_dataset("s", data=np.float32(2.5))
            c = f.create_dataset("c", data=np.arange(6, dtype="u1").reshape(3, 2),
                                 maxshape=(3, None), chunks=(3, 1))
            t = f.create_dataset("t", data=np.array([b"ab", b"cde"]))
            e = f.create_dataset("empty", shape=(0, 3), maxshape=(None, 3), dtype="i2")
            g = f.create_group("g")
            ref = h5py.ref_dtype
            f.create_dataset("flat", data=[a.ref, b.ref, s.ref, c.ref, t.ref, e.ref], dtype=ref)
            f.create_dataset("grid", data=[[a.ref, s.ref], [b.ref, a.ref]], dtype=ref)
            f.create_dataset("to_group", data=[a.ref, g.ref], dtype=ref)
            inner = f.create_dataset("inner", data=[s.ref, a.ref], dtype=ref)
            f.create_dataset("outer", data=[inner.ref], dtype=ref)
            me = f.create_dataset("self", shape=(1,), dtype=ref)
            me[0] = me.ref
            la = f.create_dataset("loop_a", shape=(1,), dtype=ref)
            lb = f.create_dataset("loop_b", data=[la.ref], dtype=ref)
            la[0] = lb.ref
            f.create_dataset("via_loop", data=[s.ref, la.ref], dtype=ref)
            en = f.create_dataset("enum", shape=(2,), dtype=h5py.enum_dtype({"x": 0}, basetype="i1"))
            f.create_dataset("to_enum", data=[en.ref], dtype=ref)
            bits = h5py.h5d.create(f.id, b"bits", h5py.h5t.STD_B16LE, h5py.h5s.create_simple((4,)))
            f.create_dataset("to_bits", data=[f["bits"].ref], dtype=ref)
            # arrays of records: references, and bitfields wider than the bool they map to
            for name, first, first_type in [("recs_ref", "r", h5py.h5t.STD_REF_OBJ),
                                            ("recs_bits", "b", h5py.h5t.STD_B16LE)]:
                rec = h5py.h5t.create(h5py.h5t.COMPOUND, 12)
                rec.insert(first.encode(), 0, first_type)
                rec.insert(b"n", 8, h5py.h5t.STD_I32LE)
                h5py.h5d.create(f.id, name.encode(), h5py.h5t.array_create(rec, (2,)),
                                h5py.h5s.create_simple((3,)))
                f.create_dataset("to_" + name, data=[f[name].ref], dtype=ref)
            null = f.create_dataset("null", data=h5py.Empty("<f4"))
            cbe = f.create_dataset("cbe", data=np.array([1 + 2j, -3j], ">c16"))
            aa_type = h5py.h5t.array_create(h5py.h5t.array_create(h5py.h5t.STD_I16BE, (3,)), (2,))
            aa = h5py.h5d.create(f.id, b"aa", aa_type, h5py.h5s.create_simple((2,)))
            aa.write(h5py.h5s.ALL, h5py.h5s.ALL, (np.arange(12).reshape(2, 2, 3) - 6).astype(">i2"),
                     mtype=aa_type)
            f.create_dataset("more", data=[null.ref, cbe.ref, f["aa"].ref], dtype=ref)
    """, path=str(path))
    return path


lib.H5Dread.argtypes = [ctypes.c_int64] * 5 + [ctypes.c_void_p]
lib.H5Fget_obj_count.restype = ctypes.c_ssize_t
lib.H5Fget_obj_count.argtypes = [ctypes.c_int64, ctypes.c_uint]
H5F_OBJ_DATASET = 0x0002


class Refs:
    """An open file, a dataset of references in it and its references read raw."""

    def __init__(self, path, name):
        self.file = lib.H5Fopen(str(path).encode(), H5F_ACC_RDONLY, H5P_DEFAULT)
        self.dset = lib.H5Dopen2(self.file, name.encode(), H5P_DEFAULT)
        space = lib.H5Dget_space(self.dset)
        n = lib.H5Sget_simple_extent_npoints(space)
        lib.H5Sclose(space)
        self.refs = np.zeros(n, dtype=np.uint64)
        assert lib.H5Dread(self.dset, ht.predefined("H5T_STD_REF_OBJ"), H5S_ALL, H5S_ALL,
                           H5P_DEFAULT, self.refs.ctypes.data) >= 0

    def load(self, nparr, item_size=8, refbuf=True):
        return load_reference(self.dset, self.refs.ctypes.data if refbuf else None, item_size, nparr)

    def open_datasets(self):
        return lib.H5Fget_obj_count(self.file, H5F_OBJ_DATASET)

    def close(self):
        lib.H5Dclose(self.dset)
        lib.H5Fclose(self.file)


for _name, _res, _args in [("H5Dget_space", ctypes.c_int64, [ctypes.c_int64]),
                           ("H5Sget_simple_extent_npoints", ctypes.c_int64, [ctypes.c_int64])]:
    getattr(lib, _name).restype, getattr(lib, _name).argtypes = _res, _args


@pytest.fixture
def refs(reffile):
    opened = []

    def open_refs(name):
        r = Refs(reffile, name)
        opened.append(r)
        return r

    yield open_refs
    try:
        for r in opened:  # only the datasets of references themselves (one file)
            assert r.open_datasets() == len(opened)
    finally:
        for r in opened:
            r.close()


A = np.arange(15, dtype=np.int32).reshape(5, 3)
B = np.arange(15, dtype=np.float64).reshape(5, 3) / 2


def test_each_reference_becomes_a_one_item_list_holding_the_array(refs):
    r = refs("flat")
    out = np.empty(6, dtype=object)
    assert r.load(out) == 0
    assert all(type(x) is list and len(x) == 1 for x in out)
    a, b, s, c, t, e = (x[0] for x in out)
    # read along the unlimited dimension, or the last one: the same whole array
    assert a.dtype == np.int32 and np.array_equal(a, A)
    assert b.dtype == np.float64 and np.array_equal(b, B)
    assert s.shape == () and s.dtype == np.float32 and s[()] == 2.5
    assert np.array_equal(c, np.arange(6, dtype=np.uint8).reshape(3, 2))
    assert t.tolist() == [b"ab", b"cde"]
    assert e.shape == (0, 3) and e.dtype == np.int16


def test_references_to_datasets_of_other_shapes_and_orders(refs):
    r = refs("more")
    out = np.empty(3, dtype=object)
    assert r.load(out) == 0
    null, cbe, aa = (x[0] for x in out)
    # a null dataspace holds no element, not even a scalar's
    assert null.shape == (0,) and null.dtype == np.float32
    assert cbe.tolist() == [1 + 2j, -3j]
    assert aa.shape == (2, 2, 3) and aa.tolist() == (np.arange(12).reshape(2, 2, 3) - 6).tolist()


def test_references_fill_element_i_of_a_two_dimensional_array(refs):
    r = refs("grid")
    out = np.empty((2, 2), dtype=object)
    assert r.load(out) == 0
    assert np.array_equal(out[0, 0][0], A) and out[0, 1][0][()] == 2.5
    assert np.array_equal(out[1, 0][0], B) and np.array_equal(out[1, 1][0], A)
    # a non-contiguous view is filled in place, in C order
    wide = np.empty((2, 4), dtype=object)
    assert r.load(wide[:, ::2]) == 0
    assert np.array_equal(wide[1, 2][0], A) and wide[0, 1] is None


def test_references_to_datasets_of_references_recurse(refs):
    r = refs("outer")
    out = np.empty(1, dtype=object)
    assert r.load(out) == 0
    inner = out[0][0]
    assert inner.dtype == object and inner.shape == (2,)
    assert inner[0][0][()] == 2.5 and np.array_equal(inner[1][0], A)


@pytest.mark.parametrize("name", ["self", "loop_a", "via_loop"])
def test_a_chain_of_references_leading_back_is_refused(refs, name):
    r = refs(name)
    out = np.empty(len(r.refs), dtype=object)
    with pytest.raises(ValueError, match="leads back to a dataset of references"):
        r.load(out)


def test_load_reference_failures(refs):
    r = refs("to_group")
    out = np.empty(2, dtype=object)
    with pytest.raises(ValueError, match="^Invalid reference type 2 8$"):
        r.load(out)
    assert np.array_equal(out[0][0], A) and out[1] is None  # loaded elements stay
    with pytest.raises(ValueError, match="^Invalid reference type 2 16$"):
        r.load(np.empty(2, dtype=object), item_size=16)
    with pytest.raises(ValueError, match="^Invalid reference buffer$"):
        r.load(out, refbuf=False)
    assert r.load(np.empty(0, dtype=object)) == 0
    with pytest.raises(TypeError):
        r.load(np.empty(2, dtype=np.int64))
    # filled item by item through its strides: any layout is fine
    spaced = np.full(12, None, dtype=object)
    assert refs("flat").load(spaced[::2]) == 0
    assert np.array_equal(spaced[0][0], A) and spaced[1] is None
    frozen = np.full(2, None, dtype=object)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="^nparr is read-only$"):
        r.load(frozen)
    assert frozen.tolist() == [None, None]
    # an element type without a plain NumPy form is refused by the type mapping
    with pytest.raises(TypeError, match="H5T_ENUM"):
        refs("to_enum").load(np.empty(1, dtype=object))
    # a 16-bit bitfield maps to a one-byte bool: refused rather than read past the array
    with pytest.raises(TypeError, match=r"^the elements of the referenced dataset \(2 bytes each\) "
                                        r"do not match the NumPy dtype bool$"):
        refs("to_bits").load(np.empty(1, dtype=object))
    # records are read whole: a reference inside one would come as raw bytes for an object,
    # a wide bitfield would spill into the next field
    with pytest.raises(TypeError, match="^the HDF5 class ``H5T_REFERENCE`` is not supported yet$"):
        refs("to_recs_ref").load(np.empty(1, dtype=object))
    with pytest.raises(TypeError, match=r"^the elements of the referenced dataset \(16 bytes each\) "
                                        r"do not match the NumPy dtype"):
        refs("to_recs_bits").load(np.empty(1, dtype=object))


def test_load_reference_through_a_bound_pointer(probe, refs):
    r = refs("flat")
    out = np.empty(6, dtype=object)
    assert probe.load_reference(r.dset, r.refs, 8, out) == 0
    assert np.array_equal(out[0][0], A)
    with pytest.raises(ValueError, match="^Invalid reference buffer$"):
        probe.load_reference(r.dset, None, 8, out)
    with closing(copy("H5T_STD_I32BE")) as t, closing(probe.get_native_type(t)) as n:
        assert ht.describe(n) == ht.describe(ht.predefined("H5T_NATIVE_INT"))


def test_without_numpy_float16_half_floats_map_to_hdf5s_native_float():
    out = run_fresh("""
        import ctypes, numpy
        ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
        del numpy.sctypeDict["float16"]
        import arborix.toolbelt as tb
        import h5types as ht
        get = ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.c_int64)(ctypes.pythonapi.PyCapsule_GetPointer(
            ctypes.py_object(tb.__ax_natives__["get_native_type"]), b"hid_t (hid_t)"))
        n = get(ht.half())
        print(ht.describe(n) == ht.describe(ht.predefined("H5T_NATIVE_FLOAT")))
    """)
    assert out.strip() == "True"
