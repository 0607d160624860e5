"""Atoms: the element type of a dataset or column (type name, kind, item size, shape and
default value), as the compiled modules read them."""
import numpy as np

from .misc.enum import Enum

__all__ = ["Atom", "BoolAtom", "IntAtom", "UIntAtom", "FloatAtom", "ComplexAtom",
           "StringAtom", "TimeAtom", "EnumAtom", "ReferenceAtom"]


def _normalize_shape(shape):
    """An int or a sequence of ints as a tuple of non-negative ints."""
    if isinstance(shape, (int, np.integer)):
        shape = (shape,)
    try:
        shape = tuple(shape)
    except TypeError:
        raise TypeError(f"shape must be an integer or a sequence of integers: {shape!r}") from None
    for n in shape:
        if not isinstance(n, (int, np.integer)):
            raise TypeError(f"shape must be an integer or a sequence of integers: {shape!r}")
        if n < 0:
            raise ValueError(f"shape can not contain negative values: {shape!r}")
    return tuple(int(n) for n in shape)


# Floating types by item size: the size of the platform's long double decides which of
# the extended names NumPy can hold.
_FLOAT_TYPES = {2: "float16", 4: "float32", 8: "float64"}
_COMPLEX_TYPES = {8: "complex64", 16: "complex128"}
_LD = np.dtype(np.longdouble).itemsize
_FLOAT_TYPES[_LD] = f"float{_LD * 8}"
_COMPLEX_TYPES[2 * _LD] = f"complex{_LD * 16}"
_NP_EXTENDED = {f"float{_LD * 8}": np.longdouble, f"complex{_LD * 16}": np.clongdouble}


class Atom:
    """Base of every atom. Subclasses set `kind`, `type` and the scalar `_base_dtype`."""

    kind = None
    type = None

    def __init__(self, base_dtype, shape=(), dflt=None):
        self.shape = _normalize_shape(shape)
        base = np.dtype(base_dtype)
        self.dtype = np.dtype((base, self.shape)) if self.shape else base
        self.itemsize = base.itemsize
        self.dflt = self._check_dflt(base, dflt)

    @staticmethod
    def _check_dflt(base, dflt):
        if base.kind == "O":
            return dflt
        return np.array(dflt if dflt is not None else base.type(0), dtype=base)[()]

    # --- factories -------------------------------------------------------------------------
    @classmethod
    def from_kind(cls, kind, itemsize=None, shape=(), dflt=None):
        """An atom of `kind` ("bool", "int", "uint", "float", "complex", "string", "time")
        whose scalar values take `itemsize` bytes."""
        if kind == "bool":
            if itemsize not in (None, 1):
                raise ValueError(f"invalid item size for kind ``bool``: {itemsize!r}")
            return BoolAtom(shape=shape, dflt=dflt)
        if kind in ("int", "uint"):
            klass = IntAtom if kind == "int" else UIntAtom
            return klass(itemsize if itemsize is not None else 4, shape=shape, dflt=dflt)
        if kind == "float":
            return FloatAtom(itemsize if itemsize is not None else 8, shape=shape, dflt=dflt)
        if kind == "complex":
            return ComplexAtom(itemsize if itemsize is not None else 16, shape=shape, dflt=dflt)
        if kind == "string":
            if itemsize is None:
                raise ValueError("kind ``string`` requires an item size")
            return StringAtom(itemsize, shape=shape, dflt=dflt)
        if kind == "time":
            return TimeAtom(itemsize if itemsize is not None else 8, shape=shape, dflt=dflt)
        raise ValueError(f"unknown kind: {kind!r}")

    @classmethod
    def from_dtype(cls, dtype, dflt=None):
        """The atom of a NumPy dtype; a sub-array dtype gives the atom its shape. Byte order
        is not part of an atom."""
        dtype = np.dtype(dtype)
        base, shape = dtype.base, dtype.shape
        k = base.kind
        if k == "b":
            return BoolAtom(shape=shape, dflt=dflt)
        if k in "iufc":
            kind = {"i": "int", "u": "uint", "f": "float", "c": "complex"}[k]
            return cls.from_kind(kind, base.itemsize, shape=shape, dflt=dflt)
        if k == "S":
            return StringAtom(base.itemsize, shape=shape, dflt=dflt)
        raise ValueError(f"the NumPy dtype ``{dtype}`` has no atom")

    # --- derived values ---------------------------------------------------------------------
    @property
    def size(self):
        """Bytes of one (possibly shaped) value."""
        return self.dtype.itemsize

    @property
    def ndim(self):
        return len(self.shape)

    def _init_args(self):
        return {"shape": self.shape, "dflt": self.dflt}

    def copy(self, **override):
        """A new atom like this one, with the keyword arguments given replaced."""
        args = self._init_args()
        args.update(override)
        return type(self)(**args)

    def __eq__(self, other):
        return (isinstance(other, Atom) and type(self) is type(other)
                and self._init_args().keys() == other._init_args().keys()
                and all(_same(a, b) for a, b in zip(self._init_args().values(),
                                                     other._init_args().values())))

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self._init_args().items())
        return f"{type(self).__name__}({args})"


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b)
    return bool(a == b)


