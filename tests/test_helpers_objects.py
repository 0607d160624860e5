"""Object, link and file utilities: group listing, object and link probes, filter lists,
dataset description, truncation and range lengths, checked against what h5py reports."""
import ctypes as C
import shutil

import pytest

from helpers_lib import ax, dataset, h5, hdf5_file, hid_t, no_leaks
from peers import run_peer

BAD = b"bad\xffname"  # a link name that is not UTF-8

BUILD = """
    import h5py, numpy as np
    with h5py.File(args["path"], "w") as f:
        g = f.create_group("grp")
        g.create_group("a")
        g["b"] = np.arange(4, dtype="i4")
        g["c"] = h5py.SoftLink("/grp/a")
        g["d"] = h5py.ExternalLink("other.h5", "/x")
        g["e"] = np.dtype("f8")
        g["dangling"] = h5py.SoftLink("/nowhere")
        g[args["bad"]] = np.arange(2)
        f.create_dataset("contig", data=np.arange(6, dtype="i4"))
        f.create_dataset("chunked", data=np.arange(10, dtype="i4"), chunks=(5,))
        f.create_dataset("zipped", data=np.arange(100, dtype="i4"), chunks=(10,),
                         compression="gzip", compression_opts=6, shuffle=True, fletcher32=True)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple((3,))
        h5py.h5d.create(f.id, b"compact", h5py.h5t.NATIVE_INT32, space, dcpl=dcpl)
        f.create_dataset("scalar", data=np.float64(1.0))
        f.create_dataset("table", data=np.zeros(3, dtype=[("x", "i4"), ("y", ">f8")]))
        f.create_dataset("bigint", data=np.arange(3, dtype=">i4"))
        f.create_dataset("ext2d", shape=(4, 5), maxshape=(None, 5), chunks=(2, 5), dtype="i4")
        a = f["contig"].attrs
        a["n"] = 1
        a["s"] = "text"
        a["arr"] = np.arange(3)
        a.create(args["bad"], 5)
        o = f.create_group("ordered", track_order=True)
        for name in ("zeta", "alpha", "mid"):
            o.attrs[name] = 0
"""


@pytest.fixture(scope="module")
def objects_master(tmp_path_factory):
    path = tmp_path_factory.mktemp("objects") / "objects.h5"
    run_peer(BUILD, path=str(path), bad=BAD)
    return path


@pytest.fixture
def objects(objects_master, tmp_path):
    path = tmp_path / "objects.h5"
    shutil.copy(objects_master, path)
    return path


@pytest.fixture
def printing_on():
    """HDF5's automatic error printing switched on for the test."""
    func, data = C.c_void_p(), C.c_void_p()
    h5.H5Eget_auto2(0, C.byref(func), C.byref(data))
    h5.H5Eset_auto2(0, C.cast(h5.H5Eprint2, C.c_void_p), None)
    yield
    h5.H5Eset_auto2(0, func, data)


def as_bytes(names):
    return [n.encode("utf-8", "surrogateescape") for n in names]


def test_giterate_matches_h5py(objects):
    expected = run_peer("""
        import h5py
        kinds = {"groups": [], "leaves": [], "links": [], "unknown": []}
        with h5py.File(args["path"], "r") as f:
            g = f["grp"]
            names = []
            g.id.links.iterate(names.append)
            for n in names:
                link = g.id.links.get_info(n)
                if link.type == h5py.h5l.TYPE_HARD:
                    t = h5py.h5o.get_info(g.id, n).type
                    if t == h5py.h5o.TYPE_GROUP: kinds["groups"].append(n)
                    elif t == h5py.h5o.TYPE_DATASET: kinds["leaves"].append(n)
                    elif t == h5py.h5o.TYPE_NAMED_DATATYPE: pass
                    else: kinds["unknown"].append(n)
                else:
                    kinds["links"].append(n)
        result = kinds
    """, path=str(objects))
    with hdf5_file(objects) as f, no_leaks():
        got = ax.Giterate(f, -1, b"grp")
    assert tuple(map(as_bytes, got)) == (expected["groups"], expected["leaves"],
                                         expected["links"], expected["unknown"])
    assert got[0] == ["a"] and got[2] == ["c", "d", "dangling"]
    assert BAD.decode("utf-8", "surrogateescape") in got[1]


