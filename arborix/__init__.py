"""Arbordex: store and query large numeric and record data in HDF5 files.

The compiled modules are imported on demand (``arborix.toolbelt``, ``arborix.nodecore``,
...); importing the package itself loads none of them.
"""

__version__ = "0.1.0"
