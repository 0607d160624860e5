"""Links: soft, external and hard links created, opened, classified and copied through
arborix.tether (driven by the stand-in arborix.link), read back by h5py in a subprocess.
The start-up rules are in test_startup."""
import os
import pickle

import numpy as np
import pytest

from arborix import nodecore, tether
from arborix.exceptions import HDF5ExtError
from arborix.link import ExternalLink, File, SoftLink, create_hard_link
import h5lib
from peers import run_peer


@pytest.fixture
def f(tmp_path):
    """A file with /g/x (a group inside a group), closed after the test."""
    with File(str(tmp_path / "a.h5"), "w") as fh:
        fh.root.create_group("g").create_group("x")
        yield fh


def kind(group, name):
    return tether._get_link_class(group._v_objectid, name.encode())


# ---- interoperability --------------------------------------------------------------------

def test_links_made_here_read_by_h5py(tmp_path, f):
    SoftLink(f.root, "soft", "/g/x")
    SoftLink(f.root, "dangling", "/no/such/node")
    ExternalLink(f.root, "ext", "b.h5:/g/x")
    create_hard_link(f.root, "hard", f.get_node("/g"))
    SoftLink(f.root, "s\u00e9", "/g/\u00e9")  # names and targets go in as UTF-8
    f.close()
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            def link(n):
                l = f.get(n, getlink=True)
                if isinstance(l, h5py.SoftLink):
                    return ("soft", l.path)
                if isinstance(l, h5py.ExternalLink):
                    return ("external", l.filename, l.path)
                return ("hard",)
            result = {n: link(n) for n in f}
            result["same"] = f["hard"] == f["g"]
    """, p=f.filename)
    assert seen == {"g": ("hard",), "hard": ("hard",), "same": True,
                    "soft": ("soft", "/g/x"), "dangling": ("soft", "/no/such/node"),
                    "ext": ("external", "b.h5", "/g/x"), "s\u00e9": ("soft", "/g/\u00e9")}


def test_links_made_by_h5py_read_here(tmp_path):
    path = str(tmp_path / "p.h5")
    run_peer("""
        import h5py
        with h5py.File(args["p"], "w") as f:
            f.create_group("g/x")
            f["soft"] = h5py.SoftLink("/g/x")
            f["dangling"] = h5py.SoftLink("nowhere/at all")
            f["ext"] = h5py.ExternalLink("a.h5", "/g/x")
            f["colon"] = h5py.ExternalLink("c:d.h5", "/y")
            f["hard"] = f["g"]
    """, p=path)
    with File(path, "r") as fh:
        r = fh.root
        assert {n: kind(r, n) for n in ("g", "hard", "soft", "dangling", "ext", "colon")} == {
            "g": "UnImplemented", "hard": "UnImplemented", "soft": "SoftLink",
            "dangling": "SoftLink", "ext": "ExternalLink", "colon": "ExternalLink"}
        assert SoftLink(r, "soft").target == "/g/x"
        assert SoftLink(r, "dangling").target == "nowhere/at all"
        assert ExternalLink(r, "ext").target == "a.h5:/g/x"
        assert ExternalLink(r, "colon").target == "c:d.h5:/y"  # no escaping of the ":"
        assert fh.get_node("/soft")()._v_pathname == "/g/x"


# ---- creating and opening ----------------------------------------------------------------

def test_soft_link_returns_and_reopens(f):
    link = SoftLink.__new__(SoftLink)
    link._v_link(f.root, "s")
    link.target = "../relative/target"
    assert link._g_create() == 0
    again = SoftLink.__new__(SoftLink)
    again._v_link(f.root, "s")
    assert again._g_open() == 0 and again.target == "../relative/target"


def test_opening_targets(tmp_path, f):
    with File(str(tmp_path / "b.h5"), "w") as other:
        other.root.create_group("y")
    assert SoftLink(f.root, "s", "/g/x")()._v_pathname == "/g/x"
    assert f.get_node("/s")._v_pathname == "/s"   # the link itself
    ext = ExternalLink(f.get_node("/g"), "e", "b.h5:/y")
    assert ext._v_pathname == "/g/e"
    target_file, node = ext()
    try:
        assert node._v_pathname == "/y" and node._v_file is target_file
    finally:
        target_file.close()


def test_hard_link_names_the_same_object(f):
    g = f.get_node("/g")
    h = create_hard_link(f.root, "h", g)
    assert h._get_obj_info() == g._get_obj_info()
    assert g._get_obj_info().rc == 2
    assert kind(f.root, "h") == "UnImplemented"


def test_dangling_external_link(tmp_path, f):
    ext = ExternalLink(f.root, "e", "missing.h5:/g/x")
    assert ext._get_obj_info() == (0, 1)
    assert type(ext._get_obj_info()) is tuple
    assert ExternalLink(f.root, "e").target == "missing.h5:/g/x"
    with pytest.raises(FileNotFoundError):
        ext()


def test_non_utf8_soft_target_is_refused(tmp_path):
    path = str(tmp_path / "bad.h5")
    run_peer("""
        import h5py
        with h5py.File(args["p"], "w") as f:
            f.id.links.create_soft(b"bad", b"/\\xff")
            f.id.links.create_external(b"ext", b"\\xfe.h5", b"/x")
            f.id.links.create_external(b"path", b"a.h5", b"/\\xfd")
    """, p=path)
    with File(path, "r") as fh:
        with pytest.raises(UnicodeDecodeError):
            SoftLink(fh.root, "bad")
        with pytest.raises(UnicodeDecodeError):
            ExternalLink(fh.root, "path")
        # A file name is the file system's: its bytes come back through surrogate escapes.
        assert ExternalLink(fh.root, "ext").target == os.fsdecode(b"\xfe.h5") + ":/x"


def test_external_file_name_keeps_its_bytes(tmp_path):
    """A file name decoded with surrogate escapes is stored as its own bytes, as h5py reads them."""
    path = str(tmp_path / "links.h5")
    name = os.fsdecode(b"t\xff.h5")
    with File(path, "w") as fh:
        ExternalLink(fh.root, "e", name + ":/x")
    with File(path, "r") as fh:
        assert ExternalLink(fh.root, "e").target == name + ":/x"
    got = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = f.id.links.get_val(b"e")
    """, p=path)
    assert got == (b"t\xff.h5", b"/x")


