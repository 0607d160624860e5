"""toolbelt's file checks: file-name encoding, HDF5 and Arbordex detection, dataset
classification, root-attribute reads and filter lists, on files written by h5py."""
import ctypes as C
import pathlib
import shutil

import numpy as np
import pytest

import arborix.toolbelt as tb
from arborix.exceptions import HDF5ExtError
from helpers_lib import ax, hdf5_file
from peers import run_peer

BAD = b"bad\xffname"


# --- encode_filename ---------------------------------------------------------------------

@pytest.mark.parametrize("given, expected", [
    ("plain.h5", b"plain.h5"),
    (pathlib.Path("dir/f.h5"), b"dir/f.h5"),
    (b"raw\xff.h5", b"raw\xff.h5"),
    (np.str_("np.h5"), b"np.h5"),
    ("", b""),
    ("caf\u00e9.h5", "caf\u00e9.h5".encode()),
    ("lone\udcff.h5", b"lone\xff.h5"),  # decoded with a surrogate escape: its own byte back
    ("lone\ud800.h5", b"lone?.h5"),  # not encodable at all: replaced, not refused
])
def test_encode_filename(given, expected):
    assert tb.encode_filename(given) == expected
    assert type(tb.encode_filename(filename=given)) is bytes


@pytest.mark.parametrize("given, message", [
    (np.bytes_(b"x.h5"), "Expected bytes, got numpy.bytes_"),
    (3, None),
    (None, None),
])
def test_encode_filename_refuses(given, message):
    with pytest.raises(TypeError) as err:
        tb.encode_filename(given)
    if message:
        assert str(err.value) == message


# --- files ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("files")
    run_peer("""
        import h5py, numpy as np
        d = args["dir"]
        with h5py.File(d + "/plain.h5", "w"):
            pass
        with h5py.File(d + "/ascii.h5", "w") as f:
            f.attrs.create("ARBORDEX_FORMAT_VERSION", np.array(b"2.1", dtype="S3"))
        with h5py.File(d + "/utf8.h5", "w") as f:
            f.attrs["ARBORDEX_FORMAT_VERSION"] = "2.1\u00e9"
        with h5py.File(d + "/strarray.h5", "w") as f:
            f.attrs["ARBORDEX_FORMAT_VERSION"] = np.array([b"1.0", b"2.0"])
        with h5py.File(d + "/number.h5", "w") as f:
            f.attrs["ARBORDEX_FORMAT_VERSION"] = 2.1
    """, dir=str(d))
    (d / "text.txt").write_text("not hdf5\n")
    # A null variable-length string, which h5py does not write.
    shutil.copy(d / "plain.h5", d / "vnull.h5")
    from helpers_lib import C_S1, H5S_SCALAR, H5T_VARIABLE, h5
    with hdf5_file(d / "vnull.h5", "r+") as f:
        t = h5.H5Tcopy(C_S1)
        h5.H5Tset_size(t, H5T_VARIABLE)
        s = h5.H5Screate(H5S_SCALAR)
        a = h5.H5Acreate2(f, b"ARBORDEX_FORMAT_VERSION", t, s, 0, 0)
        assert h5.H5Awrite(a, t, C.byref(C.c_char_p(None))) >= 0
        h5.H5Aclose(a)
        h5.H5Sclose(s)
        h5.H5Tclose(t)
    return d


def test_is_hdf5_file(files):
    assert tb.is_hdf5_file(str(files / "plain.h5")) is True
    assert tb.is_hdf5_file(filename=files / "plain.h5") is True
    assert tb.is_hdf5_file(files / "text.txt") is False


@pytest.mark.parametrize("name, error, message", [
    ("missing.h5", FileNotFoundError, "does not exist"),
    (".", IsADirectoryError, "is not a regular file"),
    ("/dev/null", OSError, "is not a regular file"),
])
@pytest.mark.parametrize("check", [tb.is_hdf5_file, tb.is_arbordex_file])
def test_file_checks_check_access_first(files, check, name, error, message):
    with pytest.raises(error, match=message):
        check(files / name)


