"""toolbelt's start-up (filters, versions, error printing) and its version, compressor,
thread and error-stack functions. Start-up effects are checked in fresh interpreters."""
import ctypes
import sys

import pytest

import arborix.toolbelt as toolbelt
from arborix.exceptions import HDF5ExtError
from fresh import run
from makers_h5 import ERR_CLS, MAJ_PLINE, MIN_CALLBACK, cblosc, cblosc2, h5



def fresh(code):
    """(stdout, stderr) of code that must run to its end in a fresh interpreter."""
    rc, out, err = run(code)
    assert rc == 0, err
    return out, err


def test_import_is_silent_and_registers_four_filters():
    out, err = fresh("""
        import arborix.toolbelt
        from h5lib import lib
        print([lib.H5Zfilter_avail(i) > 0 for i in (32001, 32026, 305, 307)])
    """)
    assert (out, err) == ("[True, True, True, True]\n", "")


def test_failing_hdf5_call_prints_nothing_and_is_on_the_stack():
    out, err = fresh("""
        import arborix.toolbelt as t
        from h5lib import lib
        assert lib.H5Fopen(b"/nonexistent/file.h5", 0, 0) < 0
        stack = t._dump_h5_backtrace()
        print(stack[0][2], stack[-1][2] != "H5Fopen", all(type(x) is tuple and len(x) == 4 for x in stack))
        print([type(v).__name__ for v in stack[0]])
    """)
    assert err == ""
    assert out.splitlines() == ["H5Fopen True True", "['str', 'int', 'str', 'str']"]


def test_versions_come_from_the_linked_libraries():
    assert toolbelt.blosc_version[0] == cblosc.blosc_get_version_string().decode()
    assert toolbelt.blosc2_version[0] == cblosc2.blosc2_get_version_string().decode()
    assert toolbelt.blosc2_version[1].startswith("$Date:: ")
    assert toolbelt.blosc_version[1].startswith("$Date:: ")
    v = [ctypes.c_uint() for _ in range(3)]
    h5.H5get_libversion(*[ctypes.byref(x) for x in v])
    major, minor, release = (x.value for x in v)
    text = f"{major}.{minor}.{release}"
    assert toolbelt.get_hdf5_version() == text
    assert toolbelt.which_lib_version("hdf5") == (major * 65536 + minor * 256 + release, text, None)


def test_dump_h5_backtrace_is_installed_on_hdf5exterror():
    assert isinstance(HDF5ExtError.__dict__["_dump_h5_backtrace"], staticmethod)
    assert HDF5ExtError._dump_h5_backtrace is toolbelt._dump_h5_backtrace
    h5.H5Eclear2(0)
    assert toolbelt._dump_h5_backtrace() == []
    assert h5.H5Dopen2(0, b"x", 0) < 0
    assert HDF5ExtError("boom", h5bt=True).h5backtrace[0][2] == "H5Dopen2"


def test_backtrace_keeps_empty_descriptions_and_leaves_out_unreadable_records(monkeypatch):
    push = h5["H5Epush2"]  # a function object of our own: variadic, only the format is passed
    push.restype = ctypes.c_int
    push.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint] + [ctypes.c_int64] * 3 + [
        ctypes.c_char_p]
    h5.H5Eclear2(0)
    for where, func, line, desc in ((b"a.c", b"fa", 7, b""), (b"b.c", b"fb", 8, b"\xff not utf-8"),
                                    (b"c.c", b"fc", 9, b"last")):
        assert push(0, where, func, line, ERR_CLS, MAJ_PLINE, MIN_CALLBACK, desc) >= 0
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, u.object)))
    # downward: the record pushed last (the caller's) first
    assert toolbelt._dump_h5_backtrace() == [("c.c", 9, "fc", "last"), ("a.c", 7, "fa", "")]
    assert seen == [(UnicodeDecodeError, "arborix.toolbelt.e_walk_cb")]
    h5.H5Eclear2(0)


@pytest.mark.parametrize("call, prints", [
    ("t.silence_hdf5_messages(False)", True), ("t.silence_hdf5_messages(None)", True),
    ("t.silence_hdf5_messages(0)", True), ("t.silence_hdf5_messages(False); t.silence_hdf5_messages()", False),
    ("t.silence_hdf5_messages(False); t.silence_hdf5_messages(silence=1)", False),
    ("t.silence_hdf5_messages([])", True), ("t.silence_hdf5_messages('x')", False),
])
def test_silence_hdf5_messages(call, prints):
    _out, err = fresh(f"""
        import arborix.toolbelt as t
        from h5lib import lib
        {call}
        lib.H5Fopen(b"/nonexistent/file.h5", 0, 0)
    """)
    assert ("HDF5-DIAG: Error detected in HDF5" in err) == prints
    assert prints or err == ""


def test_silence_hdf5_messages_arguments():
    with pytest.raises(TypeError, match=r"at most 1 argument \(2 given\)"):
        toolbelt.silence_hdf5_messages(True, False)
    with pytest.raises(TypeError) as e:
        toolbelt.silence_hdf5_messages(quiet=True)
    assert str(e.value) == "silence_hdf5_messages() got an unexpected keyword argument 'quiet'"