# ---- copying --------------------------------------------------------------------------------

@pytest.mark.parametrize("stats, after", [(None, None), ({"links": 2}, {"links": 3}),
                                          ({"links": 2.5, "groups": 1}, {"links": 3.5, "groups": 1})])
def test_copy_keeps_the_link_and_counts(f, stats, after):
    g = f.get_node("/g")
    soft = SoftLink(f.root, "s", "/g/x")
    ext = ExternalLink(f.root, "e", "b.h5:/z")
    kw = {} if stats is None else {"stats": stats}
    copy = soft._g_copy(g, "s2", True, **kw)
    assert isinstance(copy, SoftLink) and copy.target == "/g/x" and copy._v_pathname == "/g/s2"
    copy = ext._g_copy(newparent=g, newname="e2", recursive=False, _log=False, other=1, **kw)
    assert isinstance(copy, ExternalLink) and copy.target == "b.h5:/z"
    if stats is not None:
        after = {k: (v + 1 if k == "links" else v) for k, v in after.items()}
    assert stats == after


def test_copy_stats_without_links_raises_after_copying(f):
    soft = SoftLink(f.root, "s", "/g")
    with pytest.raises(KeyError, match="links"):
        soft._g_copy(f.root, "s2", False, stats={})
    assert kind(f.root, "s2") == "SoftLink"


def test_copy_argument_errors(f):
    soft = SoftLink(f.root, "s", "/g")
    with pytest.raises(TypeError, match="missing required argument 'recursive'"):
        soft._g_copy(f.root, "s2")
    with pytest.raises(TypeError, match="multiple values for argument 'newname'"):
        soft._g_copy(f.root, "s2", False, newname="x")
    with pytest.raises(HDF5ExtError, match="^failed to copy HDF5 link$"):
        soft._g_copy(f.root, "g", False)     # the name is taken


# ---- classification and bad inputs ---------------------------------------------------------------