def test_giterate_of_a_missing_group_is_empty(objects):
    with hdf5_file(objects) as f, no_leaks():
        assert ax.Giterate(f, -1, b"nope") == ([], [], [], [])


@pytest.mark.parametrize("name, objinfo, linkinfo", [
    (b"a", 0, 0), (b"b", 1, 0), (b"e", 2, 0), (b"c", 3, 1), (b"dangling", 3, 1),
    (b"d", 4, 64), (BAD, 1, 0), (b"missing", -2, -2), (b"a/deeper/still", -2, -2),
])
def test_object_and_link_probes(objects, printing_on, capfd, name, objinfo, linkinfo):
    with hdf5_file(objects) as f, no_leaks():
        g = h5.H5Gopen2(f, b"grp", 0)
        got = ax.get_objinfo(g, name), ax.get_linkinfo(g, name)
        h5.H5Gclose(g)
    assert got == (objinfo, linkinfo)
    assert capfd.readouterr().err == ""


def test_filter_names_match_h5py(objects):
    expected = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = {}
            for name in ("zipped", "chunked", "ext2d"):
                p = f[name].id.get_create_plist()
                result[name] = {p.get_filter(i)[3].decode(): tuple(p.get_filter(i)[2])
                                for i in range(p.get_nfilters())}
    """, path=str(objects))
    with hdf5_file(objects) as f, no_leaks():
        for name, filters in expected.items():
            got = ax.get_filter_names(f, name.encode())
            assert got == filters
            assert list(got) == list(filters)  # pipeline order
        assert ax.get_filter_names(f, b"zipped")["deflate"] == (6,)
        for name in (b"contig", b"compact", b"scalar", b"missing", b"grp"):
            assert ax.get_filter_names(f, name) is None, name


def test_aiterate(objects):
    with hdf5_file(objects) as f, no_leaks():
        with dataset(f, "contig") as d:
            names = ax.Aiterate(d)
        g = h5.H5Gopen2(f, b"ordered", 0)
        ordered = ax.Aiterate(g)
        h5.H5Gclose(g)
        assert ax.Aiterate(f) == []
    assert sorted(as_bytes(names)) == sorted([b"n", b"s", b"arr", BAD])
    assert ordered == ["zeta", "alpha", "mid"]  # creation order when it is tracked


def test_names_tuple_and_list():
    names = (C.c_char_p * 3)(b"one", "d\u00e9j\u00e0".encode(), b"x\xff")
    assert ax.createNamesTuple(names, 3) == ("one", "d\u00e9j\u00e0", "x\udcff")
    assert ax.createNamesList(names, 2) == ["one", "d\u00e9j\u00e0"]
    assert ax.createNamesList(names, 0) == []


def test_version_info():
    major, minor, rel = C.c_uint(), C.c_uint(), C.c_uint()
    h5.H5get_libversion(C.byref(major), C.byref(minor), C.byref(rel))
    num, text = ax.getHDF5VersionInfo()
    assert text == f"{major.value}.{minor.value}.{rel.value}"
    assert num == major.value * 65536 + minor.value * 256 + rel.value


def class_id(f, name):
    layout, t, d = C.c_int(-5), hid_t(-5), hid_t(-5)
    cls = ax.getHDF5ClassID(f, name, C.byref(layout), C.byref(t), C.byref(d))
    for ident, close in ((t.value, h5.H5Tclose), (d.value, h5.H5Dclose)):
        if ident >= 0:
            close(ident)
    return cls, layout.value, t.value >= 0, d.value >= 0


@pytest.mark.parametrize("name, expected", [
    (b"contig", (0, 1, True, True)), (b"zipped", (0, 2, True, True)),
    (b"compact", (0, 0, True, True)), (b"table", (6, 1, True, True)),
    (b"missing", (-1, -5, False, False)), (b"grp", (-1, -5, False, False)),
])
def test_class_id(objects, name, expected):
    with hdf5_file(objects) as f, no_leaks():
        assert class_id(f, name) == expected


@pytest.mark.parametrize("name, shape, order", [
    (b"table", (3,), "irrelevant"), (b"bigint", (3,), "big"), (b"contig", (6,), "little"),
    (b"scalar", (), "little"), (b"ext2d", (4, 5), "little"),
])
def test_uiget_info(objects, name, shape, order):
    buf = C.create_string_buffer(12)
    with hdf5_file(objects) as f, no_leaks():
        assert ax.H5UIget_info(f, name, buf) == shape
    assert buf.value.decode() == order


def test_uiget_info_of_what_is_not_a_dataset(objects):
    buf = C.create_string_buffer(b"untouched", 12)
    with hdf5_file(objects) as f, no_leaks():
        assert ax.H5UIget_info(f, b"missing", buf) is None
        assert ax.H5UIget_info(f, b"grp", buf) is None


@pytest.mark.parametrize("lo, hi, step, n", [
    (0, 10, 3, 4), (5, 5, 1, 0), (7, 3, 1, 0), (0, 1, 10, 1), (0, 10, 1, 10),
    (0, 10, 0, 0),  # a step of 0 gives no elements instead of a division by zero
    (0, 2**64 - 1, 2**63, 2),
])
def test_len_of_range(lo, hi, step, n):
    assert ax.get_len_of_range(lo, hi, step) == n


def test_truncate(objects, capfd):
    with hdf5_file(objects, "r+") as f, no_leaks():
        with dataset(f, "ext2d") as d:
            assert ax.truncate_dset(d, 0, 1) == 0
            assert ax.truncate_dset(d, 2, 1) == -1   # no such dimension
            assert ax.truncate_dset(d, -1, 1) == -1
        with dataset(f, "scalar") as d:
            assert ax.truncate_dset(d, 0, 0) == -1
        with dataset(f, "contig") as d:
            assert ax.truncate_dset(d, 0, 2) == -1   # not chunked: HDF5 refuses
    assert capfd.readouterr().out == "A scalar Array cannot be truncated!.\n"
    shapes = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["ext2d"].shape, f["contig"].shape
    """, path=str(objects))
    assert shapes == ((1, 5), (6,))


