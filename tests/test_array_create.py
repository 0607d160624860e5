"""Array creation and opening through the Python layer: every dataset checked with h5py (in a
subprocess) for shape, maximum shape, chunks, filters, fill value, system attributes and
values, and Blosc2 chunks decoded with python-blosc2."""
import ctypes
import os
import sys

import blosc2
import numpy as np
import pytest

from arborix import nodecore
from arborix.array import Array, CArray, EArray, Filters
from arborix.atom import ComplexAtom, FloatAtom, IntAtom, StringAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
from peers import h5py_raw_chunks, run_peer

UNLIMITED = None  # how h5py reports an unlimited maximum


def peer_describe(path, name):
    """What h5py sees of a dataset."""
    return run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "r") as f:
            d = f[args["name"]]
            dcpl = d.id.get_create_plist()
            filters = [dcpl.get_filter(i)[:3] for i in range(dcpl.get_nfilters())]
            attrs = {}
            for k in d.attrs:
                aid = d.attrs.get_id(k)
                t = aid.get_type()
                cset = t.get_cset() if t.get_class() == h5py.h5t.STRING else None
                v = d.attrs[k]
                if isinstance(v, h5py.Empty):
                    v = "<empty>"
                attrs[k] = (v.item() if isinstance(v, np.generic) else v, cset,
                            aid.shape, str(aid.dtype))
            try:  # h5py has no Blosc filters of its own
                values = d[()] if d.dtype.kind != "O" else None
            except OSError:
                values = None
            result = dict(shape=d.shape, maxshape=d.maxshape, chunks=d.chunks,
                          filters=[(c, fl, tuple(v)) for c, fl, v in filters],
                          fill_defined=dcpl.fill_value_defined(), fillvalue=d.fillvalue,
                          dtype=d.dtype.str, attrs=attrs, values=values)
    """, path=str(path), name=name)


# ---- contiguous arrays written at creation ---------------------------------------------------

@pytest.mark.parametrize("data", [
    np.arange(12.0).reshape(3, 4),
    np.arange(24, dtype=">i4").reshape(2, 3, 4),
    np.array(7.5),
    np.array([b"ab", b"cde"]),
    np.array([True, False, True]),
    (np.arange(6) + 1j).astype("c8"),
])
def test_array_written_once(h5path, data):
    with File(str(h5path), "w") as f:
        a = Array(f.root, "a", data, title="the title")
        assert a.shape == data.shape
        np.testing.assert_array_equal(a[...] if data.shape else a.read(), data)
    seen = peer_describe(h5path, "a")
    assert seen["shape"] == data.shape and seen["chunks"] is None and seen["filters"] == []
    np.testing.assert_array_equal(seen["values"], data)
    utf8 = 1
    assert seen["attrs"]["CLASS"][:2] == (b"ARRAY", utf8)
    assert seen["attrs"]["VERSION"][:2] == (b"2.4", utf8)
    assert seen["attrs"]["TITLE"][:2] == (b"the title", utf8)
    assert "EXTDIM" not in seen["attrs"]


def test_atom_shape_takes_trailing_dims(h5file):
    data = np.arange(12.0).reshape(3, 4)
    a = Array(h5file.root, "a", data, atom=FloatAtom(8, shape=(4,)))
    assert a.shape == (3,) and a.atom.shape == (4,)
    np.testing.assert_array_equal(a[1], data[1])
    with pytest.raises(ValueError):
        Array(h5file.root, "b", data, atom=FloatAtom(8, shape=(3,)))


@pytest.mark.parametrize("view", ["reversed", "strided", "broadcast", "other_order"])
def test_any_layout_is_stored_as_its_values(h5path, view):
    base = np.arange(40.0).reshape(5, 8)
    data = {"reversed": base[::-1, ::-1], "strided": base[:, ::3],
            "broadcast": np.broadcast_to(np.arange(4.0), (6, 4)),
            "other_order": base.astype(">f8")}[view]
    with File(str(h5path), "w") as f:
        a = Array(f.root, "a", data, byteorder="little")
        np.testing.assert_array_equal(a[...], data)
    np.testing.assert_array_equal(peer_describe(h5path, "a")["values"], data)


def test_no_system_attributes_when_switched_off(h5path):
    with File(str(h5path), "w", ARBORDEX_SYS_ATTRS=False) as f:
        Array(f.root, "a", np.arange(3))
        CArray(f.root, "c", IntAtom(4), (4,), chunkshape=(2,), extdim=0)
    assert peer_describe(h5path, "a")["attrs"] == {}
    assert peer_describe(h5path, "c")["attrs"] == {}


def test_create_array_keeps_blosc2_flags_clear(h5file):
    a = Array(h5file.root, "a", np.arange(3.0))
    assert bytes(memoryview(_fields(a))[104:106]) == b"\0\0"


def _fields(obj):
    import ctypes
    return (ctypes.c_char * 112).from_address(id(obj))


# ---- chunked arrays --------------------------------------------------------------------------

CHUNKED = [
    # name, atom, shape, chunks, filters, extdim
    ("plain", FloatAtom(8), (20, 30), (7, 11), Filters(), -1),
    ("zlib", IntAtom(4), (50,), (16,), Filters(4, "zlib", 1, True), -1),
    ("blosc2", FloatAtom(8), (40, 33), (16, 10), Filters(5, "blosc2", 1), -1),
    ("blosc2_lz4", IntAtom(2), (9, 8, 7), (4, 4, 4), Filters(3, "blosc2:lz4", 2), -1),
    ("blosc2_1d", FloatAtom(4), (100,), (32,), Filters(5, "blosc2", 1), -1),
    ("earray", FloatAtom(8), (0, 6), (5, 6), Filters(5, "blosc2", 1), 0),
    ("earray1", IntAtom(8), (4, 0), (4, 64), Filters(1, "blosc", 1), 1),
]


@pytest.mark.parametrize("name,atom,shape,chunks,filters,extdim", CHUNKED,
                         ids=[c[0] for c in CHUNKED])
def test_chunked_arrays_against_h5py(h5path, name, atom, shape, chunks, filters, extdim):
    rng = np.random.default_rng(1)
    with File(str(h5path), "w") as f:
        if extdim >= 0:
            e = EArray(f.root, name, atom, shape, title="t", filters=filters, chunkshape=chunks)
            grow = list(shape)
            grow[extdim] = 13
            data = rng.integers(-99, 99, size=grow).astype(atom.dtype)
            e.append(data[:4] if extdim == 0 else data[:, :4])
            e.append(data[4:] if extdim == 0 else data[:, 4:])
            assert tuple(e.shape) == tuple(grow)
        else:
            c = CArray(f.root, name, atom, shape, title="t", filters=filters, chunkshape=chunks)
            data = rng.integers(-99, 99, size=shape).astype(atom.dtype)
            c[...] = data
    seen = peer_describe(h5path, name)
    lib = filters.complib.split(":")[0] if filters.complevel else ""
    if lib.startswith("blosc"):
        assert seen["values"] is None
        _check_blosc_chunks(h5path, name, data, chunks, lib)
        with File(str(h5path), "r") as f:
            np.testing.assert_array_equal(CArray(f.root, name)[...], data)
    else:
        np.testing.assert_array_equal(seen["values"], data)
    assert seen["shape"] == data.shape and seen["chunks"] == chunks
    maxshape = list(data.shape)
    if extdim >= 0:
        maxshape[extdim] = UNLIMITED
    assert seen["maxshape"] == tuple(maxshape)
    codec = {"": set(), "zlib": {1}, "blosc2": {32026}, "blosc": {32001}}[lib]
    shuffle = {2} if lib == "zlib" and filters.shuffle_bitshuffle else set()
    checksum = {3} if filters.fletcher32 else set()
    assert {fid for fid, _, _ in seen["filters"]} == codec | shuffle | checksum
    ascii_ = 0
    assert seen["attrs"]["CLASS"][:2] == ((b"EARRAY" if extdim >= 0 else b"CARRAY"), ascii_)
    assert seen["attrs"]["TITLE"][:2] == (b"t", ascii_)
    if extdim >= 0:
        assert seen["attrs"]["EXTDIM"] == (extdim, None, (), "int32")
    else:
        assert "EXTDIM" not in seen["attrs"]


def _check_blosc_chunks(path, name, data, chunks, lib):
    """Each stored chunk decodes with python-blosc2 to the data of that chunk."""
    raws = h5py_raw_chunks(path, name)
    assert raws
    for off, (mask, raw) in raws.items():
        assert mask == 0
        want = np.zeros(chunks, dtype=data.dtype)
        part = data[tuple(slice(o, o + c) for o, c in zip(off, chunks))]
        want[tuple(slice(0, n) for n in part.shape)] = part
        if lib == "blosc":
            got = np.frombuffer(blosc2.decompress(raw), dtype=data.dtype).reshape(chunks)
            np.testing.assert_array_equal(got, want)
        elif len(chunks) >= 2:
            got = blosc2.ndarray_from_cframe(raw)[...]
            np.testing.assert_array_equal(got.view(data.dtype).reshape(chunks), want)
        else:
            sc = blosc2.schunk_from_cframe(raw)
            got = np.frombuffer(sc.decompress_chunk(0), dtype=data.dtype)
            np.testing.assert_array_equal(got, want)


def test_contiguous_carray_without_chunkshape(h5path):
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", IntAtom(4), (5,), filters=Filters(5, "blosc2", 1))
        c[:] = np.arange(5)
    seen = peer_describe(h5path, "c")
    assert seen["chunks"] is None and seen["filters"] == []
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "c")
        assert c.chunkshape is None and c.extdim == -1
        assert bytes(memoryview(_fields(c))[104:106]) == b"\0\0"


# ---- fill values -------------------------------------------------------------------------------

@pytest.mark.parametrize("atom,byteorder,expect", [
    (FloatAtom(8, dflt=1.5), "little", 1.5),
    (FloatAtom(8, dflt=1.5), "big", 1.5),
    (IntAtom(4, dflt=7), "big", 7),
    (IntAtom(4, dflt=0), "little", None),
    (StringAtom(3, dflt=b"xy"), "irrelevant", b"xy"),
    (ComplexAtom(16, dflt=2 - 1j), "big", 2 - 1j),
])
def test_fill_values(h5path, atom, byteorder, expect):
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, (6,), chunkshape=(4,), byteorder=byteorder)
        assert type(c.atom.dflt) is atom.dtype.type
        c[:2] = c.atom.dflt
        np.testing.assert_array_equal(c[...], np.full(6, c.atom.dflt, dtype=atom.dtype))
    seen = peer_describe(h5path, "c")
    if expect is None:
        assert seen["fillvalue"] == 0
    else:
        assert seen["fill_defined"] == 2  # user-defined
        assert seen["fillvalue"] == expect
        assert (seen["values"] == expect).all()
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "c")
        if expect is None:
            assert c.atom.dflt == 0 and type(c.atom.dflt) is atom.dtype.type
        else:
            assert c.atom.dflt == expect and type(c.atom.dflt) is atom.dtype.type
        assert c.byteorder == ("irrelevant" if atom.kind == "string" else byteorder)


def test_shaped_atom_fill_value(h5path):
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", IntAtom(2, shape=(2,), dflt=3), (4,), chunkshape=(2,))
        np.testing.assert_array_equal(c.atom.dflt, [3, 3])
        np.testing.assert_array_equal(c[...], np.full((4, 2), 3))
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "c").atom.dflt, [3, 3])


@pytest.mark.parametrize("dflt", [3, [1, 2, 3], np.array([4, 5, 6], np.int16)])
@pytest.mark.parametrize("make", [
    lambda f, n, a: CArray(f.root, n, a, (4,), chunkshape=(2,)),
    lambda f, n, a: EArray(f.root, n, a, (0,)),
], ids=["carray", "earray"])
def test_shaped_atom_made_into_several_arrays(h5path, make, dflt):
    # Making an array takes the atom's default back as an array of the atom's shape; the
    # next array made with that atom must take it as it is, not as one element per value.
    atom = IntAtom(2, shape=(3,), dflt=dflt)
    want = np.broadcast_to(np.array(dflt, np.int16), (3,))
    with File(str(h5path), "w") as f:
        for name in ("a", "b", "c"):
            make(f, name, atom)
            np.testing.assert_array_equal(atom.dflt, want)
    with File(str(h5path), "r") as f:
        for name in ("a", "b", "c"):
            np.testing.assert_array_equal(Array(f.root, name).atom.dflt, want)


def test_fill_value_undefined_reads_none(h5path):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((4,))
            dcpl.set_fill_value(np.array(0, "i4"))
            space = h5py.h5s.create_simple((8,))
            h5py.h5d.create(f.id, b"u", h5py.h5t.STD_I32LE, space, dcpl)
            f.create_dataset("seven", shape=(8,), dtype="i4", chunks=(4,), fillvalue=7)
            f.create_dataset("plain", shape=(8,), dtype="i4", chunks=(4,))
    """, path=str(h5path))
    with File(str(h5path), "r") as f:
        assert CArray(f.root, "seven").atom.dflt == np.int32(7)
        assert CArray(f.root, "plain").atom.dflt == 0


