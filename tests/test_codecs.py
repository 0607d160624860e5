"""The bzip2 (307) and LZO (305) filters through real HDF5 datasets."""
import bz2
import ctypes
import ctypes.util
import re

import numpy as np
import pytest

import arborix._codec_blocksort as blocksort
import arborix._codec_slidewin as slidewin
import h5lib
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

    def test_incompressible_chunks(self, h5path, tmp_path):
        data = np.random.default_rng(1).integers(0, 256, size=(64, 64), dtype=np.uint8)
        # LZO gains nothing: the chunk is stored unfiltered (mask bit 0 set), silently.
        h5lib.write_filtered(h5path, data, (64, 64), LZO)
        (mask, blob), = h5py_raw_chunks(h5path).values()
        assert mask == 1 and blob == data.tobytes()
        # bzip2 stores its output even when it is longer than the input.
        p = tmp_path / "b.h5"
        h5lib.write_filtered(p, data, (64, 64), BZIP2)
        (mask, blob), = h5py_raw_chunks(p).values()
        assert mask == 0 and len(blob) > data.nbytes and bz2.decompress(blob) == data.tobytes()
        np.testing.assert_array_equal(h5lib.read_all(p, data.shape), data)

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
