import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from inplace import build_first_message, choose_package  # noqa: E402

_MISSING = choose_package()
sys.path.insert(1, os.path.join(ROOT, "tests"))


def pytest_configure(config):
    if _MISSING:
        pytest.exit(build_first_message(_MISSING), returncode=2)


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
