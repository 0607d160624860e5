"""nodecore's start-up and the native side of its classes: layouts other modules rely on,
fresh fields, internal method tables, pickling and its refusals."""
import ctypes
import pickle

import numpy as np
import pytest

from arborix import nodecore as nc
from arborix.node import File
from fresh import run_fresh
import vtables

CLASSES = ["Node", "Leaf", "Array", "File", "AttributeSet", "Group", "VLArray", "UnImplemented"]
SIZES = {"Node": 32, "Leaf": 80, "Array": 112, "VLArray": 88, "UnImplemented": 80, "Group": 40,
         "File": 40, "AttributeSet": 24}


def field(obj, offset, ctype=ctypes.c_int64):
    return ctype.from_address(id(obj) + offset).value


def test_module_attributes():
    for name in CLASSES:
        cls = getattr(nc, name)
        assert cls.__module__ == "arborix.nodecore" and cls.__basicsize__ == SIZES[name]
    assert nc.Leaf.__base__ is nc.Node and nc.Group.__base__ is nc.Node
    assert {nc.Array.__base__, nc.VLArray.__base__, nc.UnImplemented.__base__} == {nc.Leaf}
    assert nc.ObjInfo._fields == ("addr", "rc")
    assert nc.ObjTimestamps._fields == ("atime", "mtime", "ctime", "btime")
    assert nc._supported_drivers == ("H5FD_SEC2", "H5FD_DIRECT", "H5FD_WINDOWS", "H5FD_STDIO",
                                     "H5FD_CORE", "H5FD_SPLIT")
    assert nc.HAVE_DIRECT_DRIVER is False and nc.HAVE_WINDOWS_DRIVER is False
    assert nc.np is np and callable(nc.encode_filename) and nc.SizeType is np.int64
    assert nc.Leaf._g_new.__qualname__ == "Leaf._g_new"


def test_import_starts_toolbelt_filters():
    out = run_fresh("""
        import ctypes, arborix.nodecore
        lib = next(l.split()[-1] for l in open("/proc/self/maps") if "/libhdf5" in l and "_hl" not in l)
        h5 = ctypes.CDLL(lib)
        print([h5.H5Zfilter_avail(i) for i in (32001, 32026, 305, 307)])
    """)
    assert out.strip() == "[1, 1, 1, 1]"


@pytest.mark.parametrize("name", ["Leaf", "Array", "VLArray", "UnImplemented"])
def test_fresh_leaf_fields(name):
    obj = getattr(nc, name)()
    assert field(obj, 16, ctypes.c_void_p) == id(None)               # name
    assert [field(obj, off) for off in (24, 40, 48, 56, 64, 72)] == [0] * 6
    # The table pointer is the one the class publishes.
    assert field(obj, 32, ctypes.c_void_p) == vtables.address(getattr(nc, name))


def test_leaf_g_new_marks_identifiers_and_links_parent():
    class Parent:
        _v_objectid = 1234
    leaf = nc.Leaf()
    leaf._g_new(Parent(), "x", False)
    assert [field(leaf, off) for off in (24, 40, 48, 56, 64)] == [1234, 0, 0, 0, 0]
    leaf._g_new(Parent(), "y", True)
    assert [field(leaf, off) for off in (40, 48, 56, 64)] == [-1] * 4
    leaf._g_close()  # nothing open: nothing closed, nothing raised
    leaf._g_flush()
    with pytest.raises(ValueError, match="Invalid dataset id -1"):
        leaf._get_obj_track_times()
    assert leaf._get_storage_size() == 0
    with pytest.raises(TypeError, match="an integer is required"):
        leaf._g_new(type("P", (), {"_v_objectid": "x"})(), "z", True)


