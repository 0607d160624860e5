"""Writes a Blosc2-compressed chunked array and an extendable array that grows by appends,
then reads slices, rows, points and a selection back."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))

from arborix.array import Array, CArray, EArray, Filters  # noqa: E402
from arborix.atom import FloatAtom, IntAtom  # noqa: E402
from arborix.node import File  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "arrays.h5")
    y, x = np.mgrid[0:600, 0:800]
    terrain = np.round(100 * np.sin(x / 90.0) * np.cos(y / 70.0), 2)

    with File(path, "w") as f:
        grid = f.root.create_group("grid")
        # A chunked array compressed with Blosc2: its 2-D chunks are stored as B2ND frames.
        elev = CArray(grid, "elevation", FloatAtom(8, dflt=-9999.0), terrain.shape,
                      title="terrain height (m)", chunkshape=(128, 128),
                      filters=Filters(complevel=5, complib="blosc2", shuffle_bitshuffle=1))
        elev[...] = terrain
        # An extendable array: one row of readings per day, appended as they come.
        log = EArray(grid, "readings", IntAtom(4), (0, 6), chunkshape=(64, 6),
                     filters=Filters(complevel=5, complib="blosc2:zstd", shuffle_bitshuffle=1))
        for day in range(3):
            log.append(np.arange(6 * 10, dtype="i4").reshape(10, 6) + 1000 * day)
        Array(grid, "origin", np.array([58.47, 6.15]), title="lat, lon of (0, 0)")

    with File(path, "r") as f:
        grid = f.root.open_group("grid")
        elev = CArray(grid, "elevation")
        print(f"elevation: shape {tuple(map(int, elev.shape))}, chunks "
              f"{tuple(map(int, elev.chunkshape))}, fill value {elev.atom.dflt}")
        window = elev[250:254, 400:406]           # decoded straight from the touched chunks
        print("window [250:254, 400:406]:\n", window)
        assert np.array_equal(window, terrain[250:254, 400:406])
        assert np.array_equal(elev[::97, 5::201], terrain[::97, 5::201])
        print("every 200th column of row 300:", elev[300, ::200])

        log = EArray(grid, "readings")
        print(f"readings: {len(log)} rows after 3 appends, extendable dimension {log.extdim}")
        print("rows 9..11:\n", log.read(9, 12))
        print("points (0, 0), (29, 5):", log.read_coordinates([[0, 0], [29, 5]]))
        print("rows 10..12 of columns 0 and 2:",
              log.read_selection([(10, 3, 1, 0, "AND"), (0, 2, 2, 1, "AND")]))
        print("origin:", Array(grid, "origin").read())
