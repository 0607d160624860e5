import os
import sys

import pytest

# Run against the modules built into the source tree (make build).
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def h5path(tmp_path):
    return tmp_path / "t.h5"