def test_get_link_class_inputs(f):
    SoftLink(f.root, "s", "/g")
    gid = f.root._v_objectid
    assert tether._get_link_class(gid, bytearray(b"s")) == "SoftLink"
    assert tether._get_link_class(name=b"s", parent_id=gid) == "SoftLink"
    with pytest.raises(HDF5ExtError, match="^failed to get info about link$"):
        tether._get_link_class(gid, b"nothing")
    with pytest.raises(TypeError):
        tether._get_link_class(gid, "s")
    with pytest.raises(TypeError):
        tether._get_link_class(str(gid), b"s")
    with pytest.raises(OverflowError):
        tether._get_link_class(2 ** 64, b"s")
    with pytest.raises(ValueError, match="embedded null"):
        tether._get_link_class(gid, b"s\0tail")  # would otherwise classify "s"
    with pytest.raises(HDF5ExtError):
        tether._get_link_class(-1, b"s")


@pytest.mark.parametrize("name, exc", [(b"h", TypeError), (None, AttributeError), ("a\0b", ValueError)])
def test_hard_link_bad_names_make_nothing(f, name, exc):
    with pytest.raises(exc):
        tether._g_create_hard_link(f.root, name, f.get_node("/g"))
    assert sorted(f.root.list_children()[0]) == ["g"]


def test_failed_hdf5_calls_raise_their_messages(f):
    SoftLink(f.root, "s", "/g")
    ExternalLink(f.root, "e", "b.h5:/g")
    cases = [
        (lambda: SoftLink(f.root, "g", "/x"), "failed to create HDF5 soft link"),
        (lambda: ExternalLink(f.root, "g", "b.h5:/x"), "failed to create HDF5 external link"),
        (lambda: SoftLink(f.root, "nothing"), "failed to get info about soft link"),
        (lambda: ExternalLink(f.root, "nothing"), "failed to get info about external link"),
        (lambda: SoftLink(f.root, "g"), "failed to get target value"),       # a hard link
        (lambda: ExternalLink(f.root, "g"), "failed to get target value"),
        (lambda: ExternalLink(f.root, "s"), "failed to unpack external link value"),
        (lambda: create_hard_link(f.root, "s", f.get_node("/g")), "failed to create HDF5 hard link"),
    ]
    for call, msg in cases:
        with pytest.raises(HDF5ExtError, match=f"^{msg}$"):
            call()


class Pair(tether.ExternalLink):
    def __init__(self, parent, name, result):
        self.result = result
        self._g_new(parent, name, True)

    def _get_filename_node(self):
        return self.result


