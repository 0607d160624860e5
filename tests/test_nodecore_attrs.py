"""AttributeSet: values written here as h5py sees them, values h5py writes as read here."""
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from arborix import nodecore as nc
from arborix import toolbelt
from arborix.atom import Atom
from arborix.exceptions import DataTypeWarning, HDF5ExtError
from arborix.node import File
from h5lib import lib
from peers import run_peer

REC = np.dtype([("a", "i4"), ("b", "f8")])

# name, value written, h5py's view (type class, shape, value)
WRITTEN = [
    ("f64", np.float64(1.5), (np.float64(1.5), ())),
    ("i32arr", np.arange(3, dtype="i4"), (np.arange(3, dtype="i4"), (3,))),
    ("u8x2x2", np.arange(4, dtype="u8").reshape(2, 2), (np.arange(4, dtype="u8").reshape(2, 2), (2, 2))),
    ("be_i16", np.array([1, -2], dtype=">i2"), (np.array([1, -2], dtype="i2"), (2,))),
    ("bool", np.bool_(True), (np.True_, ())),
    ("bytes", np.bytes_(b"abc"), (np.bytes_(b"abc"), ())),
    ("cplx", np.complex128(1 + 2j), (np.complex128(1 + 2j), ())),
    ("rec", np.array([(1, 2.5), (3, 4.5)], dtype=REC), (np.array([(1, 2.5), (3, 4.5)], dtype=REC), (2,))),
    ("rec0", np.array((7, 0.5), dtype=REC)[()], (np.array((7, 0.5), dtype=REC)[()], ())),
    ("utf8", np.str_("héllo wörld"), (np.str_("héllo wörld"), ())),
    ("be_rec", np.array([(1, 2.5)], dtype=[("a", ">i4"), ("b", ">f8")]),
     (np.array([(1, 2.5)], dtype=REC), (1,))),
    ("be_rec0", np.array((-7, 0.25), dtype=[("a", ">i4"), ("b", ">f8")])[()],
     (np.array((-7, 0.25), dtype=REC)[()], ())),
    ("mixed_rec", np.array([((3, 4), 1.5)], dtype=[("n", [("x", ">i2"), ("y", "<u2")]), ("f", ">f4")]),
     (np.array([((3, 4), 1.5)], dtype=[("n", [("x", "i2"), ("y", "u2")]), ("f", "f4")]), (1,))),
]


def reread(path, names):
    return run_peer("""
        import h5py
        result = {}
        with h5py.File(args["p"], "r") as f:
            a = f["g"].attrs
            for n in args["names"]:
                v = a[n]
                if isinstance(v, h5py.Empty):  # h5py's own type must not cross the pipe
                    v = None
                result[n] = (v, a.get_id(n).shape, a.get_id(n).get_type().get_cset()
                             if a.get_id(n).get_type().get_class() == h5py.h5t.STRING else None)
    """, p=str(path), names=names)


def test_written_values_in_h5py(h5path):
    with File(str(h5path), "w") as f:
        a = f.root.create_group("g")._v_attrs
        for name, value, _ in WRITTEN:
            a[name] = value
        a["pyint"] = 42
        a["pystr"] = "text"
        a["uarr"] = np.array(["a", "b"])
        a["when"] = np.datetime64("2020-01-02")
        a["empty"] = np.str_("")
        back = {name: a[name] for name, _, _ in WRITTEN}
        assert a._f_list()[:len(WRITTEN)] == [n for n, _, _ in WRITTEN]
    seen = reread(h5path, [n for n, _, _ in WRITTEN] + ["pyint", "pystr", "uarr", "when", "empty"])
    for name, value, (expect, shape) in WRITTEN:
        got, got_shape, cset = seen[name]
        if cset == 1:  # h5py hands fixed-length UTF-8 back undecoded
            got = got.decode()
        assert got_shape == shape, name
        assert np.array_equal(np.asarray(got), np.asarray(expect)), name
        # Read back here: the same values, dtypes and kinds.
        assert type(back[name]) is type(expect) or isinstance(back[name], np.ndarray), name
        assert np.array_equal(np.asarray(back[name]), np.asarray(expect)), name
    assert seen["utf8"][2] == 1 and seen["bytes"][2] == 0
    # Everything else is a protocol-0 pickle in an ASCII string, never unpickled on reading.
    for name, obj in [("pyint", 42), ("pystr", "text")]:
        raw, shape, cset = seen[name]
        assert shape == () and cset == 0 and pickle.loads(raw) == obj
    assert pickle.loads(seen["uarr"][0]).tolist() == ["a", "b"]
    assert pickle.loads(seen["when"][0]) == np.array(np.datetime64("2020-01-02"))
    assert seen["empty"][1] is None  # a null dataspace


