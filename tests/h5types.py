"""HDF5 datatypes built and inspected through ctypes in this process, so that the type
mapping of arborix.toolbelt is checked on real identifiers rather than through itself."""
import ctypes
import sys
from contextlib import contextmanager

from h5lib import dims, hsize_t, lib, predefined

# Classes, orders and identifier kinds of HDF5.
INTEGER, FLOAT, TIME, STRING, BITFIELD, OPAQUE, COMPOUND, REFERENCE, ENUM, VLEN, ARRAY = range(11)
LE, BE, NONE = 0, 1, 4
NATIVE_ORDER = LE if sys.byteorder == "little" else BE
H5I_DATATYPE = 3


def copy(name):
    return lib.H5Tcopy(predefined(name))


def array_of(base, shape):
    return lib.H5Tarray_create2(base, len(shape), dims(shape))


def compound(size, members):
    """members: (name, offset, type id) triples."""
    t = lib.H5Tcreate(COMPOUND, size)
    for name, offset, mtype in members:
        assert lib.H5Tinsert(t, name.encode(), offset, mtype) >= 0
    return t


def string(size, variable=False):
    t = copy("H5T_C_S1")
    lib.H5Tset_size(t, ctypes.c_size_t(-1).value if variable else size)
    return t


def enum(base, members):
    """members: (name, int value) pairs, inserted in order, values in the base's order."""
    import numpy as np
    t = lib.H5Tenum_create(base)
    order = ">" if lib.H5Tget_order(base) == BE else "<"
    kind = "i" if lib.H5Tget_sign(base) > 0 else "u"
    dt = np.dtype(f"{order}{kind}{lib.H5Tget_size(base)}")
    for name, value in members:
        buf = np.array(value, dtype=dt).tobytes()
        assert lib.H5Tenum_insert(t, name.encode(), buf) >= 0
    return t


def rgb(base="H5T_STD_I16LE"):
    """An enum of red, green and blue (0, 1, 2) over a copy of the predefined `base`."""
    return enum(copy(base), [("red", 0), ("green", 1), ("blue", 2)])


def member_names(t):
    out = []
    for i in range(lib.H5Tget_nmembers(t)):
        p = lib.H5Tget_member_name(t, i)
        out.append(ctypes.string_at(p).decode())
        lib.H5free_memory(p)
    return out


def enum_members(t):
    """[(name, value)] of an enum type, values decoded in the base type's order."""
    import numpy as np
    base = lib.H5Tget_super(t)
    order = ">" if lib.H5Tget_order(base) == BE else "<"
    kind = "i" if lib.H5Tget_sign(base) > 0 else "u"
    dt = np.dtype(f"{order}{kind}{lib.H5Tget_size(base)}")
    lib.H5Tclose(base)
    out = []
    for i, name in enumerate(member_names(t)):
        buf = ctypes.create_string_buffer(dt.itemsize)
        assert lib.H5Tget_member_value(t, i, buf) >= 0
        out.append((name, int(np.frombuffer(buf.raw, dtype=dt)[0])))
    return out


def array_dims(t):
    n = lib.H5Tget_array_ndims(t)
    out = (hsize_t * max(n, 1))()
    lib.H5Tget_array_dims2(t, out)
    return tuple(out[:n])


def _last_type_id():
    t = copy("H5T_NATIVE_INT")
    lib.H5Tclose(t)
    return t


class _Probe:
    kept = ()
    created = None


@contextmanager
def no_type_left_open():
    """Fails when a datatype identifier created inside the block is still open, other than
    those listed in `probe.kept`; afterwards `probe.created` counts the identifiers made.
    HDF5 numbers identifiers in sequence and does not reuse them, so every one made in the
    block lies between two probes."""
    probe = _Probe()
    start = _last_type_id()
    yield probe
    end = _last_type_id()
    probe.created = end - start - 1
    left = [i for i in range(start + 1, end) if lib.H5Iis_valid(i) > 0 and i not in probe.kept]
    for i in left:
        lib.H5Tclose(i)
    assert not left, f"{len(left)} datatype identifier(s) left open"


@contextmanager
def closing(*ids):
    try:
        yield ids[0] if len(ids) == 1 else ids
    finally:
        for t in ids:
            if t >= 0 and lib.H5Iis_valid(t) > 0:
                lib.H5Tclose(t)


def describe(t):
    """A plain summary of a type for comparisons: class, size, order and what its class
    adds (members with offsets, base, dims)."""
    cls = lib.H5Tget_class(t)
    d = {"class": cls, "size": lib.H5Tget_size(t)}
    if cls in (INTEGER, FLOAT, TIME, BITFIELD):
        d["order"] = lib.H5Tget_order(t)
    if cls == INTEGER:
        d["signed"] = lib.H5Tget_sign(t) > 0
    if cls == FLOAT:
        d["precision"] = lib.H5Tget_precision(t)
    if cls == COMPOUND:
        members = []
        for i, name in enumerate(member_names(t)):
            mt = lib.H5Tget_member_type(t, i)
            members.append((name, lib.H5Tget_member_offset(t, i), describe(mt)))
            lib.H5Tclose(mt)
        d["members"] = members
    if cls in (ENUM, ARRAY, VLEN):
        base = lib.H5Tget_super(t)
        d["base"] = describe(base)
        lib.H5Tclose(base)
    if cls == ENUM:
        d["members"] = enum_members(t)
    if cls == ARRAY:
        d["dims"] = array_dims(t)
    return d


def half(order="H5T_IEEE_F32LE"):
    """An IEEE half float built from a 32-bit float of the given order."""
    t = copy(order)
    lib.H5Tset_fields(t, 15, 10, 5, 0, 10)
    lib.H5Tset_size(t, 2)
    lib.H5Tset_ebias(t, 15)
    return t


def call(fn, *args, **kw):
    """The result, or (exception type, message), for tables of expected outcomes."""
    try:
        return fn(*args, **kw)
    except Exception as e:  # noqa: BLE001 - compared with the expected outcome
        return type(e), str(e)