@pytest.mark.parametrize("result, exc, msg", [
    (("b.h5",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (("b.h5", "/x", "y"), ValueError, r"too many values to unpack \(expected 2\)"),
    (5, TypeError, "not iterable"),
    ((b"b.h5", "/x"), AttributeError, "encode"),
])
def test_external_create_bad_filename_node(f, result, exc, msg):
    with pytest.raises(exc, match=msg):
        Pair(f.root, "e", result)._g_create()
    with pytest.raises(HDF5ExtError):
        kind(f.root, "e")


def test_external_create_takes_any_iterable(f):
    assert Pair(f.root, "e", iter(["b.h5", "/x"]))._g_create() == 0
    assert ExternalLink(f.root, "e").target == "b.h5:/x"


def test_encode_must_give_bytes(f):
    class Odd(str):
        def encode(self, *a):
            return bytearray(b"x")
    link = SoftLink.__new__(SoftLink)
    link._v_link(f.root, "s")
    link.target = Odd("/g")
    with pytest.raises(TypeError, match="Expected bytes, got bytearray"):
        link._g_create()


def test_methods_before_g_new_raise(f):
    with pytest.raises(AttributeError):
        tether.SoftLink()._g_open()      # name is None


# ---- classes -------------------------------------------------------------------------------------

def test_classes_and_docstrings():
    assert tether.Link.__base__ is nodecore.Node
    assert tether.SoftLink.__base__ is tether.ExternalLink.__base__ is tether.Link
    assert tether.Link.__basicsize__ == nodecore.Node.__basicsize__
    assert tether.Link.__doc__ == "Extension class from which all link extensions inherits."
    assert tether.SoftLink.__doc__ == "Extension class representing a soft link."
    assert tether.ExternalLink.__doc__ == "Extension class representing an external link."
    assert tether.Link._g_copy.__doc__ == "Private part for the _f_copy() method."
    assert tether.SoftLink._g_open.__doc__ == "Open the link in file."
    assert tether._g_create_hard_link.__doc__ == "Create a hard link in the file."
    assert tether.HDF5ExtError is HDF5ExtError


@pytest.mark.parametrize("cls", [tether.Link, tether.SoftLink, tether.ExternalLink])
def test_pickling_restores_name_parent_and_dict(f, cls):
    sub = type("Sub", (cls,), {"__module__": __name__})
    globals()["Sub"] = sub
    obj = sub()
    obj._g_new(f.root, "s", True)
    obj.target = "/g"
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is sub and back.__reduce__()[2] == obj.__reduce__()[2]
    assert back.__reduce__()[2][:2] == ("s", f.root._v_objectid) and back.target == "/g"
    fresh = sub()
    assert fresh.__reduce__()[2] == (None, 0)


@pytest.mark.parametrize("cls", [tether.Link, tether.SoftLink, tether.ExternalLink])
def test_pickles_name_the_module_rebuild_function_of_their_class(f, cls):
    rebuild = getattr(tether, "_rebuild_" + cls.__name__)
    obj = cls()
    obj._g_new(f.root, "s", True)
    assert obj.__reduce__() == (rebuild, (cls, None), ("s", f.root._v_objectid))
    # A pickle made elsewhere may hand the state to the function itself.
    back = rebuild(cls, ("t", 7))
    assert type(back) is cls and back.__reduce__()[2] == ("t", 7)
    sub = type("Sub", (cls,), {})
    back = rebuild(sub, ("t", 7, {"target": "/x"}))
    assert type(back) is sub and back.__reduce__()[2] == ("t", 7, {"target": "/x"})
    assert rebuild(sub).__reduce__()[2] == (None, 0)


@pytest.mark.parametrize("fn, cls, state, exc", [
    ("_rebuild_SoftLink", tether.ExternalLink, None, TypeError),  # not derived from its class
    ("_rebuild_Link", nodecore.Node, None, TypeError),
    ("_rebuild_Link", dict, None, TypeError),
    ("_rebuild_Link", tether.Link, ["s", 1], TypeError),         # the state must be a tuple
    ("_rebuild_Link", tether.Link, ("s",), TypeError),
    ("_rebuild_Link", tether.Link, ("s", "not an id"), TypeError),
])
def test_rebuild_functions_refuse_what_they_cannot_rebuild(fn, cls, state, exc):
    with pytest.raises(exc):
        getattr(tether, fn)(cls, state)


def test_finaliser_runs_once_and_cycles_are_collected():
    import gc
    seen = []

    class Fin(tether.SoftLink):
        def __del__(self):
            seen.append(1)
    a = Fin()
    a.me = a
    del a
    gc.collect()
    assert seen == [1]


def test_user_defined_link_type_is_unimplemented(f):
    import ctypes
    from h5lib import lib
    trav = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64, ctypes.c_void_p,
                            ctypes.c_size_t, ctypes.c_int64, ctypes.c_int64)(lambda *a: -1)

    class LinkClass(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int), ("id", ctypes.c_int), ("comment", ctypes.c_char_p),
                    ("create", ctypes.c_void_p), ("move", ctypes.c_void_p), ("copy", ctypes.c_void_p),
                    ("trav", ctypes.c_void_p), ("delete", ctypes.c_void_p), ("query", ctypes.c_void_p)]
    cls = LinkClass(1, 100, b"test", None, None, None, ctypes.cast(trav, ctypes.c_void_p), None, None)
    assert lib.H5Lregister(ctypes.byref(cls)) >= 0
    try:
        lib.H5Lcreate_ud.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_size_t, ctypes.c_int64, ctypes.c_int64]
        assert lib.H5Lcreate_ud(f.root._v_objectid, b"ud", 100, b"data", 4, 0, 0) >= 0
        assert kind(f.root, "ud") == "UnImplemented"
    finally:
        lib.H5Lunregister(100)


