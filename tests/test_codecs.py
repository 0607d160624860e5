"""The bzip2 (307) and LZO (305) filters through real HDF5 datasets."""
import bz2
import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import arborix._codec_blocksort as blocksort
import arborix._codec_slidewin as slidewin
import h5lib
from fresh import run, run_fresh
from peers import h5py_raw_chunks, run_peer

BZIP2, LZO = 307, 305


@pytest.fixture(scope="module", autouse=True)
def registered():
    assert blocksort.register_() and slidewin.register_()
    h5lib.silence_errors()


def _lzo_decompress(raw, size):
    lzo = ctypes.CDLL(ctypes.util.find_library("lzo2"))
    out = ctypes.create_string_buffer(size)
    out_len = ctypes.c_ulong(size)
    rc = lzo.lzo1x_decompress_safe(raw, ctypes.c_ulong(len(raw)), out, ctypes.byref(out_len), None)
    assert rc == 0, rc
    return out.raw[:out_len.value]


def _chunks_of(data, chunk):
    """{offset: bytes of the full chunk} of a 2-D array, edge chunks zero-padded as HDF5 does."""
    out = {}
    for i in range(0, data.shape[0], chunk[0]):
        for j in range(0, data.shape[1], chunk[1]):
            c = np.zeros(chunk, dtype=data.dtype)
            part = data[i:i + chunk[0], j:j + chunk[1]]
            c[:part.shape[0], :part.shape[1]] = part
            out[(i, j)] = c.tobytes()
    return out


def _compressible(shape, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 4, size=shape) * 17).astype(np.uint8)


class TestRegister:
    def test_bzip2_reports_library_version(self):
        version, date = blocksort.register_()
        assert re.fullmatch(r"\d+\.\d+\.\d+", version)
        assert date and "," not in date and not date.startswith(" ")

    def test_lzo_reports_interface_version(self):
        assert slidewin.register_() == ("2.10", "Mar 01 2017")

    @pytest.mark.parametrize("mod", [blocksort, slidewin])
    def test_repeated_calls_give_fresh_equal_pairs(self, mod):
        a, b = mod.register_(), mod.register_()
        assert a == b and a is not b

    @pytest.mark.parametrize("mod", [blocksort, slidewin])
    def test_takes_no_arguments(self, mod):
        with pytest.raises(TypeError):
            mod.register_(1)

    @pytest.mark.parametrize("fid", [BZIP2, LZO])
    def test_filters_available(self, fid):
        assert h5lib.filter_available(fid)

    def test_module_globals(self):
        import sys
        for mod in (blocksort, slidewin):
            assert mod.sys is sys and callable(mod.register_)


