"""Writes compressed chunked datasets through the bzip2 and LZO filters and reads them back."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(here), os.path.join(os.path.dirname(here), "tests")]

import arborix._codec_blocksort as blocksort  # noqa: E402
import arborix._codec_slidewin as slidewin  # noqa: E402
import h5lib  # noqa: E402  (thin ctypes access to the HDF5 library the modules registered with)

print("bzip2", blocksort.register_(), "| lzo", slidewin.register_())
rng = np.random.default_rng(42)
data = np.cumsum(rng.integers(0, 3, size=(1000, 1000)), axis=1).astype(np.uint8)
with tempfile.TemporaryDirectory() as tmp:
    for name, fid in [("bzip2", 307), ("lzo", 305)]:
        path = os.path.join(tmp, f"{name}.h5")
        h5lib.write_filtered(path, data, (250, 250), fid, (9, 10, 4))
        back = h5lib.read_all(path, data.shape)
        assert np.array_equal(back, data)
        print(f"{name:6s} {data.nbytes:>9,d} bytes -> file of {os.path.getsize(path):>9,d} bytes, read back equal")
