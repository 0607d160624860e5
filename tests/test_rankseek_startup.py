"""rankseek's start-up: what it imports, the method tables it publishes and the pickling
rules of its classes."""
import ctypes
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from arborix import nodecore, rankseek

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_fresh(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_first_import_starts_its_bases():
    out = run_fresh("""
        import sys, importlib
        m = importlib.import_module("arborix.rankseek")
        print(all(f"arborix.{n}" in sys.modules for n in ("nodecore", "toolbelt", "recency")))
        assert importlib.import_module("arborix.rankseek") is m
        del sys.modules["arborix.rankseek"]
        try:
            importlib.import_module("arborix.rankseek")
        except RuntimeError as e:
            print(e)
    """)
    assert out.split("\n")[:2] == [
        "True", "Module 'rankseek' has already been imported. Re-initialisation is not supported."]


def test_namespace():
    for name in ("Index", "CacheArray", "IndexArray", "LastRowArray", "keysort", "_bisect_left",
                 "_bisect_right", "np", "HDF5ExtError"):
        assert hasattr(rankseek, name), name
    for cls in (rankseek.CacheArray, rankseek.IndexArray, rankseek.LastRowArray):
        assert cls.__base__ is nodecore.Array and cls.__module__ == "arborix.rankseek"
    assert rankseek.IndexArray.__doc__ == "Container for keeping sorted and indices values."
    assert [m for m in dir(rankseek.IndexArray) if m.startswith("_search_bin_na_")] == sorted(
        "_search_bin_na_" + c for c in ("b", "ub", "s", "us", "i", "ui", "ll", "ull", "e", "f", "d", "g"))


def table(cls, n):
    """The first n slots of the method table a class publishes."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    addr = get(cls.__dict__["__ax_vtable__"], None)
    return list((ctypes.c_void_p * n).from_address(addr))


@pytest.mark.parametrize("cls, own", [(rankseek.CacheArray, 2), (rankseek.IndexArray, 3),
                                      (rankseek.LastRowArray, 0)])
def test_tables_start_with_arrays_slots(cls, own):
    slots = table(cls, 2 + own)
    assert slots[:2] == table(nodecore.Array, 2)
    assert all(slots[2:]) and len(set(slots[2:])) == own


@pytest.mark.parametrize("cls, fields", [
    (rankseek.CacheArray, "self.dims,self.dims_chunk,self.maxdims"),
    (rankseek.LastRowArray, "self.dims,self.dims_chunk,self.maxdims"),
    (rankseek.IndexArray, "self.dims,self.dims_chunk,self.maxdims,self.rbufbc,self.rbuflb,"
                          "self.rbufln,self.rbufrv,self.rbufst"),
])
def test_array_classes_refuse_pickling(cls, fields):
    obj = cls()
    msg = f"{fields} cannot be converted to a Python object for pickling"
    with pytest.raises(TypeError, match=msg):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match=msg):
        obj.__setstate__(())


class MyIndex(rankseek.Index):
    pass


def test_index_pickles_its_dictionary():
    ix = MyIndex()
    ix.a, ix.b = 1, [2, 3]
    back = pickle.loads(pickle.dumps(ix))
    assert type(back) is MyIndex and back.__dict__ == {"a": 1, "b": [2, 3]}
    assert type(pickle.loads(pickle.dumps(rankseek.Index()))) is rankseek.Index


def test_index_rebuild_refuses_other_classes():
    with pytest.raises(TypeError):
        rankseek._rebuild_index(dict, None)