def test_missing_codec_module_leaves_its_version_none():
    out, err = fresh("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "arborix._codec_slidewin":
                    raise ImportError("blocked")
        sys.meta_path.insert(0, Block())
        import arborix.toolbelt as t
        from h5lib import lib
        print(t.lzo_version, t.bzip2_version is not None, t.which_lib_version("lzo"), lib.H5Zfilter_avail(305))
    """)
    assert (out, err) == ("None True None 0\n", "")


# --- which_lib_version ------------------------------------------------------------------------
@pytest.mark.parametrize("name, source", [
    ("blosc", "blosc_version"), ("blosc:lz4", "blosc_version"), ("bloscfoo", "blosc_version"),
    ("blosc2", "blosc2_version"), ("blosc2:zstd", "blosc2_version"), ("blosc2xyz", "blosc2_version"),
    ("lzo", "lzo_version"), ("bzip2", "bzip2_version"),
])
def test_which_lib_version_pairs(name, source):
    pair = getattr(toolbelt, source)
    assert toolbelt.which_lib_version(name) == (pair, pair[0], pair[1])
    assert toolbelt.which_lib_version(name=name)[0] is pair


def test_which_lib_version_zlib():
    import zlib
    assert toolbelt.which_lib_version("zlib") == (1, zlib.ZLIB_VERSION, None)


def test_which_lib_version_reads_the_globals_at_each_call(monkeypatch):
    monkeypatch.setattr(toolbelt, "zlib_imported", False)
    monkeypatch.setattr(toolbelt, "lzo_version", None)
    monkeypatch.setattr(toolbelt, "bzip2_version", ("1", "2", "3"))
    assert toolbelt.which_lib_version("zlib") is None
    assert toolbelt.which_lib_version("lzo") is None
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        toolbelt.which_lib_version("bzip2")


@pytest.mark.parametrize("name", ["snappy", "", "HDF5", "zlib2", "blos"])
def test_which_lib_version_unknown(name):
    with pytest.raises(ValueError) as e:
        toolbelt.which_lib_version(name)
    assert str(e.value) == (f"asked version of unsupported library ``{name}``; supported library names are "
                            "``('hdf5', 'zlib', 'lzo', 'bzip2', 'blosc', 'blosc2')``")


@pytest.mark.parametrize("arg, exc", [(None, AttributeError), (b"hdf5", TypeError), (5, TypeError)])
def test_which_lib_version_argument_type(arg, exc):
    with pytest.raises(exc):
        toolbelt.which_lib_version(arg)


# --- compressors ------------------------------------------------------------------------------------
@pytest.mark.parametrize("lib, listed", [(1, cblosc.blosc_list_compressors), (2, cblosc2.blosc2_list_compressors)])
def test_compressor_lists_and_names(lib, listed):
    listed.restype = ctypes.c_char_p
    names = listed().decode().split(",")
    prefix = "blosc" if lib == 1 else "blosc2"
    assert getattr(toolbelt, prefix + "_compressor_list")() == names
    to_name = getattr(toolbelt, prefix + "_compcode_to_compname_")
    assert to_name(0) == "blosclz" and to_name(compcode=1) == "lz4"
    for code in (-1, 1000, 2 ** 31 - 1):
        assert to_name(code) == "unknown (report this to developers)"
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        to_name(2 ** 31)
    info = getattr(toolbelt, prefix + "_get_complib_info_")()
    assert set(info) <= set(names) and "blosclz" in info
    assert all(type(a) is str and type(b) is str for a, b in info.values())
    assert info["zstd"][0] == "Zstd"


# --- thread counts ------------------------------------------------------------------------------------
@pytest.mark.parametrize("setter", ["set_blosc_max_threads", "set_blosc2_max_threads"])
def test_thread_setters_return_the_previous_count(setter):
    fn = getattr(toolbelt, setter)
    first = fn(4)
    assert fn(nthreads=2) == 4
    assert fn(first) == 2


@pytest.mark.parametrize("setter, value, exc", [
    ("set_blosc_max_threads", 2 ** 40, OverflowError), ("set_blosc2_max_threads", -2 ** 40, OverflowError),
    ("set_blosc_max_threads", 0, ValueError), ("set_blosc_max_threads", -3, ValueError),
    ("set_blosc_max_threads", 257, ValueError), ("set_blosc2_max_threads", 0, ValueError),
    ("set_blosc2_max_threads", 32768, ValueError), ("set_blosc2_max_threads", 65537, ValueError),
    ("set_blosc_max_threads", 1.5, TypeError), ("set_blosc2_max_threads", "2", TypeError),
])
def test_thread_setters_refuse_counts_the_libraries_cannot_take(setter, value, exc):
    fn = getattr(toolbelt, setter)
    before = fn(3)
    with pytest.raises(exc):
        fn(value)
    assert fn(before) == 3  # unchanged by the refused call
