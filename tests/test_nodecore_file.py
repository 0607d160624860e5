"""File: modes, drivers, user blocks, in-memory images and bad parameters."""
import os
import subprocess
import sys

import numpy as np
import pytest

from arborix import nodecore as nc
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.parameters import file_params
from peers import run_peer


class Bare(nc.File):
    """A file object with nothing but what _g_new needs."""

    def flush(self):
        self._flush_file(0)


def open_bare(path, mode, **over):
    f = Bare()
    f._g_new(str(path), mode, **file_params(**over))
    return f


@pytest.mark.parametrize("mode,exists,new", [
    ("w", False, True), ("w", True, True), ("a", False, True), ("a", True, False),
    ("r", True, False), ("r+", True, False),
])
def test_modes(h5path, mode, exists, new):
    if exists:
        with File(str(h5path), "w") as f:
            f.root.create_group("keep")
    f = open_bare(h5path, mode)
    assert f._v_new is new and f._isAXFile is True and f._get_file_id() > 0
    f._close_file()
    with File(str(h5path), "r") as g:
        kept = g.root.list_children()[0]
    assert kept == (["keep"] if exists and mode in ("a", "r", "r+") else [])


def test_read_only_refuses_writes_and_missing_file(h5path):
    with pytest.raises(FileNotFoundError):
        open_bare(h5path, "r")
    File(str(h5path), "w").close()
    with File(str(h5path), "r") as f:
        with pytest.raises(HDF5ExtError, match="Can't create the group"):
            f.root.create_group("nope")


def test_close_twice_and_fileno_after_close(h5path):
    f = open_bare(h5path, "w")
    assert f.fileno() > 2
    f._close_file()
    f._close_file()
    assert f._get_file_id() == 0
    with pytest.raises(HDF5ExtError, match=r"Problems getting file descriptor for file ``.*t\.h5``"):
        f.fileno()
    del f  # closes nothing


def test_file_questions(h5path):
    with File(str(h5path), "w") as f:
        assert f.get_userblock_size() == 0
        img = f.get_file_image()
        assert isinstance(img, bytes) and len(img) == f.get_filesize() and img[:4] == b"\x89HDF"
        f._flush_file(1)
        with pytest.raises(OverflowError, match="can't convert negative value to enum H5F_scope_t"):
            f._flush_file(-1)
        with pytest.raises(OverflowError, match="value too large to convert to enum H5F_scope_t"):
            f._flush_file(2**32)


@pytest.mark.parametrize("size", [512, 1024, 4096])
def test_user_block_seen_by_h5py(h5path, size):
    with File(str(h5path), "w", USER_BLOCK_SIZE=size) as f:
        f.root.create_group("g")
        assert f.get_userblock_size() == size
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = (f.userblock_size, list(f))
    """, p=str(h5path))
    assert seen == (size, ["g"])
    with pytest.warns(UserWarning, match="The HDF5 file already esists: the USER_BLOCK_SIZE will be ignored"):
        with File(str(h5path), "a", USER_BLOCK_SIZE=2048) as f:
            assert f.get_userblock_size() == size


@pytest.mark.parametrize("size", [511, 513, 768, 1000])
def test_bad_user_block(h5path, size):
    with pytest.raises(ValueError, match="The USER_BLOCK_SIZE must be a power od 2 greather than 512 or zero"):
        open_bare(h5path, "w", USER_BLOCK_SIZE=size)


def test_in_memory_image_round_trip(h5path):
    with File("mem.h5", "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0) as f:
        g = f.root.create_group("grp")
        g._v_attrs["x"] = np.arange(4, dtype="i8")
        g.close()
        image = f.get_file_image()
    assert not os.path.exists("mem.h5")
    with File("ghost.h5", "r", DRIVER="H5FD_CORE", DRIVER_CORE_IMAGE=image,
              DRIVER_CORE_BACKING_STORE=False) as f:
        assert f._v_new is False
        g = f.root.open_group("grp")
        assert g._v_attrs["x"].tolist() == [0, 1, 2, 3]
        g.close()
    h5path.write_bytes(image)
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = f["grp"].attrs["x"].tolist()
    """, p=str(h5path))
    assert seen == [0, 1, 2, 3]


