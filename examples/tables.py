"""Writes a Blosc2-compressed table of records row by row, queries it, updates and reads it."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))

from arborix.node import File  # noqa: E402
from arborix.table import Table  # noqa: E402
from arborix.vlarray import Filters  # noqa: E402

readings = np.dtype([("station", "i4"), ("temp", "f8"), ("flag", "S4")])
rng = np.random.default_rng(7)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "tables.h5")
    with File(path, "w") as f:
        t = Table(f.root, "readings", readings, chunkshape=256,
                  filters=Filters(complevel=5, complib="blosc2:zstd", shuffle_bitshuffle=1))
        row = t.row
        for i in range(10_000):
            row["station"] = i % 17
            row["temp"] = 15 + 5 * np.sin(i / 300) + rng.normal(0, 0.5)
            row["flag"] = b"ok" if i % 1000 else b"chk"
            row.append()
        t.flush_rows()
        print(f"{len(t)} rows appended through the row cursor")

    with File(path, "a") as f:
        t = Table(f.root, "readings")
        hot = [r["station"] for r in t.where(lambda temp: temp > 20.5, ["temp"])]
        print(f"rows warmer than 20.5: {len(hot)}, stations {sorted(set(hot))[:5]}...")
        for r in t.iterrows(0, len(t), 1000):
            r["flag"] = b"seen"
            r.update()
        t.flush_rows()
        checked = t.read_coordinates([0, 1000, 2000])
        print("every 1000th row now:", checked["flag"].tolist())
        print("mean temperature:", round(float(t.read()["temp"].mean()), 3))