@pytest.mark.parametrize("name, expected", [
    ("empty.h5", (False, None)),
    ("user-block.h5", (True, "3.0")),
    ("caf\u00e9.h5", (True, "3.0")),
    (b"bad\xffname.h5", (True, "3.0")),
    (b"bad\xffname.h5".decode("utf-8", "surrogateescape"), (True, "3.0")),  # as a listing names it
])
def test_file_checks_on_files_as_users_have_them(tmp_path, name, expected):
    import os
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    if "empty" in str(name):
        open(path, "wb").close()
    else:
        run_peer("""
            import h5py, numpy as np
            with h5py.File(args["path"], "w", userblock_size=args["ub"]) as f:
                f.attrs["ARBORDEX_FORMAT_VERSION"] = np.bytes_(b"3.0")
        """, path=path, ub=1024 if "user-block" in str(name) else 0)
    assert (tb.is_hdf5_file(path), tb.is_arbordex_file(path)) == expected


def test_is_hdf5_file_reports_hdf5_failure(files, monkeypatch):
    # check_file_access is looked up at each call; with it out of the way HDF5 fails.
    monkeypatch.setattr(tb, "check_file_access", lambda name: None)
    missing = files / "missing.h5"
    with pytest.raises(HDF5ExtError) as err:
        tb.is_hdf5_file(missing)
    assert str(err.value) == f"problems identifying file ``{missing}``"


@pytest.mark.parametrize("name, expected", [
    ("plain.h5", None),
    ("text.txt", None),
    ("ascii.h5", "2.1"),
    ("utf8.h5", np.str_("2.1\u00e9")),
    # hostile root attributes: no crash, no value
    ("strarray.h5", None),
    ("number.h5", None),
    ("vnull.h5", ""),
])
def test_is_arbordex_file(files, name, expected):
    got = tb.is_arbordex_file(files / name)
    assert got == expected
    if name == "ascii.h5":
        assert type(got) is str
    if name == "utf8.h5":
        assert type(got) is np.str_


def test_is_arbordex_file_uses_the_module_functions(files, monkeypatch):
    seen = []
    monkeypatch.setattr(tb, "read_f_attr", lambda fid, attr: seen.append(attr) or b"9.9")
    assert tb.is_arbordex_file(files / "plain.h5") == "9.9"
    assert seen == ["ARBORDEX_FORMAT_VERSION"]


# --- which_class ---------------------------------------------------------------------------

CLASSES = {
    "contig_i4": "ARRAY", "scalar_f8": "ARRAY", "earray": "EARRAY", "carray": "CARRAY",
    "chunked_complex": "CARRAY", "contig_realimag": "ARRAY", "chunked_realimag": "CARRAY",
    "contig_complex": "ARRAY", "swapped_ir": "TABLE", "three_chunked": "TABLE",
    "three_contig": "TABLE", "vlen_chunked": "VLARRAY", "vlen_2d": "VLARRAY",
    "vlen_contig": "UNSUPPORTED", "opaque": "UNSUPPORTED", "grp": "UNSUPPORTED",
    "missing": "UNSUPPORTED", "strings": "EARRAY", "enum": "ARRAY", "compact": "ARRAY",
    "array_type": "CARRAY", "one_member": "TABLE", "deep": "EARRAY", "softlink": "ARRAY",
    "caf\u00e9": "CARRAY", "named_type": "UNSUPPORTED",
}


