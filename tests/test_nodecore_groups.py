"""Node and Group: create, open, classify and list children, child attributes, move, delete,
flush, close, object information; checked against h5py on the same files."""
import numpy as np
import pytest

from arborix import nodecore as nc
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from peers import run_peer

H5PY_TREE = """
import h5py, numpy as np
with h5py.File(args["p"], "w") as f:
    g = f.create_group("grp")
    g.create_group("a")
    g.create_group("b").attrs["CLASS"] = np.bytes_(b"GROUP")
    g["b"].attrs["TITLE"] = "ünïcode"
    g["b"].attrs["EMPTY"] = h5py.Empty("S1")
    d = g.create_dataset("ds", data=np.arange(6))
    d.attrs.create("CLASS", data=np.bytes_(b"ARRAY\\0\\0"), dtype="S7")
    d.attrs["TITLE"] = np.arange(10)        # not a string: no title
    g["a"].attrs["CLASS"] = np.int32(7)    # not a string either
    g["a"].attrs.create("TITLE", data=np.array([b"x", b"y"]))  # a string, but not scalar
    g["ntype"] = np.dtype("i4")
    g["soft"] = h5py.SoftLink("/grp/a")
    g["dangling"] = h5py.SoftLink("/nowhere")
    g["ext"] = h5py.ExternalLink("other.h5", "/x")
"""


@pytest.fixture(scope="module")
def h5py_tree(tmp_path_factory):
    path = tmp_path_factory.mktemp("tree") / "tree.h5"
    run_peer(H5PY_TREE, p=str(path))
    return str(path)


@pytest.mark.parametrize("name,kind", [
    ("a", "Group"), ("ds", "Leaf"), ("ntype", "NamedType"), ("soft", "SoftLink"),
    ("dangling", "SoftLink"), ("ext", "ExternalLink"), ("missing", "NoSuchNode"),
])
def test_classify_children(h5py_tree, name, kind):
    with File(h5py_tree, "r") as f:
        assert f.root.open_group("grp").kind_of(name) == kind


def test_list_group(h5py_tree):
    with File(h5py_tree, "r") as f:
        groups, leaves, links, unknown = f.root.open_group("grp").list_children()
        assert sorted(groups) == ["a", "b"] and leaves == ["ds"] and unknown == []
        assert sorted(links) == ["dangling", "ext", "soft"]
        assert f.root.list_children() == (["grp"], [], [], [])


def test_child_attributes(h5py_tree):
    with File(h5py_tree, "r") as f:
        g = f.root.open_group("grp")
        cls = g._g_get_gchild_attr("b", "CLASS")
        assert type(cls) is np.bytes_ and cls == b"GROUP"
        title = g._g_get_gchild_attr("b", "TITLE")
        assert type(title) is np.str_ and title == "ünïcode"
        assert g._g_get_lchild_attr("ds", "CLASS") == b"ARRAY"  # trailing NULs dropped
        assert g._g_get_gchild_attr("b", "VERSION") is None
        empty = g._g_get_gchild_attr("b", "EMPTY")
        assert type(empty) is np.bytes_ and empty == b""
        # Attributes that are not scalar strings give None, whatever their size.
        assert g._g_get_lchild_attr("ds", "TITLE") is None
        assert g._g_get_gchild_attr("a", "CLASS") is None
        assert g._g_get_gchild_attr("a", "TITLE") is None
        with pytest.raises(HDF5ExtError, match="Non-existing node ``ds`` under ``/grp``"):
            g._g_get_gchild_attr("ds", "CLASS")
        with pytest.raises(HDF5ExtError, match="Non-existing node ``a`` under ``/grp``"):
            g._g_get_lchild_attr("a", "CLASS")
        with pytest.raises(TypeError, match="Expected bytes, got int"):
            g._g_get_objinfo(type("N", (), {"encode": lambda self, c: 5})())


@pytest.mark.parametrize("move", [
    lambda r: r.rename_child("a", "a/x"),
    lambda r: r.rename_child("a", "a/b/y"),
    lambda r: r.open_group("a").rename_child("b", "y", r.open_group("a").open_group("b")),
])
def test_a_node_never_moves_into_itself(h5file, move):
    root = h5file.root
    root.create_group("a").create_group("b")
    with pytest.raises(ValueError, match="into itself"):
        move(root)
    assert root.list_children()[0] == ["a"]
    assert root.open_group("a").list_children()[0] == ["b"]


def test_tree_written_here_reads_in_h5py(h5path):
    with File(str(h5path), "w") as f:
        top = f.root.create_group("top")
        for i in range(3):
            top.create_group(f"sub{i}")._v_attrs["idx"] = np.int16(i)
        top.create_group("ünï")
        assert sorted(top.list_children()[0]) == ["sub0", "sub1", "sub2", "ünï"]
        top.rename_child("sub2", "moved", f.root)
        assert top.remove_child("sub1") == 0
        with pytest.raises(HDF5ExtError, match="problems deleting the node ``sub1``"):
            top.remove_child("sub1")
        with pytest.raises(HDF5ExtError, match="Problems moving the node /top/sub0 to /moved"):
            top.rename_child("sub0", "moved", f.root)
        top.flush()
    seen = run_peer("""
        import h5py
        out = {}
        with h5py.File(args["p"], "r") as f:
            f.visititems(lambda n, o: out.__setitem__(n, dict(o.attrs)))
        result = {k: {a: int(v) for a, v in d.items()} for k, d in out.items()}
    """, p=str(h5path))
    assert seen == {"top": {}, "top/sub0": {"idx": 0}, "top/ünï": {}, "moved": {"idx": 2}}


