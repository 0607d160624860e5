"""Creates a file with groups and attributes, reads them back, and shows the compression
filters that importing the modules registered with HDF5."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))

from arborix import toolbelt  # noqa: E402
from arborix.node import File  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.h5")
    with File(path, "w", USER_BLOCK_SIZE=512) as f:
        f.root._v_attrs["ARBORDEX_FORMAT_VERSION"] = np.bytes_(b"2.1")
        survey = f.root.create_group("survey")
        a = survey._v_attrs
        a["site"] = np.str_("Ålesund harbour")
        a["depths_m"] = np.array([2.5, 7.0, 12.25])
        a["station"] = np.array((17, 58.47), dtype=[("id", "i4"), ("lat", "f8")])[()]
        a["notes"] = {"calm": True}          # no native form: stored as a pickle
        for day in ("mon", "tue"):
            survey.create_group(day)._v_attrs["samples"] = np.int32(len(day) * 10)

    with File(path, "r") as f:
        print(f"{path.rsplit('/', 1)[-1]}: {f.get_filesize()} bytes, user block {f.get_userblock_size()}")
        survey = f.root.open_group("survey")
        groups, leaves, links, unknown = survey.list_children()
        print("children of /survey:", groups)
        for name in survey._v_attrs:
            print(f"  {name:10s} = {survey._v_attrs[name]!r}")
        for day in groups:
            print(f"  /survey/{day} samples =", survey.open_group(day)._v_attrs["samples"])

print("filters registered: blosc", toolbelt.blosc_version, "| blosc2", toolbelt.blosc2_version,
      "| lzo", toolbelt.lzo_version, "| bzip2", toolbelt.bzip2_version)
