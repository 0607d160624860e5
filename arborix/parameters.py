"""Tuning constants and file-parameter defaults read by the compiled modules."""

# Hit-ratio probing of the LRU caches.
DISABLE_EVERY_CYCLES = 10
ENABLE_EVERY_CYCLES = 50
LOWEST_HIT_RATIO = 0.6

# ---- file parameters ----------------------------------------------------------------------
# Defaults of the keys a file's parameter dictionary holds; `file_params(**overrides)` gives
# a fresh dictionary. Sizes are in bytes.

# File driver: None (HDF5's default, sec2), "H5FD_SEC2", "H5FD_STDIO", "H5FD_CORE" or
# "H5FD_SPLIT".
DRIVER = None
# Member file names of the split driver: an extension added to the name, or a "%s" pattern.
DRIVER_SPLIT_META_EXT = "-m.h5"
DRIVER_SPLIT_RAW_EXT = "-r.h5"
# Core driver: a whole file image to open (bytes) or None, whether the memory file is
# written to disk on close, and the step by which it grows.
DRIVER_CORE_IMAGE = None
DRIVER_CORE_BACKING_STORE = 1
DRIVER_CORE_INCREMENT = 64 * 1024
# Bytes reserved at the start of a new file for the user (0, or a power of two >= 512).
USER_BLOCK_SIZE = 0
# Raw-data chunk cache of each dataset: 8 MiB in 8191 slots, as HDF5 2.0 (and h5py built on
# it) gives, so that windows across chunks of a compressed dataset decompress each chunk about
# as often as h5py does (HDF5 1.10's own 1 MiB holds six chunks of 160 KB). HDF5 keeps one
# chunk per slot, so fewer slots bound the cache for small chunks (2039 slots: windows over
# 2 KiB chunks took 3x h5py's time; 521 slots: 4 KiB chunks took 6x); the slot table costs 8
# bytes a slot at each open of a chunked dataset, 64 KiB here as in h5py. The initial
# metadata cache: HDF5's own default.
CHUNK_CACHE_NELMTS = 8191
CHUNK_CACHE_SIZE = 8 * 1024 * 1024
CHUNK_CACHE_PREEMPT = 0.75
METADATA_CACHE_SIZE = 2 * 1024 * 1024
# Threads of the Blosc and Blosc2 compressors (process-wide: the last file opened decides).
MAX_BLOSC_THREADS = 1
# Write CLASS, VERSION, TITLE and the like on new datasets.
ARBORDEX_SYS_ATTRS = True
# Row iteration and index buffers.
ITERSEQ_MAX_ELEMENTS = 1024
BOUNDS_MAX_SIZE = 1024 * 1024
SORTED_MAX_SIZE = 1024 * 1024

_FILE_PARAMS = (
    "DRIVER", "DRIVER_SPLIT_META_EXT", "DRIVER_SPLIT_RAW_EXT", "DRIVER_CORE_IMAGE",
    "DRIVER_CORE_BACKING_STORE", "DRIVER_CORE_INCREMENT", "USER_BLOCK_SIZE",
    "CHUNK_CACHE_NELMTS", "CHUNK_CACHE_SIZE", "CHUNK_CACHE_PREEMPT", "METADATA_CACHE_SIZE",
    "MAX_BLOSC_THREADS", "ARBORDEX_SYS_ATTRS", "ITERSEQ_MAX_ELEMENTS", "BOUNDS_MAX_SIZE",
    "SORTED_MAX_SIZE",
)


def file_params(**overrides):
    """A new file parameter dictionary: the defaults above, updated with `overrides`."""
    unknown = set(overrides) - set(_FILE_PARAMS)
    if unknown:
        raise TypeError(f"unknown file parameters: {sorted(unknown)}")
    params = {key: globals()[key] for key in _FILE_PARAMS}
    params.update(overrides)
    return params