def test_read_returns_pickles_as_bytes(h5path):
    with File(str(h5path), "w") as f:
        a = f.root.create_group("g")._v_attrs
        a["obj"] = {"k": [1, 2]}
        v = a["obj"]
        assert type(v) is np.bytes_ and pickle.loads(v) == {"k": [1, 2]}
        a["obj"] = np.int8(3)  # replaced, with another type
        assert a["obj"] == 3 and a["obj"].dtype == np.int8
        a["e"] = np.str_("")
        assert type(a["e"]) is np.str_ and a["e"] == ""
        del a["obj"]
        assert "obj" not in a
        with pytest.raises(HDF5ExtError, match="Attribute 'obj' exists in node 'g', but cannot be deleted."):
            del a["obj"]
        with pytest.raises(HDF5ExtError, match="Can't get type info on attribute obj in node g."):
            a["obj"]
        with pytest.raises(AttributeError):
            a._g_getattr(a._v_node, b"bytes-name")
        assert f.root._v_attrs._f_list() == []


H5PY_ATTRS = """
import h5py, numpy as np
from h5py import h5t, h5s, h5a
def raw(obj, name, tid, data, space=None):
    sp = h5s.create(h5s.SCALAR) if space is None else h5s.create_simple(space)
    h5a.create(obj.id, name.encode(), tid, sp).write(np.ascontiguousarray(data), mtype=tid)
with h5py.File(args["p"], "w") as f:
    g = f.create_group("g")
    a = g.attrs
    a["i16be"] = np.array(-300, dtype=">i2")
    a["u16"] = np.array(65000, dtype="<u2")
    a["f64be"] = np.array(-2.75, dtype=">f8")
    a["f32be_arr"] = np.array([1.5, 2.5, -3.0], dtype=">f4")
    a["i64be_2d"] = np.arange(6, dtype=">i8").reshape(2, 3)
    a["cplx_be"] = np.array(1 - 1j, dtype=">c16")
    a["rec_be"] = np.array([(1, 2.0)], dtype=[("x", ">i4"), ("y", ">f8")])
    a["rec0"] = np.array((5, 6.0), dtype=[("x", "<i2"), ("y", "<f4")])
    a["vstr"] = "väriable"
    a["vbytes"] = np.array(b"ascii", dtype=h5py.string_dtype("ascii"))
    a["vstr_arr"] = np.array(["a", "bc", "déf"], dtype=h5py.string_dtype())
    a["vbytes_arr"] = np.array([b"x", b"yz"], dtype=h5py.string_dtype("ascii"))
    a.create("fix_ascii", data=np.array(b"abc", dtype="S6"))
    t = h5t.C_S1.copy(); t.set_size(6); t.set_cset(h5t.CSET_UTF8); t.set_strpad(h5t.STR_NULLPAD)
    raw(g, "fix_utf8", t, np.array(b"abc", dtype="S6"))
    a["empty_bytes"] = h5py.Empty("S1")
    raw(g, "arrtype", h5t.array_create(h5t.STD_I32LE, (3,)), np.arange(6, dtype="i4").reshape(2, 3), (2,))
    raw(g, "bits8", h5t.STD_B8LE.copy(), np.array(1, dtype="u1"))
    raw(g, "bits16", h5t.STD_B16BE.copy(), np.array(0x0102, dtype=">u2"))
    a.create("enum", data=np.int8(1), dtype=h5py.enum_dtype({"a": 0, "b": 1}, basetype="i1"))
    a["opaque"] = np.void(b"\\x01\\x02")
    i3 = h5t.STD_I32LE.copy(); i3.set_size(3)
    raw(g, "int24", i3, np.frombuffer(b"\\x01\\x02\\x03", "u1"))
    raw(g, "unixtime", h5t.UNIX_D32LE, np.array(7, dtype="<i4"))
    q = h5t.IEEE_F64LE.copy(); q.set_size(16); q.set_precision(128)   # IEEE binary128
    q.set_fields(127, 112, 15, 0, 112); q.set_ebias(16383)
    q15 = ((0x3FFF << 112) | (1 << 111)).to_bytes(16, "little")       # 1.5
    raw(g, "quad", q, np.frombuffer(q15, "u1"))
    raw(g, "quad_arr", q, np.frombuffer(q15 * 2, "u1"), (2,))
    vs = h5t.py_create(h5py.string_dtype(), logical=True)
    h5a.create(g.id, b"unwritten", vs, h5s.create(h5s.SCALAR))
    h5a.create(g.id, b"unwritten_arr", vs, h5s.create_simple((2,)))
"""