def test_open_close_and_errors(h5path):
    with File(str(h5path), "w") as f:
        g = f.root.create_group("g")
        with pytest.raises(HDF5ExtError, match="Can't create the group g."):
            f.root.create_group("g")
        with pytest.raises(HDF5ExtError, match="Can't open the group: 'nope'."):
            f.root.open_group("nope")
        g._g_close_group()
        with pytest.raises(HDF5ExtError, match="Problems closing the Group g"):
            g._g_close_group()
        g._v_isopen = False
        with pytest.raises(TypeError, match="an integer is required"):
            nc.Node()._g_new(type("P", (), {"_v_objectid": None})(), "x", 0)


def test_object_info(h5path):
    with File(str(h5path), "w") as f:
        g = f.root.create_group("g")
        info = g._get_obj_info()
        assert type(info) is nc.ObjInfo and info.rc == 1 and info.addr > 0
        ts = g._get_obj_timestamps()
        assert type(ts) is nc.ObjTimestamps and all(isinstance(t, int) for t in ts)
        oid, g._v_objectid = g._v_objectid, -1
        with pytest.raises(HDF5ExtError, match="Unable to get object info for '/g'"):
            g._get_obj_info()
        g._v_objectid = oid


# Each call names "a" followed by a NUL and more: HDF5 would take the name only up to the
# NUL, that is "a", and act on another node than the one asked for.
NUL_NAME_CALLS = [
    ("create", lambda r: r.create_group("a\0x")),
    ("open", lambda r: r.open_group("a\0x")),
    ("kind", lambda r: r.kind_of("a\0x")),
    ("delete", lambda r: r.remove_child("a\0x")),
    ("move from", lambda r: r.rename_child("a\0x", "b")),
    ("move to", lambda r: r.rename_child("c", "a\0x")),
    ("group attr of child", lambda r: r._g_get_gchild_attr("a\0x", "t")),
    ("group attr name", lambda r: r._g_get_gchild_attr("a", "t\0x")),
    ("leaf attr of child", lambda r: r._g_get_lchild_attr("d\0x", "t")),
    ("open leaf", lambda r: r.open_leaf("d\0x")),
]


@pytest.mark.parametrize("call", [c[1] for c in NUL_NAME_CALLS], ids=[c[0] for c in NUL_NAME_CALLS])
def test_names_with_a_nul_are_refused(h5path, call):
    with File(str(h5path), "w") as f:
        f.root.create_group("a")._v_attrs["t"] = np.str_("kept")
        f.root.create_group("c")
        f.root.create_group("x")
        f.root.open_group("a").close()
    with File(str(h5path), "a") as f:
        with pytest.raises(ValueError, match="embedded null"):
            call(f.root)
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = sorted(f), f["a"].attrs["t"]
    """, p=str(h5path))
    assert seen == (["a", "c", "x"], b"kept")


# Names another writer stored without being UTF-8 are listed with surrogate escapes; each
# listed name must lead back to its own node or attribute.
NOT_UTF8_CALLS = [
    ("kind", lambda r, g, a: r.kind_of(g) == "Group"),
    ("open", lambda r, g, a: r.open_group(g).list_children() == ([], [], [], [])),
    ("group attr", lambda r, g, a: r._g_get_gchild_attr(g, a) == b"v"),
    ("read attr", lambda r, g, a: r.open_group(g)._v_attrs[a] == b"v"),
    ("delete", lambda r, g, a: r.remove_child(g) == 0 and r.list_children()[0] == ["ok"]),
    ("delete attr", lambda r, g, a: r.open_group(g)._v_attrs.__delitem__(a) is None),
    ("move", lambda r, g, a: r.rename_child(g, "x") == 0 and sorted(r.list_children()[0]) == ["ok", "x"]),
]


@pytest.mark.parametrize("call", [c[1] for c in NOT_UTF8_CALLS], ids=[c[0] for c in NOT_UTF8_CALLS])
def test_names_that_are_not_utf8_lead_back_to_their_node(h5path, call):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["p"], "w") as f:
            f.create_group("ok")
            f.create_group(b"g\\xff").attrs.create(b"a\\xfe", np.bytes_(b"v"))
    """, p=str(h5path))
    with File(str(h5path), "a") as f:
        g = [n for n in f.root.list_children()[0] if n != "ok"][0]
        a = f.root.open_group(g)._v_attrs._f_list()[0]
        assert (g, a) == ("g\udcff", "a\udcfe")
        assert call(f.root, g, a)