# ---- opening ---------------------------------------------------------------------------------

def test_open_extdim_is_first_unlimited(h5path):
    run_peer("""
        import h5py
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("two", shape=(2, 3, 4), maxshape=(None, 3, None), chunks=(1, 3, 4))
            f.create_dataset("none", shape=(2, 3), maxshape=(5, 3), chunks=(1, 3))
    """, path=str(h5path))
    with File(str(h5path), "r") as f:
        assert CArray(f.root, "two").extdim == 0
        a = CArray(f.root, "none")
        assert a.extdim == -1 and a.chunkshape == (1, 3)


def test_open_missing_node(h5file):
    with pytest.raises(HDF5ExtError, match=r"Non-existing node ``nothere`` under ``/``"):
        Array(h5file.root, "nothere")


# ---- eligibility of the direct Blosc2 paths ------------------------------------------------------

HOST = sys.byteorder


@pytest.mark.parametrize("byteorder,filters,mode,expect", [
    (HOST, ["blosc2"], "a", (True, True)),
    (HOST, ["blosc2:zstd"], "r", (True, True)),
    (HOST, ["blosc"], "a", (False, False)),
    (HOST, ["blosc2", "fletcher32"], "a", (False, False)),
    (HOST, [None], "a", (False, False)),
    (HOST, [], "a", (False, False)),
    ("big" if HOST == "little" else "little", ["blosc2"], "a", (False, False)),
    ("irrelevant", ["blosc2"], "a", (False, False)),
])
def test_supports_opt_blosc2(byteorder, filters, mode, expect):
    got = nodecore._supports_opt_blosc2_read_write(byteorder, filters, mode)
    assert got == expect and all(type(x) is bool for x in got)


