"""Arbordex: store and query large numeric and record data in HDF5 files.

The compiled modules are imported on demand (``arborix.toolbelt``, ``arborix.nodecore``,
...); importing the package itself loads none of them.
"""

__version__ = "0.1.0"


def _preload_blosc2():
    # The compiled modules find C-Blosc2 in the blosc2 wheel through their run path, which
    # assumes both packages share one site-packages. When they do not (a virtual environment
    # over system packages, a user install), load the library by its path first: the dynamic
    # loader then reuses it. Only the package is located here, not imported.
    import ctypes
    import glob
    import importlib.util
    import os

    found = importlib.util.find_spec("blosc2")
    if found is None or not found.submodule_search_locations:
        return
    for d in found.submodule_search_locations:
        libs = sorted(glob.glob(os.path.join(d, "lib", "libblosc2.so.*")))
        if libs:
            try:
                ctypes.CDLL(libs[0])
            except OSError:
                pass
            return


_preload_blosc2()
del _preload_blosc2