class BoolAtom(Atom):
    kind = "bool"
    type = "bool"

    def __init__(self, shape=(), dflt=False):
        super().__init__(np.bool_, shape, dflt)


class _SizedAtom(Atom):
    _types = {}

    def __init__(self, itemsize, shape=(), dflt=None):
        if itemsize not in self._types:
            raise ValueError(f"invalid item size for kind ``{self.kind}``: {itemsize!r}; "
                             f"it must be one of {sorted(self._types)}")
        self.type = self._types[itemsize]
        super().__init__(self._np_type(), shape, dflt)

    def _np_type(self):
        return self.type

    def _init_args(self):
        return {"itemsize": self.itemsize, **super()._init_args()}


class IntAtom(_SizedAtom):
    kind = "int"
    _types = {1: "int8", 2: "int16", 4: "int32", 8: "int64"}


class UIntAtom(_SizedAtom):
    kind = "uint"
    _types = {1: "uint8", 2: "uint16", 4: "uint32", 8: "uint64"}


class FloatAtom(_SizedAtom):
    kind = "float"
    _types = _FLOAT_TYPES

    def _np_type(self):
        return _NP_EXTENDED.get(self.type, self.type)


class ComplexAtom(_SizedAtom):
    kind = "complex"
    _types = _COMPLEX_TYPES

    def _np_type(self):
        return _NP_EXTENDED.get(self.type, self.type)


class TimeAtom(_SizedAtom):
    """Times: 32-bit whole seconds (int32) or 64-bit seconds with fraction (float64)."""
    kind = "time"
    _types = {4: "time32", 8: "time64"}

    def _np_type(self):
        return np.int32 if self.type == "time32" else np.float64


class StringAtom(Atom):
    kind = "string"
    type = "string"

    def __init__(self, itemsize, shape=(), dflt=b""):
        if not isinstance(itemsize, (int, np.integer)) or itemsize < 1:
            raise ValueError(f"invalid item size for kind ``string``: {itemsize!r}")
        super().__init__(f"S{int(itemsize)}", shape, dflt)

    def _init_args(self):
        return {"itemsize": self.itemsize, **super()._init_args()}


class EnumAtom(Atom):
    """Values of an enumeration, stored as the concrete values of an integer `base`.

    `enum` is an `Enum` (or what `Enum` accepts), `dflt` the name of the default member and
    `base` an atom, dtype or type name for the concrete values."""

    kind = "enum"
    type = "enum"

    def __init__(self, enum, dflt, base, shape=()):
        if not isinstance(enum, Enum):
            enum = Enum(enum)
        self.enum = enum
        if isinstance(base, Atom):
            base = base.dtype.base
        base = np.dtype(base)
        if base.kind not in "iu":
            raise TypeError(f"only integer concrete values are supported: {base}")
        names, values = [], []
        for name, value in enum:
            names.append(name)
            values.append(value)
        try:
            self._values = np.array(values, dtype=base)
        except (OverflowError, ValueError) as e:
            raise ValueError(f"concrete values do not fit in base type {base}: {e}") from None
        if self._values.tolist() != [int(v) for v in values]:
            raise ValueError(f"concrete values do not fit in base type {base}")
        if dflt not in names:
            raise KeyError(f"default value {dflt!r} is not a member of the enumeration")
        self._names = names
        self._defname = dflt
        self.base = Atom.from_dtype(base)
        # As for every atom, the default is a value of the atom's type (the array makers fill
        # with it): the concrete value of the default member.
        super().__init__(base, shape, self._values[names.index(dflt)])

    def _init_args(self):
        return {"enum": self.enum, "dflt": self._defname, "base": self.base,
                "shape": self.shape}


class ReferenceAtom(Atom):
    """Object references: in memory, one Python object per value."""

    kind = "reference"
    type = "object"

    def __init__(self, shape=()):
        super().__init__(np.object_, shape, None)

    def _init_args(self):
        return {"shape": self.shape}