class TestRoundTrip:
    @pytest.mark.parametrize("fid,cd", [(BZIP2, ()), (BZIP2, (1, 10, 4)), (BZIP2, (9, 10, 4)),
                                        (LZO, ()), (LZO, (5, 10, 4))])
    def test_write_read_and_raw_chunks(self, h5path, fid, cd):
        data = _compressible((300, 170))
        chunk = (128, 64)
        h5lib.write_filtered(h5path, data, chunk, fid, cd)
        np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)
        raw = h5py_raw_chunks(h5path)
        expect = _chunks_of(data, chunk)
        assert set(raw) == set(expect)
        for off, (mask, blob) in raw.items():
            assert mask == 0, off
            assert len(blob) < len(expect[off])
            if fid == BZIP2:
                assert blob[:4] == b"BZh" + str(cd[0] if cd else 9).encode()
                assert bz2.decompress(blob) == expect[off]
            else:
                assert _lzo_decompress(blob, len(expect[off])) == expect[off]

    def test_highly_expanding_bzip2_chunks(self, h5path):
        # 2 MB of zeros compress to ~50 bytes: decoding grows the block many times over.
        data = np.zeros((2048, 1024), dtype=np.uint8)
        data[5, 7] = 1
        h5lib.write_filtered(h5path, data, (2048, 1024), BZIP2)
        np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)

    def test_lzo_chunks_of_different_sizes_in_one_process(self, tmp_path):
        # The decoder's size hint carries over between datasets; any hint must decode right.
        for i, (shape, chunk) in enumerate([((64, 64), (64, 64)), ((512, 512), (512, 512)),
                                            ((40, 40), (8, 8)), ((512, 512), (256, 256))]):
            p = tmp_path / f"l{i}.h5"
            data = _compressible(shape, seed=i)
            h5lib.write_filtered(p, data, chunk, LZO)
            np.testing.assert_array_equal(h5lib.read_all(p, shape), data)

    @pytest.mark.parametrize("fid", [BZIP2, LZO])
    def test_incompressible_chunks(self, h5path, fid):
        # No gain: the chunk is stored unfiltered (mask bit 0 set), silently.
        data = np.random.default_rng(1).integers(0, 256, size=(64, 64), dtype=np.uint8)
        h5lib.write_filtered(h5path, data, (64, 64), fid)
        (mask, blob), = h5py_raw_chunks(h5path).values()
        assert mask == 1 and blob == data.tobytes()
        np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)

    @pytest.mark.parametrize("fid", [BZIP2, LZO])
    def test_incompressible_chunks_of_a_mandatory_filter(self, h5path, fid):
        # A pipeline that holds the filter mandatory (other writers make such files) cannot
        # store a chunk unfiltered: the longer stream is stored.
        data = np.random.default_rng(1).integers(0, 256, size=(64, 64), dtype=np.uint8)
        h5lib.write_filtered(h5path, data, (64, 64), fid, flags=0)
        (mask, blob), = h5py_raw_chunks(h5path).values()
        decoded = bz2.decompress(blob) if fid == BZIP2 else _lzo_decompress(blob, data.nbytes)
        assert mask == 0 and decoded == data.tobytes()
        np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)

    @pytest.mark.parametrize("block", [0, 10])
    def test_invalid_bzip2_block_size_stores_raw(self, h5path, capfd, block):
        data = _compressible((64, 64))
        h5lib.write_filtered(h5path, data, (32, 64), BZIP2, (block, 10, 4))
        err = capfd.readouterr().err
        assert err.count(f"invalid compression block size: {block}\n") == 2
        raw = h5py_raw_chunks(h5path)
        assert all(mask == 1 for mask, _ in raw.values())
        np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)


def _write_raw_chunk(path, fid, blob, shape):
    """Writes one raw chunk with h5py, declaring filter `fid` in the pipeline."""
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            d = f.create_dataset("data", shape=args["shape"], chunks=args["shape"], dtype="u1",
                                 compression=args["fid"], allow_unknown_filter=True)
            d.id.write_direct_chunk((0,) * len(args["shape"]), args["blob"])
    """, path=str(path), fid=fid, blob=blob, shape=shape)


class TestDamagedChunks:
    def _good(self, fid):
        data = _compressible((100, 100)).tobytes()
        if fid == BZIP2:
            return data, bz2.compress(data)
        return data, None

    @pytest.mark.parametrize("cut", [10, 0.5, -4])
    def test_truncated_bzip2(self, h5path, capfd, cut):
        data, blob = self._good(BZIP2)
        n = cut if isinstance(cut, int) and cut > 0 else int(len(blob) * cut) if cut > 0 else len(blob) + cut
        _write_raw_chunk(h5path, BZIP2, blob[:n], (100, 100))
        with pytest.raises(OSError):
            h5lib.read_all(h5path, (100, 100))
        err = capfd.readouterr().err
        assert "bzip2" in err

    def test_garbage_bzip2(self, h5path, capfd):
        _write_raw_chunk(h5path, BZIP2, b"BZh9" + bytes(range(200)), (100, 100))
        with pytest.raises(OSError):
            h5lib.read_all(h5path, (100, 100))
        assert "BUG: bzip2 decompression failed with error" in capfd.readouterr().err

    @pytest.mark.parametrize("blob", [b"\x00" * 5, bytes(range(256)) * 3, b"\x15abcd"])
    def test_damaged_lzo(self, h5path, capfd, blob):
        _write_raw_chunk(h5path, LZO, blob, (100, 100))
        with pytest.raises(OSError):
            h5lib.read_all(h5path, (100, 100))
        assert re.search(r"internal error - decompression failed: -\d+\n", capfd.readouterr().err)

    def test_truncated_lzo_from_real_chunk(self, h5path, tmp_path, capfd):
        data = _compressible((100, 100))
        src = tmp_path / "src.h5"
        h5lib.write_filtered(src, data, (100, 100), LZO)
        (mask, blob), = h5py_raw_chunks(src).values()
        assert mask == 0
        _write_raw_chunk(h5path, LZO, blob[: len(blob) // 2], (100, 100))
        with pytest.raises(OSError):
            h5lib.read_all(h5path, (100, 100))
        assert "internal error - decompression failed" in capfd.readouterr().err


# ---- the filter callbacks called directly, as HDF5 calls them ---------------------------------

_libc = ctypes.CDLL(None)
_libc.malloc.restype, _libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
_libc.free.argtypes = [ctypes.c_void_p]
REVERSE = 0x100
OPTIONAL = 0x1  # H5Z_FLAG_OPTIONAL


def _callback(mod, name):
    fn = getattr(ctypes.CDLL(mod.__file__), name)
    fn.restype = ctypes.c_size_t
    fn.argtypes = [ctypes.c_uint, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint), ctypes.c_size_t,
                   ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p)]
    return fn


def call_filter(fn, flags, data, cd=(), block=None):
    """Runs a filter callback on a malloc'ed copy of `data` in a block of `block` bytes (the
    data's length by default). Returns (result, *buf_size after, whether *buf was left
    alone, the result's bytes)."""
    assert block is None or block >= len(data)
    p = _libc.malloc(max(block or len(data), 1))
    ctypes.memmove(p, data, len(data))
    buf, buf_size = ctypes.c_void_p(p), ctypes.c_size_t(block or len(data))
    cdv = (ctypes.c_uint * max(len(cd), 1))(*cd)
    r = fn(flags, len(cd), cdv, len(data), ctypes.byref(buf_size), ctypes.byref(buf))
    out = ctypes.string_at(buf.value, r) if r else None
    same = buf.value == p
    _libc.free(buf.value)
    return r, buf_size.value, same, out


