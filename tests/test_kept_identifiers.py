"""What the modules keep of open datasets and files goes with them: open, read and close
cycles over every kind of node leave no HDF5 identifier open (no dataspace, datatype or
property list made during the cycles, and no file or object in any file) and no mapping of
the file, whether the file was open for reading (where the direct reads keep the most) or
for writing."""
import numpy as np
import pytest

from arborix.array import Array, CArray, EArray, Filters
from arborix.atom import FloatAtom, IntAtom
from arborix.link import ExternalLink, File, SoftLink, create_hard_link
from arborix.table import Table
from arborix.vlarray import VLArray
from helpers_lib import no_leaks

BLOSC2 = Filters(5, "blosc2", 1)
BLOSC = Filters(5, "blosc", 1)  # Blosc2 is not offered for variable-length rows
ROW = np.dtype([("x", "i4"), ("y", "f8")])
GRID = np.arange(24 * 30, dtype="f8").reshape(24, 30)
CYCLES = 3


def write_nodes(path, other):
    with File(str(other), "w") as g:
        Array(g.root, "far", obj=np.arange(5))
    with File(str(path), "w") as f:
        Array(f.root, "array", obj=GRID)
        for name, filters in [("b2nd", BLOSC2), ("raw", Filters())]:
            c = CArray(f.root, name, FloatAtom(8), GRID.shape, chunkshape=(8, 7), filters=filters)
            c[:] = GRID
        CArray(f.root, "flat", IntAtom(4), (50,), chunkshape=(8,), filters=BLOSC2)[:] = np.arange(50)
        EArray(f.root, "earray", FloatAtom(8), (0, 30), chunkshape=(5, 30), filters=BLOSC2).append(GRID)
        vl = VLArray(f.root, "vlarray", IntAtom(4), filters=BLOSC)
        for n in range(4):
            vl.append(np.arange(n))
        rows = np.array([(i, i / 2) for i in range(40)], dtype=ROW)
        Table(f.root, "table", ROW, filters=BLOSC2, chunkshape=8, obj=rows)
        grp = f.root.create_group("grp")
        grp._v_attrs["size"] = np.int32(7)
        f.root._v_attrs["text"] = np.bytes_(b"words")
        SoftLink(f.root, "soft", "/b2nd")
        ExternalLink(f.root, "ext", f"{other.name}:/far")
        create_hard_link(f.root, "hard", f.root._v_file.get_node("/raw"))


def read_arrays(f):
    for name in ("array", "b2nd", "raw", "hard"):
        a = CArray(f.root, name) if name != "array" else Array(f.root, name)
        assert a[3:17, 2:29].tolist() == GRID[3:17, 2:29].tolist()
        assert a[:].tolist() == GRID.tolist()
    assert CArray(f.root, "flat")[5:40].tolist() == list(range(5, 40))


def read_earray(f):
    assert EArray(f.root, "earray")[2:20, 1:].tolist() == GRID[2:20, 1:].tolist()


def read_vlarray(f):
    assert [r.tolist() for r in VLArray(f.root, "vlarray").read()] == [list(range(n)) for n in range(4)]


def read_table(f):
    t = Table(f.root, "table")
    assert t.read(3, 30)["x"].tolist() == list(range(3, 30))
    assert [r["x"] for r in t.iterrows(0, 40, 7)] == list(range(0, 40, 7))


def read_groups(f):
    assert "grp" in f.root.list_children()[0]
    grp = f.root.open_group("grp")
    assert grp._v_attrs["size"] == 7
    assert f.root.open_leaf("b2nd").shape == GRID.shape


def read_attributes(f):
    assert f.root._v_attrs["text"] == b"words"
    assert list(f.root.open_group("grp")._v_attrs) == ["size"]


def read_links(f):
    assert f.get_node("/soft")().shape == GRID.shape
    assert CArray(f.root, "soft")[0:8, 0:7].tolist() == GRID[0:8, 0:7].tolist()
    g, far = f.get_node("/ext")()
    try:
        assert far.shape == (5,)
    finally:
        g.close()


READERS = {"arrays": read_arrays, "earray": read_earray, "vlarray": read_vlarray,
           "table": read_table, "groups": read_groups, "attributes": read_attributes,
           "links": read_links}


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("kind", list(READERS))
def test_closing_the_files_leaves_nothing_of_them_open(tmp_path, kind, mode):
    path, other = tmp_path / "nodes.h5", tmp_path / "other.h5"
    write_nodes(path, other)
    with no_leaks():
        for _ in range(CYCLES):
            with File(str(path), mode) as f:
                READERS[kind](f)
    assert str(path) not in mapped_files()


def mapped_files():
    with open("/proc/self/maps") as maps:
        return {line.split(maxsplit=5)[-1].strip() for line in maps}