def test_links_whose_names_are_not_utf8(h5path):
    # Listed with surrogate escapes, each name leads back to its own link.
    run_peer("""
        import h5py
        with h5py.File(args["p"], "w") as f:
            f.create_group("ok")
            f[b"s\\xff"] = h5py.SoftLink("/ok")
            f[b"e\\xfe"] = h5py.ExternalLink("x.h5", "/y")
    """, p=str(h5path))
    with File(str(h5path), "a") as f:
        names = sorted(f.root.list_children()[2])
        assert names == ["e\udcfe", "s\udcff"]
        assert SoftLink(f.root, "s\udcff").target == "/ok"
        assert ExternalLink(f.root, "e\udcfe").target == "x.h5:/y"
        assert SoftLink(f.root, "s\udcff")._f_copy(f.root, "copy").target == "/ok"


# ---- paths through links ----------------------------------------------------------------------

def test_a_chain_of_soft_links_leads_to_the_node(f):
    SoftLink(f.root, "s1", "/g")
    SoftLink(f.root, "s2", "/s1")          # a link to a link
    SoftLink(f.root, "s3", "s2")
    assert f.get_node("/s2")()._v_pathname == "/g"
    assert f.get_node("/s3")()._v_pathname == "/g"
    assert f.get_node("/s3/x")._v_pathname == "/g/x"


@pytest.mark.parametrize("links", [
    {"loop": "/loop"},
    {"a": "/b", "b": "a"},
    {"deep": "/deep/x"},
])
def test_soft_link_loops_raise(f, links):
    for name, target in links.items():
        SoftLink(f.root, name, target)
    for name in links:
        with pytest.raises(KeyError, match="too many soft links"):
            f.get_node("/" + name)()
        with pytest.raises(KeyError, match="too many soft links"):
            f.get_node(f"/{name}/x")


def test_paths_in_a_closed_file_raise(f):
    f.close()
    for path in ("/", "/g", "/g/x"):
        with pytest.raises(ValueError, match="the file is closed"):
            f.get_node(path)


@pytest.mark.parametrize("target, exc", [
    ("/e", NotImplementedError),     # an external link: paths do not go through them
    ("/leaf", KeyError),             # a leaf holds no nodes
])
def test_paths_through_a_soft_link_to_what_is_no_group(f, target, exc):
    from arborix.array import Array
    Array(f.root, "leaf", np.arange(3))
    ExternalLink(f.root, "e", "b.h5:/g")
    SoftLink(f.root, "s", target)
    with pytest.raises(exc):
        f.get_node("/s/x")
    with pytest.raises(exc):
        f.get_node("/" + target.lstrip("/") + "/x")


# ---- paths as HDF5 spells them ------------------------------------------------------------------
#
# HDF5 takes "." and empty components (repeated or trailing slashes) as no step, yet a path
# that ends in "." follows the link before it; ".." is a plain name to it. Both files below
# hold /g, /g/x, a dataset /g/d and a soft link /g/s0 to x, each node tagged with
# "<file>:<path>".

# Targets of soft links that /g holds, and where each leads (None: HDF5 finds nothing).
SOFT_TARGETS = {
    ".": "/g", "./x": "/g/x", "x/.": "/g/x", "./x/.": "/g/x", "/.": "/", "/./g": "/g",
    "/g/./x": "/g/x", "//g//x/": "/g/x", "./d": "/g/d", "d/.": "/g/d", "/g/d/.": "/g/d",
    "./s0": "/g/x", "s0/.": "/g/x",
    "..": None, "x/..": None, "nothing/.": None,
}
# Object paths of external links to b.h5, which HDF5 takes from its root.
EXT_TARGETS = {
    ".": "/", "/.": "/", "./g/x": "/g/x", "/g/./x": "/g/x", "g/.": "/g", "//g/": "/g",
    "./g/d": "/g/d", "g/d/.": "/g/d",
    "..": None, "g/x/..": None,
}