def damage_chunk_indexes(path):
    """Spoils the signature of every node of every chunk index (B-trees of raw data chunks)."""
    raw = bytearray(path.read_bytes())
    at = raw.find(b"TREE\x01")
    while at >= 0:
        raw[at:at + 4] = b"XXXX"
        at = raw.find(b"TREE\x01", at + 1)
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("name, mode, damaged, result", [
    ("chunked", "r", False, 0),
    ("zipped", "r+", False, 0),
    ("ext2d", "r+", False, 0),   # no chunk stored
    ("chunked", "r", True, 0),   # an index that cannot be read: nothing was left to write
    ("zipped", "r+", True, 0),
    ("contig", "r+", False, 1),
    ("compact", "r+", False, 1),
    ("scalar", "r", False, 1),
])
def test_write_cached_chunks_leaves_no_error_unless_a_write_failed(objects, name, mode, damaged, result):
    if damaged:
        damage_chunk_indexes(objects)
    with hdf5_file(objects, mode) as f, no_leaks(), dataset(f, name) as d:
        assert ax.write_cached_chunks(d) == result
        assert h5.H5Eget_num(0) == 0


def test_cache_size(objects):
    with hdf5_file(objects) as f, no_leaks():
        assert ax.set_cache_size(f, 4 * 1024 * 1024) >= 0
    assert ax.set_cache_size(-1, 1024) < 0


def test_driver_placeholders():
    assert ax.ax_H5Pset_fapl_direct(0, 1, 2, 3) == -1
    assert ax.ax_H5Pset_fapl_windows(0) == -1