@pytest.mark.parametrize("mode", ["r", "a"])
@pytest.mark.parametrize("backing", [0, 1])
def test_core_image_skips_access_check_without_backing_store(tmp_path, monkeypatch, mode, backing):
    with File("img.h5", "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0) as f:
        f.root.create_group("g")
        image = f.get_file_image()
    calls = []
    monkeypatch.setattr(nc, "check_file_access", lambda name, m: calls.append((name, m)))
    name = str(tmp_path / "ghost.h5")
    f = open_bare(name, mode, DRIVER="H5FD_CORE", DRIVER_CORE_IMAGE=image,
                  DRIVER_CORE_BACKING_STORE=backing)
    assert f._v_new is False and calls == ([(name, mode)] if backing else [])
    f._close_file()


def test_core_driver_checks(h5path):
    with pytest.raises(TypeError, match="The DRIVER_CORE_IMAGE must be a string of bytes"):
        open_bare(h5path, "r", DRIVER="H5FD_CORE", DRIVER_CORE_IMAGE="not bytes")
    with pytest.raises(OverflowError, match="value too large to convert to hbool_t"):
        open_bare(h5path, "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=2)
    # With a backing store the file lands on disk.
    f = open_bare(h5path, "w", DRIVER="H5FD_CORE")
    f._close_file()
    assert h5path.exists()


def test_image_with_another_driver_warns_and_counts_as_existing(h5path):
    with pytest.warns(UserWarning, match="The DRIVER_CORE_IMAGE parameter will be ignored by the 'H5FD_SEC2' driver"):
        with pytest.raises(HDF5ExtError, match="Unable to open/create file"):
            open_bare(h5path, "a", DRIVER="H5FD_SEC2", DRIVER_CORE_IMAGE=b"x")


@pytest.mark.parametrize("meta,raw,names", [
    (None, None, ("data-m.h5", "data-r.h5")),
    ("%s.meta", "%s.raw", ("data.meta", "data.raw")),
])
@pytest.mark.parametrize("as_path", [False, True])
def test_split_driver(tmp_path, meta, raw, names, as_path):
    over = {"DRIVER": "H5FD_SPLIT"}
    if meta:
        over.update(DRIVER_SPLIT_META_EXT=meta, DRIVER_SPLIT_RAW_EXT=raw)
    base = tmp_path / "data"
    with File(base if as_path else str(base), "w", **over) as f:
        assert f._v_new is True
        f.root.create_group("g")._v_attrs["v"] = np.float32(2.5)
    assert sorted(os.listdir(tmp_path)) == sorted(names)
    with File(str(base), "a", **over) as f:
        assert f._v_new is False
        assert f.root.open_group("g")._v_attrs["v"] == np.float32(2.5)


@pytest.mark.parametrize("driver", [None, "H5FD_SEC2", "H5FD_STDIO"])
def test_plain_drivers(h5path, driver):
    with File(str(h5path), "w", DRIVER=driver) as f:
        f.root.create_group("g")
        assert os.path.samefile(f"/proc/self/fd/{f.fileno()}", h5path)
    with File(str(h5path), "r", DRIVER=driver) as f:
        assert f.root.list_children()[0] == ["g"]


@pytest.mark.parametrize("over", [
    {"DRIVER": "H5FD_CORE", "DRIVER_CORE_BACKING_STORE": 0}, {"DRIVER": "H5FD_CORE"},
    {"DRIVER": "H5FD_SPLIT"},
])
def test_fileno_without_a_descriptor(tmp_path, over):
    # These drivers hand back no descriptor: their handle's bits must not pass for one.
    with File(str(tmp_path / "d.h5"), "w", **over) as f:
        with pytest.raises(HDF5ExtError, match=r"Problems getting file descriptor for file ``.*d\.h5``"):
            f.fileno()


def test_unavailable_drivers_come_after_the_checks(h5path):
    f = Bare()
    with pytest.raises(RuntimeError, match="The H5FD_DIRECT driver is not available"):
        f._g_new(str(h5path), "w", **file_params(DRIVER="H5FD_DIRECT"))
    assert f._v_new is True
    with pytest.raises(RuntimeError, match="The H5FD_WINDOWS driver is not available"):
        f._g_new(str(h5path), "w", **file_params(DRIVER="H5FD_WINDOWS"))
    g = Bare()
    with pytest.raises(ValueError, match="Invalid or not supported driver: 'H5FD_FAMILY'"):
        g._g_new(str(h5path), "w", **file_params(DRIVER="H5FD_FAMILY"))
    assert g.__reduce__()[2][2] is None  # name not set


@pytest.mark.parametrize("over,exc,msg", [
    ({"CHUNK_CACHE_PREEMPT": 1.5}, ValueError, "CHUNK_CACHE_PREEMPT must be between 0 and 1"),
    ({"CHUNK_CACHE_PREEMPT": float("nan")}, ValueError, "CHUNK_CACHE_PREEMPT must be between 0 and 1"),
    ({"CHUNK_CACHE_PREEMPT": "x"}, TypeError, "must be real number"),
    ({"CHUNK_CACHE_NELMTS": -1}, ValueError, "CHUNK_CACHE_NELMTS must not be negative"),
    ({"CHUNK_CACHE_NELMTS": 2**31}, OverflowError, "value too large to convert to int"),
    ({"CHUNK_CACHE_SIZE": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"USER_BLOCK_SIZE": 1.0}, TypeError, "an integer is required"),
])
def test_bad_parameters(h5path, over, exc, msg):
    with pytest.raises(exc, match=msg):
        open_bare(h5path, "w", **over)


def test_missing_required_keys(h5path):
    for key in ("DRIVER", "CHUNK_CACHE_SIZE", "METADATA_CACHE_SIZE", "MAX_BLOSC_THREADS"):
        params = file_params()
        del params[key]
        with pytest.raises(KeyError, match=key):
            Bare()._g_new(str(h5path), "w", **params)


def test_bad_mode_and_name(h5path):
    with pytest.raises(AssertionError, match="an invalid mode string ``x``"):
        Bare()._g_new(str(h5path), "x", **file_params())
    with pytest.raises(TypeError):
        Bare()._g_new(str(h5path), **file_params())


@pytest.mark.parametrize("args,extra,msg", [
    (1, {}, r"_g_new\(\) takes exactly 2 positional arguments \(1 given\)"),
    (3, {}, r"_g_new\(\) takes exactly 2 positional arguments \(3 given\)"),
    (0, {"pymode": "w"}, r"_g_new\(\) takes exactly 2 positional arguments \(0 given\)"),
    (2, {"name": "other.h5"}, r"_g_new\(\) got multiple values for argument 'name'"),
])
def test_g_new_argument_errors_change_nothing(h5path, args, extra, msg):
    f = Bare()
    with pytest.raises(TypeError, match=msg):
        f._g_new(*[str(h5path), "w", "extra"][:args], **extra, **file_params())
    assert f.__reduce__()[2][2] is None and not h5path.exists()


def test_g_new_takes_name_and_mode_by_keyword(h5path):
    f = Bare()
    f._g_new(pymode="w", name=str(h5path), **file_params())
    assert f._v_new is True and f._get_file_id() > 0 and f.__reduce__()[2][2] == str(h5path)
    f._close_file()


def test_bad_mode_without_assertions(h5path):
    # Under -O the assertion is not made; the mode is still refused before anything opens.
    code = f"""
import sys; sys.path[:0] = {[os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]!r}
from arborix import nodecore
from arborix.parameters import file_params
try:
    type("F", (nodecore.File,), {{}})()._g_new({str(h5path)!r}, "x", **file_params())
except Exception as e:
    print(type(e).__name__, e)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "ValueError invalid mode string ``x``" and not h5path.exists()


def test_dealloc_closes_open_file(h5path):
    f = open_bare(h5path, "w")
    del f  # releases HDF5's lock on the file
    assert run_peer("""
        import h5py
        with h5py.File(args["p"], "r+") as f:
            result = len(f)
    """, p=str(h5path)) == 0


# Settings applied once the file is open: a bad one must not cost the file its contents,
# nor leave it open behind the error.
@pytest.mark.parametrize("over,exc", [
    ({"METADATA_CACHE_SIZE": -1}, OverflowError),
    ({"METADATA_CACHE_SIZE": "big"}, TypeError),
    ({"MAX_BLOSC_THREADS": 0}, ValueError),
    ({"MAX_BLOSC_THREADS": 40000}, ValueError),
    ({"MAX_BLOSC_THREADS": 2**40}, OverflowError),
    ({"MAX_BLOSC_THREADS": "2"}, TypeError),
], ids=["mdc negative", "mdc str", "threads 0", "threads 40000", "threads 2**40", "threads str"])
@pytest.mark.parametrize("mode", ["w", "a", "r+"])
def test_a_bad_setting_leaves_the_file_as_it_was(h5path, over, exc, mode):
    with File(str(h5path), "w") as f:
        f.root.create_group("keep")
    f = Bare()
    with pytest.raises(exc):
        f._g_new(str(h5path), mode, **file_params(**over))
    assert f._get_file_id() <= 0
    assert run_peer("""
        import h5py
        with h5py.File(args["p"], "r+") as f:
            result = sorted(f)
    """, p=str(h5path)) == ["keep"]


# HDF5 forms the split members' names with the extensions as printf formats: a conversion
# other than one "%s" read arguments that are not there (and "%n" wrote through one). Run
# apart, so that a crash is a failure and not the end of the run.
@pytest.mark.parametrize("over", [
    {"DRIVER_SPLIT_META_EXT": "-%n"},
    {"DRIVER_SPLIT_META_EXT": "-%d.h5"},
    {"DRIVER_SPLIT_RAW_EXT": "%5s-r"},
    {"DRIVER_SPLIT_RAW_EXT": "-%s-%x"},
    {"DRIVER_SPLIT_META_EXT": "%s-m%s"},
], ids=["%n", "%d", "%5s", "%s then %x", "%s twice"])
def test_split_extensions_with_other_conversions_are_refused(tmp_path, over):
    code = f"""
import sys; sys.path[:0] = {[os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]!r}
from arborix import nodecore
from arborix.parameters import file_params
try:
    type("F", (nodecore.File,), {{}})()._g_new({str(tmp_path / "s")!r}, "w",
                                            **file_params(DRIVER="H5FD_SPLIT", **{over!r}))
    print("opened")
except Exception as e:
    print(type(e).__name__)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() in ("ValueError", "TypeError"), out
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode", ["r", "a", "w"])
def test_file_names_with_a_nul_are_refused(h5path, mode):
    # No access check is made for a memory-only file: HDF5 alone would see the name, up to
    # its NUL, and read the file of that shorter name.
    with File(str(h5path), "w") as f:
        f.root.create_group("keep")
    with pytest.raises(ValueError, match="embedded null byte"):
        open_bare(str(h5path) + "\0x", mode, DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0)
    with File(str(h5path), "r") as f:
        assert f.root.list_children()[0] == ["keep"]
