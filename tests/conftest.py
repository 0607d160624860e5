import importlib.util
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fresh  # noqa: E402  (the tests' helpers are importable from here on)


def _choose_package():
    """Run against the modules built into this tree, else against an installed package (the
    rule is fresh.IN_TREE). Returns the name of a module found nowhere, or None."""
    if fresh.IN_TREE:
        sys.path.insert(0, fresh.ROOT)
        return None
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != fresh.ROOT]
    for m in fresh.COMPILED:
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