@pytest.mark.parametrize("mode,expect", [("a", (False, True)), ("r", (True, True))])
def test_supports_opt_blosc2_on_windows(monkeypatch, mode, expect):
    import platform
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    assert nodecore._supports_opt_blosc2_read_write(HOST, ["blosc2"], mode) == expect


def test_eligibility_replacement_is_used(h5file, monkeypatch):
    calls = []

    def fake(byteorder, filter_list, file_mode):
        calls.append((byteorder, list(filter_list), file_mode))
        return [1, 0]
    monkeypatch.setattr(nodecore, "_supports_opt_blosc2_read_write", fake)
    c = CArray(h5file.root, "c", FloatAtom(8), (4, 4), chunkshape=(2, 2),
               filters=Filters(5, "blosc2", 1))
    assert calls == [(HOST, ["blosc2"], "w")]
    assert bytes(memoryview(_fields(c))[104:106]) == b"\1\0"
    monkeypatch.setattr(nodecore, "_supports_opt_blosc2_read_write", lambda *a: (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        CArray(h5file.root, "d", FloatAtom(8), (4, 4), chunkshape=(2, 2))


# ---- block size variable ------------------------------------------------------------------------

@pytest.mark.parametrize("value,error", [
    (None, None), ("0", None), ("4096", None),
    ("-1", OverflowError), (str(2**31), OverflowError), (str(2**64), OverflowError),
    ("abc", ValueError),
])
def test_blocksize_variable(h5path, monkeypatch, value, error):
    if value is None:
        monkeypatch.delenv("AX_DEFAULT_B2_BLOCKSIZE", raising=False)
    else:
        monkeypatch.setenv("AX_DEFAULT_B2_BLOCKSIZE", value)
    with File(str(h5path), "w") as f:
        args = (f.root, "c", FloatAtom(8), (64, 64))
        kw = dict(chunkshape=(32, 32), filters=Filters(5, "blosc2", 1))
        if error:
            with pytest.raises(error):
                CArray(*args, **kw)
            assert f.root.list_children()[1] == []  # nothing created
            return
        c = CArray(*args, **kw)
        c[...] = np.arange(64 * 64.0).reshape(64, 64)
    seen = peer_describe(h5path, "c")
    assert seen["filters"][0][0] == 32026
    blocksize = seen["filters"][0][2][1]      # 0 or unset: the maker asks Blosc2 for one
    assert blocksize == 4096 if value == "4096" else blocksize > 0
    if value == "4096":
        raw = next(iter(h5py_raw_chunks(h5path, "c").values()))[1]
        assert blosc2.ndarray_from_cframe(raw).blocks == (16, 32)


# ---- refusals ---------------------------------------------------------------------------------

def test_extdim_outside_rank_refused(h5file):
    with pytest.raises(ValueError, match="extdim"):
        CArray(h5file.root, "c", FloatAtom(8), (4, 0), chunkshape=(2, 2), extdim=2)
    assert h5file.root.list_children()[1] == []


def test_chunkshape_of_other_rank_refused(h5file):
    with pytest.raises(ValueError, match="chunk shape"):
        CArray(h5file.root, "c", FloatAtom(8), (4, 4), chunkshape=(2,))


@pytest.mark.parametrize("cls, args", [
    (Array, (np.zeros(3),)),
    (CArray, (FloatAtom(8), (4, 4), "", None, (2, 2))),
    (CArray, (FloatAtom(8), (4, 4))),                  # contiguous
], ids=["Array", "CArray", "contiguous"])
def test_maker_failure_names_the_class(h5file, cls, args):
    cls(h5file.root, "x", *args)
    a = cls.__new__(cls)
    with pytest.raises(HDF5ExtError, match=rf"^Problems creating the {cls.__name__}\.$"):
        a.__init__(h5file.root, "x", *args)          # the name is taken
    assert ctypes.c_int64.from_address(id(a) + 40).value == -1   # no dataset to close


@pytest.mark.parametrize("make", [
    lambda p, flt: CArray(p, "x", FloatAtom(8), (4, 4), chunkshape=(2, 2), filters=flt),
    lambda p, flt: EArray(p, "x", FloatAtom(8), (0, 4), filters=flt),
    lambda p, flt: VLArray(p, "x", FloatAtom(8), filters=flt),
], ids=["CArray", "EArray", "VLArray"])
@pytest.mark.parametrize("complib, family", [("blosc2:nope", "blosc2"), ("blosc:nope", "blosc")])
def test_unknown_compressor_refused_with_the_names_known(h5file, make, complib, family):
    with pytest.raises(ValueError, match=rf"'{complib}'; {family} knows: .*zstd"):
        make(h5file.root, Filters(5, complib))
    assert h5file.root.kind_of("x") == "NoSuchNode"
    make(h5file.root, Filters(0, complib))  # no compressor runs at level 0: the name is not used


@pytest.mark.parametrize("args", [(10,), (-1,), (2.5,), (5, "zlib", 3), (5, "zlib", -1)])
def test_filter_settings_without_meaning_refused(args):
    with pytest.raises(ValueError, match="complevel|shuffle"):
        Filters(*args)


def test_direct_reads_of_a_file_name_that_is_not_utf8(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/arr_\xff.h5"
    data = np.arange(64.0).reshape(8, 8)
    with File(os.fsdecode(raw), "w") as f:
        c = CArray(f.root, "c", FloatAtom(8), (8, 8), chunkshape=(4, 4), filters=Filters(5, "blosc2"))
        c[...] = data
    with File(os.fsdecode(raw), "r") as f:
        assert (CArray(f.root, "c")[1:7, 2:5] == data[1:7, 2:5]).all()