def _doublings(first, length):
    """The block sizes a decoder that starts at `first` and doubles passes through until the
    block holds `length` bytes."""
    sizes = [first]
    while sizes[-1] < length:
        sizes.append(sizes[-1] * 2)
    return sizes


class TestBzip2Callback:
    fn = staticmethod(_callback(blocksort, "bzip2_deflate"))

    @pytest.mark.parametrize("cd, level", [((), 9), ((3, 10, 4), 3)])
    def test_compress(self, cd, level):
        data = _compressible((100, 123)).tobytes()
        r, size, same, out = call_filter(self.fn, 0, data, cd)
        # The whole bzip2 stream, no header of our own; *buf_size is the allocated block.
        assert out == bz2.compress(data, level) and r == len(out) and not same
        assert size == len(data) + len(data) // 100 + 600

    def test_expanding_chunk_grows_by_doubling(self):
        data = bytes(300_001)
        blob = bz2.compress(data)
        r, size, _, out = call_filter(self.fn, REVERSE, blob)
        assert r == len(data) and out == data
        sizes = _doublings(3 * len(blob) + 1, len(data))
        assert size in sizes[-2:] and size >= len(data)

    def test_small_chunk_keeps_the_first_block(self):
        data = np.random.default_rng(4).integers(0, 256, 2500, dtype=np.uint8).tobytes()
        blob = bz2.compress(data)
        assert call_filter(self.fn, REVERSE, blob)[:2] == (len(data), 3 * len(blob) + 1)

    @pytest.mark.parametrize("flags, blob, line", [
        (0, None, "invalid compression block size: 10\n"),
        (REVERSE, bz2.compress(bytes(1000))[:-6], "bzip2 decompression failed"),
        (REVERSE, b"", "bzip2 decompression failed"),
        (REVERSE, b"BZh9" + bytes(60), "BUG: bzip2 decompression failed with error -"),
    ])
    def test_failure_leaves_the_block_alone(self, capfd, flags, blob, line):
        data = blob if blob is not None else b"abc" * 100
        r, size, same, _ = call_filter(self.fn, flags, data, (10,), block=len(data) + 7)
        assert (r, size, same) == (0, len(data) + 7, True)
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and err.startswith(line)