READ_CASES = [
    ("i16be", np.int16(-300)),
    ("u16", np.uint16(65000)),
    ("f64be", np.float64(-2.75)),
    ("f32be_arr", np.array([1.5, 2.5, -3.0], dtype="f4")),
    ("i64be_2d", np.arange(6, dtype="i8").reshape(2, 3)),
    ("cplx_be", np.complex128(1 - 1j)),
    ("rec_be", np.array([(1, 2.0)], dtype=[("x", "i4"), ("y", "f8")])),
    ("rec0", np.array((5, 6.0), dtype=[("x", "i2"), ("y", "f4")])[()]),
    ("vstr", np.str_("väriable")),
    ("vbytes", np.bytes_(b"ascii")),
    ("vstr_arr", np.array(["a", "bc", "déf"], dtype=object)),
    ("vbytes_arr", np.array([b"x", b"yz"], dtype=object)),
    ("fix_ascii", np.bytes_(b"abc")),
    ("fix_utf8", np.str_("abc\0\0\0")),
    ("empty_bytes", np.bytes_(b"")),
    ("arrtype", np.arange(6, dtype="i4").reshape(2, 3)),
    ("bits8", np.True_),
    ("quad", np.longdouble(1.5)),              # converted to the host's long double
    ("quad_arr", np.array([1.5, 1.5], dtype=np.longdouble)),
    ("unwritten", np.str_("")),
    ("unwritten_arr", np.array(["", ""], dtype=object)),
]


@pytest.fixture(scope="module")
def h5py_attrs(tmp_path_factory):
    path = tmp_path_factory.mktemp("attrs") / "attrs.h5"
    run_peer(H5PY_ATTRS, p=str(path))
    return str(path)


