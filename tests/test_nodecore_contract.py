"""What other modules rely on: classes derived from Node, Leaf and Array in a second module
(tests/ext/leafslots.cpp) import by name, size and published table, read and write the
fields at the shared offsets, call Leaf's slots through their own table, and reach
Leaf._g_close through super."""
import pickle

import numpy as np
import pytest

import _leafslots as ls
from arborix import nodecore as nc
from arborix.node import File
from h5lib import lib
from peers import run_peer

SIZES = {"Node": 32, "Leaf": 80, "Array": 112}


@pytest.fixture
def h5file(tmp_path):
    path = tmp_path / "c.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["p"], "w") as f:
            f.create_dataset("when", data=np.arange(3, dtype=">f8"))
    """, p=str(path))
    with File(str(path), "r+") as f:
        yield f


def test_tables_extend_leafs_slots():
    assert ls.heads_match()
    assert ls.Table.__base__ is nc.Leaf and ls.IndexArray.__base__ is nc.Array
    t = ls.Table()
    assert ls.fields(t) == (None, 0, 0, 0, 0, 0, 0)  # fresh: zero-filled, name None
    assert t.own_slot() == 42                        # its own slot, after the copied two


@pytest.mark.parametrize("cls", [ls.Table, ls.IndexArray])
def test_derived_leaf_opens_reads_types_and_closes(h5file, cls):
    t = cls()
    t._g_new(h5file.root, "when", True)
    assert ls.fields(t) == ("when", h5file.root._v_objectid, -1, -1, -1, -1, 0)
    disk, mem = ls.open_dataset(t, "when")
    dset = ls.fields(t)[2]
    assert ls.fields(t)[2:6] == (dset, mem, -1, disk)
    assert all(lib.H5Iis_valid(i) > 0 for i in (dset, disk, mem))
    space = t.make_space() if cls is ls.IndexArray else None
    ids = ls.fields(t)[2:6]
    t._g_close()  # Leaf's, inherited or reached through super: all closed, numbers kept
    assert ls.fields(t)[2:6] == ids
    assert not any(lib.H5Iis_valid(i) > 0 for i in (dset, disk, mem))
    if space is not None:
        assert lib.H5Iis_valid(space) <= 0
    t._g_close()


def test_slots_run_through_the_derived_table():
    t = ls.Table()
    times = np.array([1.25, 2.5])
    t.time64(times, 0)
    assert times.view(np.uint64).tolist() == [(1 << 32) | 250000, (2 << 32) | 500000]
    t.time64(times, 1)
    assert times.tolist() == [1.25, 2.5]


@pytest.mark.parametrize("cls,msg", [
    (ls.Table, "self.dims cannot be converted"),
    (ls.IndexArray, "self.dims,self.dims_chunk,self.maxdims cannot be converted"),
])
def test_derived_leaves_refuse_pickling(cls, msg):
    with pytest.raises(TypeError, match=msg):
        pickle.dumps(cls())


class PyLink(ls.Link):
    """The Python layer's link class."""


def test_derived_node_binds_to_its_parent(h5file):
    link = PyLink()
    assert ls.fields(link) == (None, 0)
    link._g_new(h5file.root, "lnk", 0)
    assert ls.fields(link) == ("lnk", h5file.root._v_objectid)
    link._v_objectid = h5file.root._v_objectid
    link._v_pathname = "/"
    assert link._get_obj_info().rc >= 1


@pytest.mark.parametrize("name", ["Node", "Leaf", "Array"])
def test_import_size_checks(name):
    size = SIZES[name]
    assert ls.import_sized(name, size, True) is getattr(nc, name)
    # A base of another size would misplace the fields appended after it.
    for other in (size - 8, size + 8):
        with pytest.raises(ValueError, match=f"arborix.nodecore.{name} size changed"):
            ls.import_sized(name, other, True)
    # A class merely used may have grown.
    with pytest.warns(RuntimeWarning, match="size changed"):
        assert ls.import_sized(name, size - 8, False) is getattr(nc, name)
    with pytest.raises(ValueError, match="size changed"):
        ls.import_sized(name, size + 8, False)