def tag(filename, path):
    return None if path is None else f"{filename}:{path}"


def tagged_tree(path):
    from arborix.array import Array
    f = File(str(path), "w")
    g = f.root.create_group("g")
    for n in (f.root, g, g.create_group("x"), Array(g, "d", np.arange(2))):
        n._v_attrs["where"] = np.bytes_(f"{path.name}:{n._v_pathname}".encode())
    SoftLink(g, "s0", "x")
    return f


@pytest.fixture
def tree(tmp_path):
    """a.h5, open for writing, beside b.h5."""
    tagged_tree(tmp_path / "b.h5").close()
    f = tagged_tree(tmp_path / "a.h5")
    yield f
    f.close()


def landing(follow):
    """The tag and the file address of the node that `follow()` leads to, or (None, None)
    when HDF5 finds nothing there."""
    try:
        found = follow()
    except HDF5ExtError as e:
        assert str(e) == "failed to get info about link"
        return None, None
    other, node = found if isinstance(found, tuple) else (None, found)
    try:
        where = node._v_attrs["where"].decode()
        assert where.endswith(":" + node._v_pathname)  # the node's own path is spelled plainly
        return where, node._get_obj_info().addr
    finally:
        if other is not None:
            other.close()


def hdf5_opens(f, link):
    """The address of what HDF5 itself opens for the link's path, or None."""
    return h5lib.object_address(f._v_objectid, link._v_pathname)


H5PY_TREE = """
import os, h5py, numpy as np
os.chdir(args["dir"])
for name in ("b.h5", "a.h5"):
    with h5py.File(name, "w") as f:
        f.create_group("g/x")
        f["g/d"] = np.arange(2)
        for p in ("/", "/g", "/g/x", "/g/d"):
            f[p].attrs["where"] = np.bytes_(f"{name}:{p}".encode())
        f["g/s0"] = h5py.SoftLink("x")
with h5py.File("a.h5", "a") as f:
    for i, t in enumerate(args["soft"]):
        f[f"g/soft{i}"] = h5py.SoftLink(t)
    for i, t in enumerate(args["ext"]):
        f[f"ext{i}"] = h5py.ExternalLink("b.h5", t)
with h5py.File("a.h5", "r") as f:
    def tag(name):
        try:
            return f[name].attrs["where"].decode()
        except KeyError:
            return None
    result = ([tag(f"g/soft{i}") for i in range(len(args["soft"]))],
              [tag(f"ext{i}") for i in range(len(args["ext"]))])
"""


@pytest.fixture(scope="module")
def h5py_links(tmp_path_factory):
    """a.h5 and b.h5 written by h5py, a.h5 holding /g/soft<i> and /ext<i> for the targets
    above, in order; and where h5py found each to lead."""
    where = tmp_path_factory.mktemp("h5py_links")
    seen = run_peer(H5PY_TREE, dir=str(where), soft=list(SOFT_TARGETS), ext=list(EXT_TARGETS))
    return str(where / "a.h5"), seen


def test_h5py_follows_the_spellings_so(h5py_links):
    soft, ext = h5py_links[1]
    assert soft == [tag("a.h5", p) for p in SOFT_TARGETS.values()]
    assert ext == [tag("b.h5", p) for p in EXT_TARGETS.values()]


@pytest.mark.parametrize("i", range(len(SOFT_TARGETS)), ids=list(SOFT_TARGETS))
def test_soft_links_written_by_h5py_lead_where_h5py_goes(h5py_links, i):
    path, (soft, _) = h5py_links
    with File(path, "r") as f:
        link = f.get_node(f"/g/soft{i}")
        assert isinstance(link, SoftLink)
        assert landing(link)[0] == soft[i]
        assert landing(lambda: f.get_node(f"/g/soft{i}/."))[0] == soft[i]  # "." follows it


@pytest.mark.parametrize("i", range(len(EXT_TARGETS)), ids=list(EXT_TARGETS))
def test_external_links_written_by_h5py_lead_where_h5py_goes(h5py_links, i):
    path, (_, ext) = h5py_links
    with File(path, "r") as f:
        link = f.get_node(f"/ext{i}")
        assert isinstance(link, ExternalLink)
        assert landing(link)[0] == ext[i]