@pytest.mark.parametrize("name,expect", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_h5py_attributes_read_here(h5py_attrs, name, expect):
    with File(h5py_attrs, "r") as f:
        got = f.root.open_group("g")._v_attrs[name]
    assert type(got) is type(expect)
    if isinstance(expect, np.ndarray):
        assert got.dtype == expect.dtype and got.shape == expect.shape
        assert got.tolist() == expect.tolist()
    else:
        assert got == expect
        if hasattr(expect, "dtype"):
            assert got.dtype == expect.dtype


NULL_CASES = [
    ("f8", np.empty(0, "f8")),
    ("i2be", np.empty(0, "i2")),
    ("rec", np.empty(0, [("x", "i4"), ("y", "f8")])),
    ("arrtype", np.empty((0, 3), "i4")),
]


@pytest.fixture(scope="module")
def null_attrs(tmp_path_factory):
    path = tmp_path_factory.mktemp("attrs") / "null.h5"
    run_peer("""
        import h5py, numpy as np
        from h5py import h5a, h5s, h5t
        with h5py.File(args["p"], "w") as f:
            a = f.attrs
            a["f8"] = h5py.Empty("f8")
            a["i2be"] = h5py.Empty(">i2")
            a["rec"] = h5py.Empty(np.dtype([("x", "<i4"), ("y", "<f8")]))
            h5a.create(f.id, b"arrtype", h5t.array_create(h5t.STD_I32LE, (3,)), h5s.create(h5s.NULL))
    """, p=str(path))
    return str(path)


@pytest.mark.parametrize("name,expect", NULL_CASES, ids=[c[0] for c in NULL_CASES])
def test_null_dataspace_reads_as_an_empty_array(null_attrs, name, expect):
    # A null dataspace holds no value: an empty array of the type, never a scalar read from
    # nothing.
    with File(null_attrs, "r") as f:
        got = f.root._v_attrs[name]
    assert type(got) is np.ndarray and got.dtype == expect.dtype and got.shape == expect.shape


@pytest.mark.parametrize("name,cls", [("bits16", 4), ("enum", 8), ("opaque", 5), ("int24", 0),
                                      ("unixtime", 2)])
def test_unsupported_attributes(h5py_attrs, name, cls):
    with File(h5py_attrs, "r") as f:
        a = f.root.open_group("g")._v_attrs
        for _ in range(2):
            with pytest.warns(DataTypeWarning, match=f"Unsupported type for attribute '{name}' in node 'g'. "
                                                     f"Offending HDF5 class: {cls}$"):
                assert a[name] is None
        assert a._v_unimplemented == [name, name]


def test_list_in_creation_order(h5py_attrs):
    with File(h5py_attrs, "r") as f:
        names = f.root.open_group("g")._v_attrs._f_list()
    assert names[:3] == ["i16be", "u16", "f64be"] and len(names) == 26


def test_set_failure_message(h5path):
    with File(str(h5path), "w") as f:
        g = f.root.create_group("g")
        f.close()
        a = g._v_attrs
        with pytest.raises(HDF5ExtError, match="Can't set attribute 'x' in node:\n .*\\."):
            a["x"] = np.int32(1)
        with pytest.raises(HDF5ExtError, match="Can't set attribute 'y' in node:\n "):
            a["y"] = "pickled"


def test_failed_record_conversion_closes_the_nested_type(h5path, monkeypatch):
    made = []

    def nested(descr, byteorder):
        made.append(toolbelt.atom_to_hdf5_type(Atom.from_dtype(np.dtype("i4")), byteorder))
        return made[-1]

    monkeypatch.setattr(nc, "create_nested_type", nested)
    monkeypatch.setattr(nc, "descr_from_dtype",
                        lambda dtype, axparams: (SimpleNamespace(_v_dtype="no such dtype"), "<"))
    with File(str(h5path), "w") as f:
        a = f.root.create_group("g")._v_attrs
        with pytest.raises(TypeError, match="no such dtype"):
            a["rec"] = np.zeros(2, dtype=REC)
        assert "rec" not in a
    assert len(made) == 1 and lib.H5Iis_valid(made[0]) <= 0


# HDF5 would take each name up to its NUL, that is "kept", and act on that attribute.
@pytest.mark.parametrize("call", [
    lambda a: a.__setitem__("kept\0x", np.int32(2)),
    lambda a: a.__getitem__("kept\0x"),
    lambda a: a.__delitem__("kept\0x"),
], ids=["set", "get", "remove"])
def test_names_with_a_nul_are_refused(h5path, call):
    with File(str(h5path), "w") as f:
        a = f.root.create_group("g")._v_attrs
        a["kept"] = np.int32(1)
        with pytest.raises(ValueError, match="embedded null byte"):
            call(a)
    assert reread(h5path, ["kept"])["kept"][0] == 1


# Values too large for an attribute in the object header: HDF5 refuses to create them.
REFUSED = [
    ("array", np.zeros(20000)),
    ("text", np.str_("x" * 70000)),
    ("pickled", "x" * 70000),
    ("records", np.zeros(1, dtype=[("a", "f8", (9000,))])),
]


@pytest.mark.parametrize("value", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_refused_replacement_keeps_the_old_value(h5path, value):
    with File(str(h5path), "w") as f:
        a = f.root.create_group("g")._v_attrs
        a["old"] = np.arange(3, dtype="i4")
        a["other"] = np.float64(0.5)
        with pytest.raises(HDF5ExtError, match="Can't set attribute 'old'"):
            a["old"] = value
        with pytest.raises(HDF5ExtError, match="Can't set attribute 'new'"):
            a["new"] = value
        assert a._f_list() == ["old", "other"]
        assert (a["old"] == np.arange(3)).all()
    seen = reread(h5path, ["old", "other"])
    assert (seen["old"][0] == np.arange(3)).all() and seen["other"][0] == 0.5


# Objects that track the creation order of their attributes, with few (compact storage) and
# many (dense storage) of them.
@pytest.mark.parametrize("count", [3, 12])
def test_replacing_where_creation_order_is_tracked(h5path, count):
    # HDF5's native order is the order of creation only in dense storage.
    listed = (lambda names: names) if count > 8 else sorted
    run_peer("""
        import h5py
        with h5py.File(args["p"], "w", libver="latest", track_order=True) as f:
            f.create_group("g", track_order=True)
    """, p=str(h5path))
    names = [f"a{i}" for i in range(count)]
    with File(str(h5path), "a") as f:
        a = f.root.open_group("g")._v_attrs
        for i, n in enumerate(names):
            a[n] = np.int32(i)
        a["a1"] = np.float64(-1.5)  # a new attribute under an old name, listed last
        assert listed(a._f_list()) == listed(names[:1] + names[2:] + ["a1"])
        assert a["a1"] == -1.5
        del a["a1"]
        assert listed(a._f_list()) == listed(names[:1] + names[2:])
        a["a1"] = np.str_("back")
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = list(f["g"].attrs), f["g"].attrs["a1"]
    """, p=str(h5path))
    assert seen == (names[:1] + names[2:] + ["a1"], b"back")


@pytest.mark.parametrize("name", ["vstr", "vstr_arr", "rec_be", "empty_bytes"])
def test_a_refused_replacement_keeps_a_foreign_value(h5py_attrs, tmp_path, name):
    # Values of kinds this package does not write itself (variable-length strings, a null
    # dataspace) are written back as they were stored.
    path = tmp_path / "copy.h5"
    path.write_bytes(open(h5py_attrs, "rb").read())
    with File(str(path), "a") as f:
        a = f.root.open_group("g")._v_attrs
        before = a[name]
        with pytest.raises(HDF5ExtError, match=f"Can't set attribute '{name}'"):
            a[name] = np.zeros(20000)
        after = a[name]
        assert type(after) is type(before) and np.array_equal(np.asarray(after), np.asarray(before))
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            t = f["g"].attrs.get_id(args["n"]).get_type()
            result = t.get_class(), t.get_size(), f["g"].attrs.get_id(args["n"]).shape
    """, p=str(path), n=name)
    want = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            t = f["g"].attrs.get_id(args["n"]).get_type()
            result = t.get_class(), t.get_size(), f["g"].attrs.get_id(args["n"]).shape
    """, p=h5py_attrs, n=name)
    assert seen == want