class TestLzoCallback:
    fn = staticmethod(_callback(slidewin, "lzo_deflate"))

    def _blob(self, n, seed=0):
        data = _compressible((n,), seed)
        r, size, _, out = call_filter(self.fn, 0, data.tobytes(), (5, 10, 4))
        # *buf_size is the compressed length when compressing.
        assert 0 < r == size == len(out) < n
        return data.tobytes(), out

    def test_compress(self):
        data, blob = self._blob(5000)
        assert _lzo_decompress(blob, len(data)) == data

    def test_incompressible_is_skipped_silently_where_the_filter_is_optional(self, capfd):
        data = np.random.default_rng(3).integers(0, 256, 4000, dtype=np.uint8).tobytes()
        assert call_filter(self.fn, OPTIONAL, data) == (0, len(data), True, None)
        assert capfd.readouterr().err == ""
        # A mandatory filter gives its longer stream: HDF5 could not store the chunk otherwise.
        r, size, _, out = call_filter(self.fn, 0, data)
        assert r == size == len(out) > len(data) and _lzo_decompress(out, len(data)) == data

    def test_size_hint_across_chunks(self, capfd):
        big, big_blob = self._blob(10_000, 1)
        small, small_blob = self._blob(1_000, 2)
        assert call_filter(self.fn, REVERSE, big_blob)[0] == len(big)
        # The hint is the last decoded length: the same chunk decodes into a block of its size.
        assert call_filter(self.fn, REVERSE, big_blob)[:2] == (len(big), len(big))
        # A damaged chunk fails, leaves the block alone and does not touch the hint.
        cut = big_blob[: len(big_blob) // 2]
        assert call_filter(self.fn, REVERSE, cut, block=len(cut) + 9)[:3] == (0, len(cut) + 9, True)
        assert re.fullmatch(r"internal error - decompression failed: -\d+\n", capfd.readouterr().err)
        # A smaller chunk decodes into a block of the larger size, then sets the hint.
        r, size, _, out = call_filter(self.fn, REVERSE, small_blob)
        assert (r, size, out) == (len(small), len(big), small)
        assert call_filter(self.fn, REVERSE, small_blob)[:2] == (len(small), len(small))

    def test_first_chunk_of_a_process_starts_from_the_block_size(self):
        out = run_fresh("""
            import sys
            sys.path.insert(0, "tests")
            from test_codecs import TestLzoCallback, call_filter, REVERSE
            t = TestLzoCallback()
            data, blob = t._blob(10_000)
            print(len(blob), *call_filter(t.fn, REVERSE, blob)[:2])
            print(*call_filter(t.fn, REVERSE, blob)[:2])
        """).split()
        n, r1, size1, r2, size2 = map(int, out)
        assert (r1, size1) == (10_000, _doublings(n, 10_000)[-1]) and size1 > 10_000
        assert (r2, size2) == (10_000, 10_000)


# Stand-ins preloaded into a fresh process, so that a library call fails there.
_FAKE_LZO_INIT = "int __lzo_init_v2(unsigned v, int a, int b, int c, int d, int e, int f, int g, int h, int i)" \
                 " { return -1; }\n"
_FAKE_H5ZREGISTER = "int H5Zregister(const void *cls) { return -1; }\n"


@pytest.mark.skipif(not shutil.which("cc"), reason="needs a C compiler")
@pytest.mark.parametrize("fake, mod, fid, err", [
    (_FAKE_LZO_INIT, "_codec_slidewin", LZO, "Problems initializing LZO library\n"),
    # A registration that HDF5 refuses is not reported as a success.
    (_FAKE_H5ZREGISTER, "_codec_slidewin", LZO, ""),
    (_FAKE_H5ZREGISTER, "_codec_blocksort", BZIP2, ""),
])
def test_failed_registration_returns_none(tmp_path, fake, mod, fid, err):
    src, lib = tmp_path / "fake.c", tmp_path / "libfake.so"
    src.write_text(fake)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    code = f"""
        import arborix.{mod} as m
        import h5lib
        print(repr(m.register_()), h5lib.filter_available({fid}))
    """
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))
    rc, out, stderr = run(code, env={"LD_PRELOAD": preload})
    assert rc == 0, stderr
    assert out.split() == ["None", "False"]
    assert stderr == err