@pytest.mark.parametrize("target", SOFT_TARGETS)
def test_soft_links_made_here_lead_where_hdf5_goes(tree, target):
    """From the group that holds it, and so for its copy in the root group, where a relative
    target leads elsewhere."""
    g = tree.get_node("/g")
    link = SoftLink(g, "s", target)
    copy = link._f_copy(tree.root, "c")
    assert isinstance(copy, SoftLink) and copy.target == SoftLink(g, "s").target
    assert landing(link)[0] == tag("a.h5", SOFT_TARGETS[target])
    for each in (link, copy):
        assert landing(each)[1] == hdf5_opens(tree, each)


@pytest.mark.parametrize("path", EXT_TARGETS)
def test_external_links_made_here_lead_where_hdf5_goes(tree, path):
    link = ExternalLink(tree.root, "e", "b.h5:" + path)
    where, addr = landing(link)
    assert where == tag("b.h5", EXT_TARGETS[path])
    assert addr == hdf5_opens(tree, link)


# Names of a link given to a group (its path first), spelled otherwise, all of them naming
# /g/<name>.
NAME_SPELLINGS = [("/g", "./{}"), ("/g", "{}/"), ("/g", ".//{}//"), ("/g", "/./g/{}"),
                  ("/", "g/./{}"), ("/", "//g//{}/"), ("/g/x", "/g/./{}")]


@pytest.mark.parametrize("parent, spelling", NAME_SPELLINGS)
def test_link_names_spelled_otherwise(tree, parent, spelling):
    p, g, x = tree.get_node(parent), tree.get_node("/g"), tree.get_node("/g/x")
    name = spelling.format
    link = SoftLink(p, name("s"), "x")
    assert link._v_pathname == "/g/s" and kind(g, "s") == "SoftLink"
    assert kind(p, name("s")) == "SoftLink"
    assert SoftLink(p, name("s")).target == "x"
    assert landing(link)[0] == "a.h5:/g/x"              # from the group that holds it
    assert tree.get_node(p, name("s"))._v_pathname == "/g/s"
    assert landing(lambda: tree.get_node(p, name("s") + "/."))[0] == "a.h5:/g/x"
    ext = ExternalLink(p, name("e"), "b.h5:./g/x")
    assert ext._v_pathname == "/g/e" and kind(g, "e") == "ExternalLink"
    assert ExternalLink(p, name("e")).target == "b.h5:./g/x"
    assert landing(ext)[0] == "b.h5:/g/x"
    for each, copy_name in ((link, "c"), (ext, "c2")):
        copy = each._f_copy(p, name(copy_name))
        assert type(copy) is type(each) and copy._v_pathname == "/g/" + copy_name
        assert copy.target == each.target and landing(copy) == landing(each)
    hard = create_hard_link(p, name("h"), x)
    assert hard._v_pathname == "/g/h" and hard._get_obj_info().addr == x._get_obj_info().addr


@pytest.mark.parametrize("name", [".", "s/.", "./s/./", "x/."])
def test_link_names_ending_in_dot_name_no_link(tree, name):
    """HDF5 takes such a name for the object it leads to, which no link is: each link
    operation is refused, as HDF5 refuses it, and nothing is made."""
    g, x = tree.get_node("/g"), tree.get_node("/g/x")
    s = SoftLink(g, "s", "x")
    before = g.list_children()
    for call, msg in [
        (lambda: SoftLink(g, name, "x"), "failed to create HDF5 soft link"),
        (lambda: ExternalLink(g, name, "b.h5:/g"), "failed to create HDF5 external link"),
        (lambda: SoftLink(g, name), "failed to get info about soft link"),
        (lambda: ExternalLink(g, name), "failed to get info about external link"),
        (lambda: kind(g, name), "failed to get info about link"),
        (lambda: s._f_copy(g, name), "failed to copy HDF5 link"),
        (lambda: create_hard_link(g, name, x), "failed to create HDF5 hard link"),
    ]:
        with pytest.raises(HDF5ExtError, match=f"^{msg}$"):
            call()
    assert g.list_children() == before
