"""Writes ragged rows (readings of different lengths, labels, time stamps) into arrays of
variable-length rows, reads them back, rewrites one row and trims the array."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))

from arborix.atom import FloatAtom, StringAtom, TimeAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.vlarray import Filters, VLArray  # noqa: E402

rng = np.random.default_rng(7)
readings = [rng.normal(20.0, 2.0, size=n).round(2) for n in (5, 0, 3, 12, 1)]
labels = [[b"north", b"east"], [b"south"], []]
stamps = [[1_700_000_000.25, 1_700_000_060.5], [1_700_000_120.75]]

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "ragged.h5")
    with File(path, "w") as f:
        sensors = VLArray(f.root, "readings", FloatAtom(8), title="sensor readings",
                          filters=Filters(complevel=5, complib="zlib", shuffle_bitshuffle=1))
        for row in readings:
            sensors.append(row)
        names = VLArray(f.root, "labels", StringAtom(8))
        for row in labels:
            names.append(row)
        times = VLArray(f.root, "stamps", TimeAtom(8))
        for row in stamps:
            times.append(row)

    with File(path, "r+") as f:
        sensors = VLArray(f.root, "readings")
        print(f"{sensors.nrows} rows of {sensors.atom!r}, "
              f"{sensors.size_in_memory()} bytes of data in memory")
        for i, row in enumerate(sensors.read()):
            print(f"  row {i}: {len(row):2d} values {row.tolist()}")
            assert np.array_equal(row, readings[i])
        print("  every other row:", [len(r) for r in sensors[::2]])

        sensors[1] = [18.5, 19.0]          # a row may change its length
        sensors.truncate(3)                 # keep the first three rows
        sensors.append([21.0])              # and go on from the new end
        print("  after rewrite, trim and append:", [r.tolist() for r in sensors.read()])

        print("labels:", [r.tolist() for r in VLArray(f.root, "labels").read()])
        for row in VLArray(f.root, "stamps").read():
            print("stamps:", row.tolist())