@pytest.fixture(scope="module")
def datasets(tmp_path_factory):
    path = tmp_path_factory.mktemp("classes") / "classes.h5"
    run_peer("""
        import h5py, numpy as np
        c3 = [("a", "i4"), ("b", "f8"), ("c", "i2")]
        with h5py.File(args["path"], "w") as f:
            f["contig_i4"] = np.arange(4, dtype="i4")
            f["scalar_f8"] = np.float64(2.0)
            f.create_dataset("earray", shape=(0, 3), maxshape=(None, 3), dtype="f4")
            f.create_dataset("carray", shape=(10, 3), chunks=(5, 3), dtype="f4")
            f.create_dataset("chunked_complex", shape=(4,), chunks=(2,), dtype="c16")
            f.create_dataset("contig_complex", shape=(4,), dtype="c8")
            ri = np.dtype([("real", "f8"), ("imag", "f8")])
            f.create_dataset("contig_realimag", shape=(4,), dtype=ri)
            f.create_dataset("chunked_realimag", shape=(4,), chunks=(2,), dtype=ri)
            f.create_dataset("swapped_ir", shape=(4,), chunks=(2,), dtype=[("i", "f8"), ("r", "f8")])
            f.create_dataset("three_chunked", shape=(4,), chunks=(2,), dtype=c3)
            f.create_dataset("three_contig", shape=(4,), dtype=c3)
            f.create_dataset("one_member", shape=(4,), dtype=[("r", "f8")])
            vl = h5py.vlen_dtype(np.int32)
            f.create_dataset("vlen_chunked", shape=(3,), chunks=(3,), maxshape=(None,), dtype=vl)
            f.create_dataset("vlen_2d", shape=(2, 3), chunks=(1, 3), dtype=vl)
            f.create_dataset("vlen_contig", shape=(3,), dtype=vl)
            f["opaque"] = np.zeros(3, dtype="V8")
            f.create_group("grp")
            f.create_dataset("strings", shape=(3,), maxshape=(None,), dtype="S4")
            f["enum"] = np.zeros(3, dtype=h5py.enum_dtype({"a": 0, "b": 1}, basetype="i1"))
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            h5py.h5d.create(f.id, b"compact", h5py.h5t.NATIVE_INT32, h5py.h5s.create_simple((3,)), dcpl=dcpl)
            f.create_dataset("array_type", shape=(4,), chunks=(2,), dtype=np.dtype(("f4", (2, 2))))
            f.create_dataset("deep", shape=(1,) * 32, chunks=(1,) * 32, maxshape=(1,) * 31 + (None,), dtype="u1")
            f["softlink"] = h5py.SoftLink("/contig_i4")
            f.create_dataset("caf\u00e9", shape=(4,), chunks=(2,), dtype="i8")
            f["named_type"] = np.dtype("f8")
            f.create_dataset(args["bad"], data=np.arange(3))
    """, path=str(path), bad=BAD)
    return path


@pytest.fixture
def fid(datasets):
    with hdf5_file(datasets) as f:
        yield f


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_which_class(fid, name):
    assert tb.which_class(fid, name) == CLASSES[name]
    assert tb.which_class(loc_id=fid, name=name.encode()) == CLASSES[name]


