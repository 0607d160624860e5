"""Record descriptions: the columns of a table dataset, possibly nested, with the NumPy
record dtype that holds one row."""
import sys

import numpy as np

from .atom import Atom

__all__ = ["Col", "Description", "descr_from_dtype"]


class Col:
    """A column: an atom with a position among its siblings and, when known, a byte offset
    inside the record. Reads of the atom's attributes go to the atom."""

    def __init__(self, atom, pos=None, _offset=None):
        if not isinstance(atom, Atom):
            raise TypeError(f"a column needs an atom, not {atom!r}")
        self._atom = atom
        self._v_pos = pos
        self._offset = _offset

    @classmethod
    def from_atom(cls, atom, pos=None, _offset=None):
        return cls(atom, pos=pos, _offset=_offset)

    @classmethod
    def from_dtype(cls, dtype, pos=None, _offset=None):
        return cls(Atom.from_dtype(dtype), pos=pos, _offset=_offset)

    @property
    def atom(self):
        return self._atom

    def __getattr__(self, name):
        # Only reached for names the column itself lacks.
        if name == "_atom":
            raise AttributeError(name)
        return getattr(self._atom, name)

    def __repr__(self):
        return f"Col({self._atom!r}, pos={self._v_pos!r}, _offset={self._offset!r})"

    __str__ = __repr__


def _position(value):
    if isinstance(value, dict):
        return value.get("_v_pos")
    if isinstance(value, Description):
        return value._v_pos
    return getattr(value, "_v_pos", None)


class Description:
    """Columns of a record, from a dictionary mapping names to columns, atoms, nested
    dictionaries or descriptions. Nested dictionaries may carry "_v_pos" and "_v_offset".

    Members are ordered by position (those without one keep their order, after the
    others). When every member has an offset, `_v_offsets` lists them and the record dtype
    uses them; otherwise `_v_offsets` is empty and the record is packed."""

    def __init__(self, classdict, axparams=None, _pos=None, _offset=None):
        self._v_pos = _pos
        self._v_offset = _offset
        entries = []
        for i, (name, value) in enumerate(classdict.items()):
            if name in ("_v_pos", "_v_offset"):
                continue
            if not isinstance(name, str):
                raise TypeError(f"column names must be strings: {name!r}")
            if isinstance(value, Atom):
                value = Col.from_atom(value)
            elif isinstance(value, dict):
                value = Description(value, axparams=axparams, _pos=value.get("_v_pos"),
                                    _offset=value.get("_v_offset"))
            elif not isinstance(value, (Col, Description)):
                raise TypeError(f"column ``{name}`` is neither a column nor a description: "
                                f"{value!r}")
            pos = _position(value)
            entries.append((pos is None, pos if pos is not None else 0, i, name, value))
        entries.sort(key=lambda e: e[:3])
        self._v_names = [e[3] for e in entries]
        self._v_colobjects = {e[3]: e[4] for e in entries}
        offsets = [self._member_offset(v) for v in self._v_colobjects.values()]
        self._v_offsets = offsets if offsets and None not in offsets else []
        formats = [self._member_dtype(v) for v in self._v_colobjects.values()]
        if self._v_offsets:
            self._v_dtype = np.dtype({"names": self._v_names, "formats": formats,
                                      "offsets": self._v_offsets})
        else:
            self._v_dtype = np.dtype(list(zip(self._v_names, formats)))
        self._v_itemsize = self._v_dtype.itemsize

    @staticmethod
    def _member_offset(value):
        return value._v_offset if isinstance(value, Description) else value._offset

    @staticmethod
    def _member_dtype(value):
        return value._v_dtype if isinstance(value, Description) else value.dtype

    def __repr__(self):
        return f"Description({self._v_colobjects!r})"


def _classdict_from_dtype(dtype):
    classdict = {}
    for pos, name in enumerate(dtype.names):
        fdtype, offset = dtype.fields[name][:2]
        if fdtype.base.names is not None:
            # A nested description holds one record, not an array of them.
            if fdtype.shape:
                raise ValueError(f"field ``{name}`` is an array of records: not supported")
            nested = _classdict_from_dtype(fdtype)
            nested["_v_pos"] = pos
            nested["_v_offset"] = offset
            classdict[name] = nested
        else:
            classdict[name] = Col.from_dtype(fdtype, pos=pos, _offset=offset)
    return classdict


def _byteorder_of(dtype):
    """The byte-order character of a record dtype: that of its first ordered field."""
    if dtype.names is None:
        bo = dtype.base.byteorder
        if bo == "=":
            return "<" if sys.byteorder == "little" else ">"
        return bo
    for name in dtype.names:
        bo = _byteorder_of(dtype.fields[name][0])
        if bo != "|":
            return bo
    return "|"


def descr_from_dtype(dtype, axparams=None):
    """The description of a structured dtype, and its byte-order character ("<", ">" or
    "|" when no field has an order). The description's columns are in native order."""
    dtype = np.dtype(dtype)
    if dtype.names is None:
        raise ValueError(f"dtype ``{dtype}`` has no fields")
    return Description(_classdict_from_dtype(dtype), axparams=axparams), _byteorder_of(dtype)
