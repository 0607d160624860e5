import glob
import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPILED = ("_codec_blocksort", "_codec_slidewin", "recency", "toolbelt", "nodecore",
            "rowengine", "rankseek", "tether")


def _choose_package():
    """Run against the modules built into this tree (make build), else against an installed
    package. An unbuilt tree must not be imported: each module's source folder would import
    as an empty namespace package and tests would fail far from the cause. Returns the name
    of a module found nowhere, or None."""
    if all(glob.glob(os.path.join(ROOT, "arborix", m + ".*.so")) for m in COMPILED):
        sys.path.insert(0, ROOT)
        return None
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != ROOT]
    for m in COMPILED:
        try:
            found = importlib.util.find_spec("arborix." + m)
        except ImportError:
            found = None
        if found is None or not (found.origin or "").endswith(".so"):
            return m
    return None


_MISSING = _choose_package()


def pytest_configure(config):
    if _MISSING:
        pytest.exit("build first: make build (arborix.%s is neither built in this tree nor "
                    "installed)" % _MISSING, returncode=2)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def h5path(tmp_path):
    return tmp_path / "t.h5"


@pytest.fixture
def h5file(h5path):
    """A new file opened for writing through the package, closed after the test."""
    from arborix.node import File
    with File(str(h5path), "w") as f:
        yield f


@pytest.fixture(autouse=True)
def no_second_hdf5():
    """h5py carries its own HDF5 library: it runs only in a subprocess (peers.run_peer)."""
    yield
    assert "h5py" not in sys.modules, "h5py was imported into the test process"