def test_which_class_layouts_are_what_h5py_reports(datasets):
    # The table above rests on these layouts and shapes.
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = {n: (f[n].chunks is not None, f[n].maxshape) for n in args["names"]}
    """, path=str(datasets), names=["earray", "carray", "contig_i4", "vlen_chunked", "vlen_contig"])
    assert seen["earray"] == (True, (None, 3)) and seen["carray"] == (True, (10, 3))
    assert seen["contig_i4"][0] is False and seen["vlen_contig"][0] is False
    assert seen["vlen_chunked"][0] is True


def test_which_class_of_a_name_that_is_not_utf8(fid):
    assert tb.which_class(fid, BAD) == "ARRAY"
    # As a listing gives it: its undecodable byte as a surrogate escape.
    assert tb.which_class(fid, BAD.decode("utf-8", "surrogateescape")) == "ARRAY"


@pytest.mark.parametrize("name, message", [
    (None, "expected bytes, NoneType found"),
    (7, "Expected bytes, got int"),
    (bytearray(b"contig_i4"), "Expected bytes, got bytearray"),
    (np.bytes_(b"contig_i4"), "Expected bytes, got numpy.bytes_"),
])
def test_which_class_refuses_names(fid, name, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        tb.which_class(fid, name)


# A name cut at its NUL would be another dataset's ("carray", "contig_i4", "zs").
@pytest.mark.parametrize("call", [
    lambda f: tb.which_class(f, "carray\0x"),
    lambda f: tb.which_class(f, b"contig_i4\0x"),
    lambda f: tb.read_f_attr(f, "fixed\0x"),
    lambda f: tb.get_filters(f, "carray\0x"),
], ids=["which_class str", "which_class bytes", "read_f_attr", "get_filters"])
def test_names_with_a_nul_are_refused(fid, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(fid)


def test_which_class_with_a_bad_location():
    assert tb.which_class(-1, "x") == "UNSUPPORTED"
    with pytest.raises(TypeError):
        tb.which_class("0", "x")


# --- read_f_attr ---------------------------------------------------------------------------

@pytest.fixture
def root(tmp_path):
    path = tmp_path / "root.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.attrs.create("fixed", np.array(b"abc", dtype="S8"))
            f.attrs["num"] = 3
            f.attrs["arr"] = np.array([b"a", b"b"])
            f.attrs["vs"] = "v\u00e9"
    """, path=str(path))
    with hdf5_file(path, "r+") as f:
        for name, value, length, cset in ((b"empty_utf8", b"", 0, 1), (b"empty_ascii", b"", 0, 0),
                                          (b"embedded", b"ab\0cd", 5, 0), (b"badutf8", b"\xff\xfe", 2, 1)):
            assert ax.H5ATTRset_attribute_string(f, name, value, length, cset) == 0
    with hdf5_file(path) as f:
        yield f


@pytest.mark.parametrize("name, expected, kind", [
    ("fixed", b"abc", np.bytes_),
    ("empty_utf8", "", np.str_),
    ("empty_ascii", b"", np.bytes_),
    ("embedded", b"ab", np.bytes_),
    ("vs", "v\u00e9", np.str_),
    ("absent", None, type(None)),
    ("num", None, type(None)),
    ("arr", None, type(None)),
])
def test_read_f_attr(root, name, expected, kind):
    got = tb.read_f_attr(root, name)
    assert got == expected and type(got) is kind


def test_read_f_attr_errors(root):
    with pytest.raises(UnicodeDecodeError):
        tb.read_f_attr(root, "badutf8")
    with pytest.raises(TypeError, match=r"^Argument 'attr_name' has incorrect type \(expected str, got numpy.str_\)$"):
        tb.read_f_attr(root, np.str_("fixed"))
    with pytest.raises(TypeError, match="incorrect type"):
        tb.read_f_attr(root, b"fixed")
    with pytest.raises(AttributeError):
        tb.read_f_attr(root, None)
    assert tb.read_f_attr(-1, "fixed") is None
    assert tb.read_f_attr(file_id=root, attr_name="fixed") == b"abc"


# --- get_filters ---------------------------------------------------------------------------

def test_get_filters(tmp_path):
    path = tmp_path / "filters.h5"
    expected = run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f["contig"] = np.arange(4)
            f.create_dataset("zs", data=np.arange(100), chunks=(10,), compression="gzip", shuffle=True)
            f.create_dataset("bare", data=np.arange(100), chunks=(10,))
            p = f["zs"].id.get_create_plist()
            result = [(p.get_filter(i)[3].decode(), tuple(p.get_filter(i)[2])) for i in range(p.get_nfilters())]
    """, path=str(path))
    with hdf5_file(path) as f:
        got = tb.get_filters(f, "zs")
        assert list(got.items()) == expected and len(expected) == 2
        assert tb.get_filters(parent_id=f, name="bare") == {}
        assert tb.get_filters(f, "contig") is None
        assert tb.get_filters(f, "missing") is None
        with pytest.raises(AttributeError):
            tb.get_filters(f, b"zs")