def convert_time64(leaf, arr, sense):
    """Calls slot 1 of the leaf's internal method table, as other modules do."""
    fn = vtables.slot(type(leaf), 1, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    return fn(leaf, arr, sense)


@pytest.mark.parametrize("shape", [(), (3, 2), (5,)])
def test_convert_time64_round_trip(shape):
    leaf = nc.Leaf()
    t = np.asarray(np.full(shape, 1.5) + np.arange(int(np.prod(shape))).reshape(shape))
    a = t.copy()
    assert convert_time64(leaf, a, 0) is None
    packed = a.view(np.uint64)
    assert np.all(packed >> 32 == np.trunc(t).astype(np.uint64))
    assert np.all(packed & 0xFFFFFFFF == 500000)
    convert_time64(leaf, a, 1)
    assert np.allclose(a, t)


def test_convert_time64_strided_empty_and_bad_items():
    leaf = nc.Leaf()
    base = np.arange(12, dtype="f8").reshape(3, 4) + 0.25
    view = base[:, ::2]  # not contiguous: converted through a copy, others untouched
    convert_time64(leaf, view, 0)
    assert np.all(base[:, 1::2] == (np.arange(12).reshape(3, 4) + 0.25)[:, 1::2])
    convert_time64(leaf, view, 1)
    assert np.allclose(base, np.arange(12).reshape(3, 4) + 0.25)
    assert convert_time64(leaf, np.empty((0, 3)), 0) is None
    with pytest.raises(TypeError, match="incorrect type"):
        convert_time64(leaf, np.float64(1.0), 0)
    with pytest.raises(ValueError, match="nparr must hold items of 8 bytes, not 4"):
        convert_time64(leaf, np.zeros(4, "f4"), 0)
    for ro in (np.zeros(2), np.zeros(4)[::2]):   # a read-only view of any layout stays as it was
        ro.flags.writeable = False
        with pytest.raises(ValueError, match="nparr is read-only"):
            convert_time64(leaf, ro, 0)
        assert not ro.any()
    objects = np.array([1.5, 2.5], dtype=object)   # raw words would overwrite the references
    for arr in (objects, objects.repeat(2)[::2]):
        with pytest.raises(TypeError, match="must not hold Python objects"):
            convert_time64(leaf, arr, 0)
    assert objects.tolist() == [1.5, 2.5]


class PyNode(nc.Node):
    pass


class PyGroup(nc.Group):
    pass


def test_pickle_node_and_group():
    n = PyNode()
    n._g_new(type("P", (), {"_v_objectid": 77})(), "leafname", True)
    n.extra = [1, 2]
    back = pickle.loads(pickle.dumps(n))
    assert type(back) is PyNode and back.extra == [1, 2]
    assert field(back, 24) == 77 and field(back, 16, ctypes.py_object) == "leafname"
    g = PyGroup()
    state = g.__reduce__()[2]
    assert state == (0, None, 0)  # group_id, name, parent_id
    plain = nc.Node()
    assert plain.__reduce__()[2] == (None, 0)
    with pytest.raises(TypeError):
        plain.__setstate__([None, 0])


def test_pickled_file_comes_back_closed(tmp_path):
    with File(str(tmp_path / "a.h5"), "w") as f:
        state = nc.File.__reduce__(f)[2]
        assert state[:3] == (0, f._get_file_id(), str(tmp_path / "a.h5"))
        twin = nc.File()
        twin.__setstate__(state[:3])
        assert twin._get_file_id() == 0
        del twin  # must not close f's file
        assert f.get_filesize() > 0
    a = nc.AttributeSet()
    assert pickle.loads(pickle.dumps(a)).__reduce__()[2] == (None,)


@pytest.mark.parametrize("cls,msg", [
    ("Leaf", "self.dims cannot be converted"), ("VLArray", "self.dims cannot be converted"),
    ("UnImplemented", "self.dims cannot be converted"),
    ("Array", "self.dims,self.dims_chunk,self.maxdims cannot be converted"),
])
def test_leaf_pickling_is_refused(cls, msg):
    sub = type("Sub", (getattr(nc, cls),), {})
    for obj in (getattr(nc, cls)(), sub()):
        with pytest.raises(TypeError, match=msg):
            pickle.dumps(obj)
        with pytest.raises(TypeError, match=msg):
            obj.__setstate__(())
