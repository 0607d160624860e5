"""The internal method table a native class publishes, read the way another module reads it:
the address held by the unnamed capsule under __ax_vtable__ in the class's own dictionary."""
import ctypes

_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def address(cls):
    """Address of the table `cls` publishes."""
    return _capsule_pointer(cls.__dict__["__ax_vtable__"], None)


def slots(cls, n):
    """The first n entries of the table: function addresses."""
    return list((ctypes.c_void_p * n).from_address(address(cls)))


def slot(cls, index, restype, *argtypes):
    """Entry `index` of the table as a function callable from here, with that C signature
    (called with the interpreter lock held, Python errors raised)."""
    return ctypes.PYFUNCTYPE(restype, *argtypes)(slots(cls, index + 1)[index])
